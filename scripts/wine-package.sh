# shellcheck shell=bash
# Sourced by the scripts that start the Windows package under Wine (smoke-windows.sh,
# hidpi-windows.sh): the ZIP to start, a Wine prefix of the script's own, the ZIP unpacked
# into a temporary folder, the program started in a Wine virtual desktop, and the wait for
# its main window on the display.
#
#   source scripts/wine-package.sh
#   zip="$(brenvik_package_zip "${1:-}")" || exit 2
#   brenvik_package_prefix build-wine-x/prefix x ['KEY' NAME DWORD]...
#   brenvik_package_unpack "$zip"          # sets exe and work; cleans up at exit
#   ... then, on the display (xvfb-run):
#   brenvik_package_start "$exe" 1280x1024
#   brenvik_package_wait_for_window SHOT SECONDS MIN_W MIN_H [STILL_RUNNING]

BRENVIK_PACKAGE_SCRIPTS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The ZIP given, or else the newest in dist/, as an absolute path. Fails (status 2), saying
# how to make one, when there is none.
brenvik_package_zip() {
  local zip="${1:-}"
  [ -n "$zip" ] || zip="$(ls -t dist/BrenvikSubtitleTool-*-win64.zip 2>/dev/null | head -n1 || true)"
  if [ -z "$zip" ] || [ ! -f "$zip" ]; then
    echo "No Windows ZIP: build it with 'bash scripts/package.sh windows' or pass its path" >&2
    return 2
  fi
  realpath "$zip"
}

# The Wine prefix PREFIX, the script's own, with the project's set-up (wine-env.sh) and, once,
# Wine's crash dialog off (a crash must end the process, not wait on the screen) and the
# further DWORD values given, each as three words: KEY NAME VALUE. NAME marks the prefix
# as set up (.brenvik-NAME-ready).
brenvik_package_prefix() {
  local prefix="$1" name="$2"
  shift 2
  WINEPREFIX="$(realpath -m "$prefix")"
  export WINEPREFIX
  # shellcheck source=wine-env.sh
  source "$BRENVIK_PACKAGE_SCRIPTS_DIR/wine-env.sh"
  brenvik_wine_setup
  [ ! -f "$WINEPREFIX/.brenvik-$name-ready" ] || return 0
  "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  while (($# >= 3)); do
    "$WINE" reg add "$1" /v "$2" /t REG_DWORD /d "$3" /f >/dev/null 2>&1
    shift 3
  done
  "$WINESERVER" -w
  touch "$WINEPREFIX/.brenvik-$name-ready"
}

# Unpacks ZIP into a new temporary folder, exported as work, and sets exe to the program in
# it. At exit the prefix's processes are ended and the folder removed.
brenvik_package_unpack() {
  work="$(mktemp -d)"
  export work
  trap '"$WINESERVER" -k 2>/dev/null || true; rm -rf "$work"' EXIT  # this prefix's processes only
  unzip -q "$1" -d "$work"
  exe="$(find "$work" -name BrenvikSubtitleTool.exe | head -n1)"
  [ -n "$exe" ] || { echo "BrenvikSubtitleTool.exe is not in $1" >&2; exit 1; }
}

# On the display: starts EXE in a Wine virtual desktop of SIZE (WIDTHxHEIGHT), with
# wine-env.sh's Qt arguments, Wine's output going to $work/wine.log.
brenvik_package_start() {
  local exe="$1" size="$2"
  # shellcheck source=wine-env.sh
  source "$BRENVIK_PACKAGE_SCRIPTS_DIR/wine-env.sh"  # WINE, BRENVIK_WINE_QT_ARGS
  cd "$(dirname "$exe")"
  "$WINE" explorer "/desktop=brenvik,$size" "$(basename "$exe")" \
    "${BRENVIK_WINE_QT_ARGS[@]}" >"$work/wine.log" 2>&1 &
}

# The box around what differs from the desktop's background (sampled in a corner) in the
# screenshot SHOT: "width height x y".
brenvik_package_window_box() {
  local shot="$1" bg
  bg="$(convert "$shot" -format '%[pixel:p{0,0}]' info:)"
  # The offsets count the 1-pixel border added for the trim.
  convert "$shot" -bordercolor "$bg" -border 1 -trim -format '%w %h %[fx:page.x-1] %[fx:page.y-1]\n' \
    info: 2>/dev/null || echo 0 0 0 0
}

# On the display: every 2 s for up to SECONDS, a screenshot of the display into SHOT, until
# something at least MIN_W x MIN_H differs from the desktop (a main window is far larger than
# any message box Wine or Qt could show instead). Sets w h x y (that box) and waited (seconds).
# Fails, saying why, when the program crashed, when the command STILL_RUNNING (if given)
# fails after the first 10 s, or when no such window came.
brenvik_package_wait_for_window() {
  local shot="$1" seconds="$2" min_w="$3" min_h="$4" still_running="${5:-}"
  waited=0 w=0 h=0 x=0 y=0
  while ((waited < seconds)); do
    sleep 2
    waited=$((waited + 2))
    import -window root "$shot"
    read -r w h x y < <(brenvik_package_window_box "$shot")
    if ((w >= min_w && h >= min_h)); then
      return 0
    fi
    if grep -q "^Unhandled exception\|^wine: Unhandled" "$work/wine.log"; then
      echo "The program crashed" >&2
      return 1
    fi
    if [ -n "$still_running" ] && ((waited > 10)) && ! "$still_running"; then
      echo "The program ended without showing its window" >&2
      return 1
    fi
  done
  echo "No main window within ${seconds} s (largest area ${w}x${h})" >&2
  return 1
}
