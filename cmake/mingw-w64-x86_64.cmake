# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQT_MINGW_DIR=/path/to/qt6-mingw-w64
#
# QT_MINGW_DIR (or the environment variable of that name) is Qt built for
# MinGW; moc, rcc and uic come from the build machine's Qt under QT_HOST_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_brenvik_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_brenvik_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_brenvik_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_brenvik_triple}-windres)

if(NOT QT_MINGW_DIR AND DEFINED ENV{QT_MINGW_DIR})
  set(QT_MINGW_DIR "$ENV{QT_MINGW_DIR}")
endif()
set(QT_MINGW_DIR "${QT_MINGW_DIR}" CACHE PATH "Qt 6 built for MinGW-w64 x86_64")
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Qt of the build machine (moc, rcc, uic)")
endif()

# Try-compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QT_MINGW_DIR QT_HOST_PATH)

# Libraries and headers only from the MinGW sysroot and the Windows Qt: nothing
# of the Linux system may reach the link.
set(CMAKE_FIND_ROOT_PATH /usr/${_brenvik_triple})
if(QT_MINGW_DIR)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QT_MINGW_DIR}")
  list(PREPEND CMAKE_PREFIX_PATH "${QT_MINGW_DIR}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann_json is header-only, but Debian's package points at /usr/include,
# which would put glibc's headers in front of MinGW's. Its headers and CMake
# package are mirrored into a prefix of their own inside the build folder.
set(_brenvik_host_json /usr/share/cmake/nlohmann_json)
if(EXISTS ${_brenvik_host_json}/nlohmann_jsonConfig.cmake AND EXISTS /usr/include/nlohmann/json.hpp)
  set(_brenvik_json_prefix "${CMAKE_BINARY_DIR}/host-header-only")
  if(NOT EXISTS "${_brenvik_json_prefix}/include/nlohmann/json.hpp")
    file(COPY /usr/include/nlohmann DESTINATION "${_brenvik_json_prefix}/include")
    file(COPY ${_brenvik_host_json} DESTINATION "${_brenvik_json_prefix}/share/cmake")
  endif()
  set(nlohmann_json_DIR "${_brenvik_json_prefix}/share/cmake/nlohmann_json" CACHE PATH "")
endif()
