# Install rules and CPack settings for the packages users install:
#   Windows: a ZIP (CPack) and a per-user NSIS installer (packaging/windows/installer.nsi.in,
#            configured here and run by scripts/package.sh), both from the same install tree;
#   Linux:   a Debian package (CPack DEB).
# Only the application goes into a package; tests and benchmarks have no install rules.

set(BRENVIK_PACKAGE_NAME "brenvik-subtitle-tool")
set(BRENVIK_DISPLAY_NAME "Brenvik 字幕自動生成ツール")
set(BRENVIK_PACKAGING_DIR "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set(BRENVIK_ICON_ICO "${BRENVIK_PACKAGING_DIR}/icons/brenvik-subtitle-tool.ico")
set(BRENVIK_ICON_SIZES 16 24 32 48 64 128 256)

# The scripts of the tool chain and their package brenvik/: the files toolchain/manifest.txt
# names, and only those (the program's update, run.sh and the launcher take the same list).
include("${CMAKE_CURRENT_LIST_DIR}/toolchain_manifest.cmake")
function(brenvik_install_toolchain destination)
  foreach(name IN LISTS BRENVIK_TOOLCHAIN_NAMES)
    get_filename_component(folder "${name}" DIRECTORY)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/toolchain/${name}" DESTINATION "${destination}/${folder}")
  endforeach()
endfunction()

set(CPACK_PACKAGE_NAME "${BRENVIK_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${BRENVIK_DISPLAY_NAME}: burned-in Japanese subtitles for fishing videos")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A desktop tool that adds burned-in Japanese subtitles to fishing videos\n"
       "(MP4/MOV) in a batch. Each video goes through speech recognition (WhisperX),\n"
       "SRT generation, AI correction and rendering: four steps run with python.")
set(CPACK_PACKAGE_CONTACT "Brenvik <support@brenvik.invalid>")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Icon and version resource in the executable.
  configure_file("${BRENVIK_PACKAGING_DIR}/windows/brenvik-subtitle-tool.rc.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/brenvik-subtitle-tool.rc" @ONLY)
  target_sources(brenvik_subtitle_tool PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/brenvik-subtitle-tool.rc")

  # Everything sits in one folder, the layout Qt looks for beside the executable.
  install(TARGETS brenvik_subtitle_tool RUNTIME DESTINATION .)
  install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
          DESTINATION .)
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
  if(TARGET Qt6::QWindowsVistaStylePlugin)
    install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
  else()
    message(WARNING "Qt has no windowsvista style plugin; the package falls back to Qt's Fusion look")
  endif()
  install(FILES "${BRENVIK_PACKAGING_DIR}/windows/qt.conf" DESTINATION .)

  # Compiler runtime.
  if(MINGW)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
                      OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
        message(FATAL_ERROR "The MinGW runtime ${dll} was not found (compiler said '${dll_path}')")
      endif()
      # Debian's DLLs keep their symbols (libstdc++ is 23 MB); CPack strips only targets.
      set(stripped "${CMAKE_CURRENT_BINARY_DIR}/mingw-runtime/${dll}")
      file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/mingw-runtime")
      execute_process(COMMAND "${CMAKE_STRIP}" --strip-unneeded -o "${stripped}" "${dll_path}"
                      RESULT_VARIABLE strip_result)
      if(NOT strip_result EQUAL 0)
        message(FATAL_ERROR "Could not strip ${dll_path} with '${CMAKE_STRIP}'")
      endif()
      install(FILES "${stripped}" DESTINATION .)
    endforeach()
  elseif(MSVC)
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
    include(InstallRequiredSystemLibraries)
  endif()

  # Qt's Japanese texts (dialog buttons, context menus). The .qm files are the same on every
  # platform, so a cross-build takes Debian's; a Windows Qt brings its own.
  find_file(BRENVIK_QTBASE_JA_QM qtbase_ja.qm
            PATHS "${QT6_INSTALL_PREFIX}/translations" /usr/share/qt6/translations
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(BRENVIK_QTBASE_JA_QM)
    install(FILES "${BRENVIK_QTBASE_JA_QM}" DESTINATION translations)
  else()
    message(WARNING "qtbase_ja.qm not found (Debian: qt6-translations-l10n); "
                    "the package would show Qt's own texts in English")
  endif()

  brenvik_install_toolchain(scripts)

  # The installer script: the files it may copy into C:\Nerimoth are listed one by one,
  # so that an existing file is never replaced; the package's files are in its sub-folder.
  set(BRENVIK_NSIS_SCRIPT_NAMES "")
  foreach(name IN LISTS BRENVIK_TOOLCHAIN_NAMES)
    string(REPLACE "/" "\\" name "${name}")
    string(APPEND BRENVIK_NSIS_SCRIPT_NAMES "  !insertmacro BRENVIK_SCRIPT \"${name}\"\n")
  endforeach()
  configure_file("${BRENVIK_PACKAGING_DIR}/windows/installer.nsi.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/installer.nsi" @ONLY)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "BrenvikSubtitleTool-${PROJECT_VERSION}-win64")
else()
  include(GNUInstallDirs)
  # The program keeps settings.json beside its executable, and /usr/lib is not writable
  # for a user: the command in /usr/bin runs a per-user copy (see the launcher).
  set(BRENVIK_LIB_DIR "lib/${BRENVIK_PACKAGE_NAME}")
  set(BRENVIK_SHARE_DIR "${CMAKE_INSTALL_DATADIR}/${BRENVIK_PACKAGE_NAME}")
  set(BRENVIK_INSTALLED_EXE "${CMAKE_INSTALL_PREFIX}/${BRENVIK_LIB_DIR}/BrenvikSubtitleTool")
  set(BRENVIK_INSTALLED_TOOLCHAIN "${CMAKE_INSTALL_PREFIX}/${BRENVIK_SHARE_DIR}/toolchain")
  # The launcher copies the scripts by name: the manifest's names, blank-separated.
  list(JOIN BRENVIK_TOOLCHAIN_NAMES " " BRENVIK_TOOLCHAIN_NAME_WORDS)
  configure_file("${BRENVIK_PACKAGING_DIR}/linux/launcher.sh.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${BRENVIK_PACKAGE_NAME}" @ONLY)

  install(TARGETS brenvik_subtitle_tool RUNTIME DESTINATION "${BRENVIK_LIB_DIR}")
  install(PROGRAMS "${CMAKE_CURRENT_BINARY_DIR}/${BRENVIK_PACKAGE_NAME}"
          DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${BRENVIK_PACKAGING_DIR}/linux/${BRENVIK_PACKAGE_NAME}.desktop"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  foreach(size IN LISTS BRENVIK_ICON_SIZES)
    install(FILES "${BRENVIK_PACKAGING_DIR}/icons/${BRENVIK_PACKAGE_NAME}-${size}.png"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
            RENAME "${BRENVIK_PACKAGE_NAME}.png")
  endforeach()
  brenvik_install_toolchain("${BRENVIK_SHARE_DIR}/toolchain")

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libqt6widgets6, libqt6gui6, libqt6core6, libstdc++6 …
  # The xcb platform plugin is in libqt6gui6; the program asks for Noto Sans CJK JP by name.
  # video_render.py, the last step of every video, runs ffmpeg and ffprobe (both in ffmpeg):
  # without them no video is ever finished, so they are a dependency, not a recommendation.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, ffmpeg")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-noto-color-emoji, python-is-python3")
endif()

include(CPack)
