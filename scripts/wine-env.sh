# Sourced by scripts that run the Windows build under Wine: sets up a Wine
# prefix of this project's own (created once, reused) with a Japanese font
# from the machine, and exports what running a program needs.
#
#   source scripts/wine-env.sh            # WINEPREFIX may be set beforehand
#   brenvik_wine_setup                    # creates the prefix once
#   brenvik_wine_path QT_BIN_DIR          # exports WINEPATH: Qt and MinGW DLLs
#   "$WINE" program.exe ...
#   brenvik_wine_screenshot program.exe shot.png   # needs an X display (xvfb-run)
#
# Needs wine64 and fonts-ipaexfont-gothic. No font is shipped with the
# project: the prefix only gets a copy of the font the machine has.

# Debian's wine64 package alone puts its loader under /usr/lib/wine.
WINE="$(command -v wine64 || command -v wine || true)"
[ -n "$WINE" ] || { [ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64; }
WINESERVER="$(command -v wineserver || true)"
[ -n "$WINESERVER" ] || { [ -x /usr/lib/wine/wineserver64 ] && WINESERVER=/usr/lib/wine/wineserver64; }
if [ -z "$WINE" ] || [ -z "$WINESERVER" ]; then
  echo "wine-env.sh: wine64 is not installed" >&2
  return 1 2>/dev/null || exit 1
fi
export WINE WINESERVER
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/brenvik/wine-prefix}"
export WINEARCH=win64
# Quiet, and no offer to download Mono or Gecko while the prefix is made.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# The Japanese font of the machine, as a plain TrueType file: Wine does not
# list the faces of a .ttc collection in a way Qt can use.
BRENVIK_WINE_FONT="${BRENVIK_WINE_FONT:-/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf}"

# Unix path to the Windows path that Wine's Z: drive gives it.
brenvik_win_path() {
  local p
  p="$(realpath -m "$1")"
  printf 'Z:%s' "${p//\//\\}"
}

brenvik_wine_prefix_ready() {
  [ -f "$WINEPREFIX/.brenvik-ready" ]
}

# Creates the prefix once. Several scripts may start at the same time, so the
# set-up runs under a lock and is marked done only when complete.
brenvik_wine_setup() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if brenvik_wine_prefix_ready; then exit 0; fi
    echo "Creating the Wine prefix $WINEPREFIX (once)..."
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    "$WINESERVER" -w 2>/dev/null || true
    if [ ! -f "$WINEPREFIX/user.reg" ] || ! "$WINE" cmd /c exit >/dev/null 2>&1 </dev/null; then
      echo "wine-env.sh: could not create the Wine prefix $WINEPREFIX" >&2
      exit 1
    fi
    local fonts="$WINEPREFIX/drive_c/windows/Fonts"
    mkdir -p "$fonts"
    if [ -f "$BRENVIK_WINE_FONT" ]; then
      cp -f "$BRENVIK_WINE_FONT" "$fonts/"
      local face="IPAexGothic"
      local reg="$WINEPREFIX/brenvik-fonts.reg"
      # The program asks for the Windows faces by name; Wine gives it the
      # machine's font in their place.
      {
        printf 'REGEDIT4\r\n\r\n'
        printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]\r\n'
        printf '"IPAexGothic (TrueType)"="%s"\r\n\r\n' "$(basename "$BRENVIK_WINE_FONT")"
        printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
        for name in "Yu Gothic UI" "Yu Gothic" "Meiryo" "Meiryo UI" "MS Gothic" "MS UI Gothic" "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Tahoma"; do
          printf '"%s"="%s"\r\n' "$name" "$face"
        done
        printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
        for name in "Yu Gothic UI" "Meiryo UI" "MS UI Gothic"; do
          printf '"%s"="%s"\r\n' "$name" "$face"
        done
      } >"$reg"
      "$WINE" regedit /S "$(brenvik_win_path "$reg")" >/dev/null 2>&1 || true
      "$WINESERVER" -w 2>/dev/null || true
    else
      echo "wine-env.sh: no Japanese font at $BRENVIK_WINE_FONT; text may not render" >&2
    fi
    touch "$WINEPREFIX/.brenvik-ready"
  ) 9>"$WINEPREFIX.lock"
}

# Wine lists the machine's fonts through fontconfig, and in some runs Qt's FreeType engine then
# took Noto Color Emoji for the emoji, whose bitmaps it draws unscaled (136 px): the layout
# burst. Wine gets the machine's fonts without that one; the emoji show as boxes, the Japanese
# text is unaffected.
# Exports FONTCONFIG_FILE; call after brenvik_wine_setup.
brenvik_wine_without_color_emoji() {
  local fonts_conf key
  fonts_conf="$WINEPREFIX/fonts-without-color-emoji.conf"
  cat >"$fonts_conf" <<'XML'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><glob>*/NotoColorEmoji*</glob></rejectfont></selectfont>
</fontconfig>
XML
  export FONTCONFIG_FILE="$fonts_conf"
  # Wine has already listed the font in the prefix's registry when the prefix was made.
  for key in 'HKCU\Software\Wine\Fonts\External Fonts' \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\Fonts' \
    'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts'; do
    "$WINE" reg delete "$key" /v 'Noto Color Emoji' /f >/dev/null 2>&1 || true
  done
}

# WINEPATH for the Qt DLLs (folder given) and the MinGW runtime DLLs.
brenvik_wine_path() {
  local qt_bin="$1" dirs=() d
  dirs+=("$(brenvik_win_path "$qt_bin")")
  for d in /usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib; do
    [ -d "$d" ] && dirs+=("$(brenvik_win_path "$d")")
  done
  local IFS=';'
  export WINEPATH="${dirs[*]}"
}

# Qt's arguments for a real window under Wine. With Qt's default DirectWrite
# font engine the program crashed inside Qt under Wine 8 in most trials; the
# FreeType engine draws the Japanese text with the font set up above.
BRENVIK_WINE_QT_ARGS=(-platform windows:fontengine=freetype)

# Starts a Windows program in a Wine virtual desktop on the current X display
# (e.g. inside xvfb-run -a -s "-screen 0 1280x1024x24"), waits until it has
# drawn, takes a screenshot of the display and ends this prefix's programs.
#   brenvik_wine_screenshot PROGRAM.exe OUT.png [SECONDS]
brenvik_wine_screenshot() {
  local program="$1" out="$2" wait="${3:-20}"
  "$WINE" explorer /desktop=brenvik,1280x1024 "$program" "${BRENVIK_WINE_QT_ARGS[@]}" \
    >"$out.log" 2>&1 &
  sleep "$wait"
  import -window root "$out"
  "$WINESERVER" -k 2>/dev/null || true
  wait 2>/dev/null || true
}
