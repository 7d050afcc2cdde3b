# The files that make up the scripts, as toolchain/manifest.txt lists them
# (relative to toolchain/, '/' between folders). A change to the list runs
# CMake again.
set(BRENVIK_TOOLCHAIN_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/../toolchain/manifest.txt")
cmake_path(NORMAL_PATH BRENVIK_TOOLCHAIN_MANIFEST)
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRENVIK_TOOLCHAIN_MANIFEST}")
# Lines of names: not blank, not a comment (#), not a file kept out (!).
file(STRINGS "${BRENVIK_TOOLCHAIN_MANIFEST}" BRENVIK_TOOLCHAIN_NAMES REGEX "^[^#!]")
list(TRANSFORM BRENVIK_TOOLCHAIN_NAMES STRIP)
list(FILTER BRENVIK_TOOLCHAIN_NAMES EXCLUDE REGEX "^$")
