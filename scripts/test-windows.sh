#!/usr/bin/env bash
# The Windows check on Linux: cross-builds the application, every test and the
# fake python (python.exe) with MinGW-w64 against Qt for MinGW, then runs the
# tests with CTest under Wine, headless. Ends with CTest's summary; the exit
# status is non-zero when any test fails.
#
# Qt for MinGW: QT_MINGW_DIR if set; else the tarball in ../shared/qt6-mingw
# beside the project, unpacked once into the cache folder; else built from
# source with that folder's build-qt-mingw.sh into the cache folder.
# Also builds the Windows ZIP and installer (dist/) and runs their smoke test and
# the check of the main window on a screen scaled to 150 % (hidpi-windows.sh).
# Results: build-windows/test-results/NAME.txt (Qt Test's own output).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${BRENVIK_WINDOWS_BUILD:-$root/build-windows}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/brenvik"
jobs=2  # the machine is shared

# --- Packages -----------------------------------------------------------------
packages=(
  cmake ninja-build ccache
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  qt6-base-dev-tools qt6-translations-l10n nlohmann-json3-dev
  wine64 nsis
  fonts-ipaexfont-gothic fonts-symbola xvfb xauth imagemagick
)
bash "$root/scripts/setup.sh" "${packages[@]}"

# --- Qt for MinGW -------------------------------------------------------------
qt="$(bash "$root/scripts/find-qt-mingw.sh")"
echo "Qt for MinGW: $qt"

# --- Build --------------------------------------------------------------------
export CCACHE_BASEDIR="$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQT_MINGW_DIR="$qt" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-qtest.sh" \
  -DBRENVIK_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"

# --- The Windows packages and their smoke test ---------------------------------
# The ZIP and the installer are built from the application alone, unpacked and
# started under Wine on a virtual desktop; dist/smoke-windows.png shows the window.
bash "$root/scripts/package.sh" windows
bash "$root/scripts/smoke-windows.sh"
# The same ZIP on a 1920 x 1080 screen at 150 %: the main window must fit on it
# (under a minute; dist/hidpi-windows.png shows the window).
bash "$root/scripts/hidpi-windows.sh"

# --- Tests under Wine ---------------------------------------------------------
# A prefix of the tests' own: ending its session at the end touches nothing
# that another script runs under Wine.
export WINEPREFIX="${BRENVIK_TEST_WINEPREFIX:-$cache/wine-tests}"
source "$root/scripts/wine-env.sh"
brenvik_wine_setup
brenvik_wine_path "$qt/bin"
export BRENVIK_TEST_RESULTS="$build/test-results"
rm -rf "$BRENVIK_TEST_RESULTS"
mkdir -p "$BRENVIK_TEST_RESULTS"
# Wine's own background processes (services, explorer) start with the first
# program of a session and would hold CTest's output pipes of whichever test
# came first; start the session here, with a server that stays until the end.
"$WINESERVER" -p 2>/dev/null || true  # already running: that one is kept
"$WINE" cmd /c exit >/dev/null 2>&1 </dev/null || true
cd "$build"
echo "Qt Test output of each test: $BRENVIK_TEST_RESULTS/NAME.txt"
status=0
ctest --output-on-failure -j"$jobs" || status=$?
"$WINESERVER" -k 2>/dev/null || true
exit "$status"
