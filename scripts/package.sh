#!/usr/bin/env bash
# Builds the packages users install; they land in dist/:
#   dist/brenvik-subtitle-tool_<version>_amd64.deb       Debian package (Linux Release build)
#   dist/BrenvikSubtitleTool-<version>-win64.zip         Windows ZIP (MinGW-w64 cross-build)
#   dist/BrenvikSubtitleTool-<version>-setup.exe         Windows per-user installer (NSIS)
#
#   bash scripts/package.sh            # all three
#   bash scripts/package.sh deb        # only the .deb
#   bash scripts/package.sh windows    # only the ZIP and the installer
#
# Only the application is built (Release, no tests, no benchmarks), in build-deb/ and
# build-win-package/. Qt for MinGW: QT_MINGW_DIR, else the cache folder
# ${XDG_CACHE_HOME:-~/.cache}/brenvik/qt6-mingw/qt6-mingw-w64, else it is unpacked there from
# ../shared/qt6-mingw. Run as root, or as a user with sudo, when Debian packages are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
what="${1:-all}"
case "$what" in all | deb | windows) ;; *)
  echo "usage: $0 [all|deb|windows]" >&2
  exit 2
  ;;
esac

jobs=2
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
dist="$root/dist"
mkdir -p "$dist"

install_missing() { bash "$root/scripts/setup.sh" "$@"; }

bash scripts/setup.sh
install_missing ccache dpkg-dev

# Runs CPack for one build folder and moves the packages it made into dist/.
run_cpack() {
  local build="$1" out="$root/$1/cpack"
  rm -rf "$out"
  (cd "$build" && cpack -B "$out")
  find "$out" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \) -exec mv -f {} "$dist/" \;
}

package_deb() {
  cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake --build build-deb -j"$jobs" --target brenvik_subtitle_tool
  run_cpack build-deb
}

find_qt_mingw() { bash "$root/scripts/find-qt-mingw.sh"; }

package_windows() {
  install_missing g++-mingw-w64-x86-64-posix mingw-w64-tools nsis qt6-base-dev-tools \
    qt6-translations-l10n
  local qt build=build-win-package
  qt="$(find_qt_mingw)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQT_MINGW_DIR="$qt" \
    -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake --build "$build" -j"$jobs" --target brenvik_subtitle_tool
  run_cpack "$build"

  # The installer packs the same install tree as the ZIP.
  local stage="$build/nsis-stage" version
  rm -rf "$stage"
  cmake --install "$build" --prefix "$stage" --strip
  version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
  # What the program owns in its folder: the files at the top, and whole sub-folders (so that
  # files an older version left there go too). settings.json is not among them.
  (
    cd "$stage"
    echo '!macro BRENVIK_REMOVE_FOLDERS'
    # The folders any version has had, and those of this one.
    {
      printf '%s\n' platforms styles translations scripts
      find . -mindepth 1 -maxdepth 1 -type d | sed -e 's#^\./##'
    } | sort -u | sed -e 's#.*#  RMDir /r "$INSTDIR\\&"#'
    echo '!macroend'
    echo '!macro BRENVIK_REMOVE_FILES'
    find . -mindepth 1 -maxdepth 1 -type f | sort | sed -e 's#^\./##' -e 's#.*#  Delete "$INSTDIR\\&"#'
    echo '!macroend'
  ) > "$build/uninstall-files.nsh"
  makensis -V2 -DSTAGE="$root/$stage" -DFILE_LIST="$root/$build/uninstall-files.nsh" \
    -DOUTFILE="$dist/BrenvikSubtitleTool-$version-setup.exe" "$build/installer.nsi"
}

case "$what" in
  deb) package_deb ;;
  windows) package_windows ;;
  all)
    package_deb
    package_windows
    ;;
esac
echo "Packages in $dist:"
ls -l "$dist"
