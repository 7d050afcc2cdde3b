#!/usr/bin/env bash
# Smoke test of the Windows package: unpacks the ZIP into a temporary folder, starts
# BrenvikSubtitleTool.exe under Wine inside a Wine virtual desktop on Xvfb, and checks
# that its main window appears and that the program is still running a few seconds later.
# The last screenshot is kept (dist/smoke-windows.png unless SMOKE_SCREENSHOT says otherwise)
# so that a person can look at it: the main window with its Japanese text.
#
#   bash scripts/smoke-windows.sh [ZIP [SETUP.EXE]]    (default: the newest ones in dist/)
#
# Then it runs the installer silently in the same Wine prefix and checks the per-user install,
# the Start-menu and uninstall entries, the copy of the scripts and their package brenvik\ into
# C:\Nerimoth (a file already there is kept), and that the uninstaller removes it all but
# settings.json.
#
# Exit status: 0 when every check passed, 1 otherwise.
#
# Wine only, not part of the package:
# - the program is given wine-env.sh's Qt arguments ("-platform windows:fontengine=freetype"):
#   with Wine 8's DirectWrite, Qt's DirectWrite font engine crashes at the first text
#   (QString::fromUtf16 called from QWindowsFontDatabase::createEngine), font substitutes or
#   not; Windows needs no such argument;
# - scripts/wine-env.sh puts a Japanese font of this machine (IPAex Gothic) into the prefix and
#   maps the Windows UI faces onto it; the package itself carries no font.
# The Wine prefix is the script's own (build-wine-smoke/prefix, or SMOKE_WINEPREFIX),
# made on first use (about 25 s). SMOKE_TRACE=1 traces the part on the display.
set -euo pipefail
# shellcheck source=wine-package.sh
source "$(dirname "$0")/wine-package.sh"

# The part that runs on the Xvfb display: the script calls itself under xvfb-run.
on_display() {
  local exe="$1" shot="$2" wait_seconds="$3"
  brenvik_package_start "$exe" 1280x1024

  # The program under Wine is a process of this prefix named BrenvikSubtitleTool.exe.
  alive() {
    local pid
    for pid in $(pgrep -f 'BrenvikSubtitleTool\.exe' || true); do
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
  }

  brenvik_package_wait_for_window "$shot" "$wait_seconds" 600 600 alive || return 1
  sleep 5  # still there a few seconds later?
  import -window root "$shot"
  read -r w h _ _ < <(brenvik_package_window_box "$shot")
  if alive && ((w >= 600 && h >= 600)); then
    echo "Main window shown (${w}x${h} on the virtual desktop) after ${waited} s; program alive 5 s later"
    return 0
  fi
  echo "The window went away or the program ended within 5 s (window ${w}x${h})" >&2
  return 1
}
if [ "${1:-}" = --on-display ]; then
  shift
  on_display "$@"
  exit
fi

cd "$(dirname "$0")/.."
root="$PWD"

zip="$(brenvik_package_zip "${1:-}")" || exit 2
setup="${2:-}"
if [ -z "$setup" ]; then
  setup="$(ls -t dist/BrenvikSubtitleTool-*-setup.exe 2>/dev/null | head -n1 || true)"
fi
[ -z "$setup" ] || setup="$(realpath "$setup")"
screenshot="$(realpath -m "${SMOKE_SCREENSHOT:-dist/smoke-windows.png}")"
wait_seconds="${SMOKE_WAIT:-60}"

bash "$(dirname "$0")/setup.sh" wine64 xvfb xauth imagemagick unzip fonts-ipaexfont-gothic fonts-symbola

# The project's Wine set-up (a Japanese font of the machine in the prefix, font substitutes),
# in a prefix of this script's own.
brenvik_package_prefix "${SMOKE_WINEPREFIX:-build-wine-smoke/prefix}" smoke
wine="$WINE"
wineserver="$WINESERVER"
brenvik_package_unpack "$zip"
mkdir -p "$(dirname "$screenshot")"

status=0
xvfb-run -a -s "-screen 0 1280x1024x24" \
  bash ${SMOKE_TRACE:+-x} "$root/scripts/smoke-windows.sh" --on-display "$exe" "$screenshot" "$wait_seconds" ||
  status=$?
echo "Screenshot: $screenshot"
if ((status != 0)); then
  echo "Wine's output:" >&2
  tail -n 20 "$work/wine.log" >&2 || true
  echo "Smoke test FAILED" >&2
  exit 1
fi
echo "Window check passed"

# The installer, silent: per-user install, Start-menu entry, uninstall entry, scripts copied
# into C:\Nerimoth only where missing; then the uninstaller, which keeps settings.json.
check_installer() {
  local failures=0 users="$WINEPREFIX/drive_c/users" nerimoth="$WINEPREFIX/drive_c/Nerimoth"
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrenvikSubtitleTool'
  fail() {
    echo "  FAIL: $*" >&2
    failures=$((failures + 1))
  }
  rm -rf "$nerimoth"
  mkdir -p "$nerimoth/brenvik"
  # Files the user has (a pasted key, a model chosen in the package) are kept, at the top
  # and in the package's sub-folder alike.
  printf 'the user'"'"'s own\n' >"$nerimoth/srt_make.py"
  printf 'the user'"'"'s own\n' >"$nerimoth/brenvik/gemini.py"

  (cd "$work" && "$wine" "$setup" /S) || fail "installer exit status $?"
  "$wineserver" -w
  local dir
  dir="$(find "$users" -maxdepth 6 -type d -path '*/AppData/Local/Programs/BrenvikSubtitleTool' | head -n1)"
  if [ -z "$dir" ]; then
    fail "nothing installed under %LOCALAPPDATA%\\Programs\\BrenvikSubtitleTool"
    return 1
  fi
  local f
  for f in BrenvikSubtitleTool.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libstdc++-6.dll \
    platforms/qwindows.dll translations/qtbase_ja.qm qt.conf Uninstall.exe; do
    [ -f "$dir/$f" ] || fail "not installed: $f"
  done
  [ -n "$(find "$users" -path '*/Start Menu/Programs/Brenvik*.lnk')" ] || fail "no Start-menu entry"
  "$wine" reg query "$key" /v UninstallString >/dev/null 2>&1 || fail "no uninstall entry in HKCU"
  if [ -d "$dir/scripts" ]; then
    [ -f "$dir/scripts/brenvik/__init__.py" ] || fail "the package brenvik is not in scripts\\"
    local rel
    while IFS= read -r rel; do
      case "$rel" in
        srt_make.py | brenvik/gemini.py)
          grep -qx "the user's own" "$nerimoth/$rel" || fail "C:\\Nerimoth\\$rel was overwritten" ;;
        *) cmp -s "$dir/scripts/$rel" "$nerimoth/$rel" || fail "C:\\Nerimoth\\$rel was not copied" ;;
      esac
    done < <(cd "$dir/scripts" && find . -type f | sed -e 's#^\./##' | sort)
  fi
  local carried
  carried="$(find "$dir/scripts" -type f 2>/dev/null | wc -l)"

  echo '{"theme": "light"}' >"$dir/settings.json"
  "$wine" "$dir/Uninstall.exe" /S || fail "uninstaller exit status $?"
  "$wineserver" -w  # the uninstaller runs on from a copy of itself
  local left
  left="$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')"
  [ "$left" = "./settings.json " ] || fail "after uninstalling, the folder holds: $left"
  [ -z "$(find "$users" -path '*/Start Menu/Programs/Brenvik*.lnk')" ] || fail "Start-menu entry left"
  ! "$wine" reg query "$key" >/dev/null 2>&1 || fail "uninstall entry left in HKCU"
  grep -qx "the user's own" "$nerimoth/srt_make.py" || fail "uninstalling touched C:\\Nerimoth"
  [ -f "$nerimoth/brenvik/__init__.py" ] || fail "uninstalling touched C:\\Nerimoth\\brenvik"
  rm -rf "$dir" "$nerimoth"
  ((failures == 0)) || return 1
  echo "Installer check passed (${carried} files in scripts\\ carried)"
}

if [ -z "$setup" ]; then
  echo "No installer (dist/BrenvikSubtitleTool-*-setup.exe): installer check skipped"
elif ! check_installer; then
  echo "Installer check FAILED" >&2
  exit 1
fi
echo "Smoke test passed"
