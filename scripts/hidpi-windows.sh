#!/usr/bin/env bash
# The Windows package on the most common laptop screen: 1920 x 1080 scaled to 150 % (144 dpi),
# where the main window's 700 x 780 does not fit. Starts BrenvikSubtitleTool.exe from the ZIP
# under Wine, in a virtual desktop of 1920 x 1080 on Xvfb, with the Wine prefix set to 144 dpi,
# and checks on a screenshot that the whole main window is on the screen: drawn at 150 %, its
# top and bottom borders both in the picture. The screenshot is kept (dist/hidpi-windows.png
# unless HIDPI_SCREENSHOT says otherwise) so that a person can look at it.
#
#   bash scripts/hidpi-windows.sh [ZIP]    (default: the newest in dist/)
#
# Exit status: 0 when the check passed, 1 otherwise. The Wine prefix is the script's own
# (build-wine-hidpi/prefix, or HIDPI_WINEPREFIX): its dpi is not the other scripts'.
set -euo pipefail
# shellcheck source=wine-package.sh
source "$(dirname "$0")/wine-package.sh"

on_display() {
  local exe="$1" shot="$2" wait_seconds="$3"
  brenvik_package_start "$exe" 1920x1080
  # The window on the screen: drawn at 150 %, both side borders in the picture, the title bar at
  # the top and the status line, the last line of the window, ending on the screen. The
  # window's middle column, from the screen's bottom up, must read: maybe the desktop and
  # Wine's bottom border (a few rows), then the status line (20 to 60 rows of one colour), then
  # the 1-row line above it. A window too high for the screen ends below it, and the bottom
  # of the screen then cuts through the buttons or the log pane above the status line.
  check_window() {
    local w="$1" h="$2" x="$3" y="$4" bg
    bg="$(convert "$shot" -format '%[hex:p{0,0}]' info:)"
    if ((w < 1050)); then
      echo "The window is ${w} pixels wide: not drawn at 150 % (700 x 1.5 = 1050)" >&2
      return 1
    fi
    if ((x <= 0 || x + w >= 1920 || y < 0)); then
      echo "The window's box ${w}x${h}+${x}+${y} touches a side of the screen" >&2
      return 1
    fi
    convert "$shot" -crop "1x1080+$((x + w / 2))+0" +repage -depth 8 txt:- |
      awk -v bg="$bg" 'NR > 1 { c = $3; sub(/^#/, "", c); print substr(c, 1, 6) }' |
      uniq -c | awk -v bg="$bg" '
        { n[NR] = $1; c[NR] = $2 }
        END {
          i = NR
          if (c[i] == substr(bg, 1, 6)) i--         # the desktop below the window
          border = 0
          while (i > 0 && n[i] <= 6 && border + n[i] <= 8) { border += n[i]; i-- }
          if (n[i] >= 20 && n[i] <= 60 && i > 1 && n[i - 1] <= 2 && c[i - 1] != c[i]) {
            printf "Status line (%d rows of #%s) ends on the screen\n", n[i], c[i]
            exit 0
          }
          printf "No status line at the bottom of the window: the screen ends in %d rows of #%s\n", n[NR], c[NR] > "/dev/stderr"
          exit 1
        }'
  }

  brenvik_package_wait_for_window "$shot" "$wait_seconds" 900 900 || return 1
  sleep 3  # let it finish drawing
  import -window root "$shot"
  read -r w h x y < <(brenvik_package_window_box "$shot")
  echo "Window box ${w}x${h} at ${x},${y} after ${waited} s"
  check_window "$w" "$h" "$x" "$y"
}
if [ "${1:-}" = --on-display ]; then
  shift
  on_display "$@"
  exit
fi

cd "$(dirname "$0")/.."
root="$PWD"
zip="$(brenvik_package_zip "${1:-}")" || exit 2
screenshot="$(realpath -m "${HIDPI_SCREENSHOT:-dist/hidpi-windows.png}")"
wait_seconds="${HIDPI_WAIT:-60}"

bash "$root/scripts/setup.sh" wine64 xvfb xauth imagemagick unzip fonts-ipaexfont-gothic fonts-symbola

# 144 dpi, as Windows' display setting "150 %" gives: for the screens Qt asks about and for
# Wine's own drawing of the window frame.
brenvik_package_prefix "${HIDPI_WINEPREFIX:-build-wine-hidpi/prefix}" hidpi \
  'HKCU\Control Panel\Desktop' LogPixels 144 \
  'HKCU\Software\Wine\Fonts' LogPixels 144
brenvik_package_unpack "$zip"
mkdir -p "$(dirname "$screenshot")"

status=0
xvfb-run -a -s "-screen 0 1920x1080x24" \
  bash "$root/scripts/hidpi-windows.sh" --on-display "$exe" "$screenshot" "$wait_seconds" || status=$?
echo "Screenshot: $screenshot"
if ((status != 0)); then
  tail -n 20 "$work/wine.log" >&2 || true
  echo "Check at 150 % FAILED" >&2
  exit 1
fi
echo "Check at 150 % passed"
