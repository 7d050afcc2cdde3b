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
# Needs wine64, fonts-ipaexfont-gothic and fonts-symbola. No font is shipped with the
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
  ) 9>"$WINEPREFIX.lock" || return 1
  brenvik_wine_without_color_emoji
}

# Emoji under Wine. Wine lists the machine's fonts through fontconfig; with Noto Color Emoji
# among them, Qt's FreeType engine draws its bitmaps unscaled (136 px) and the layout bursts.
# Wine gets the machine's fonts without that one, and the emoji come from Symbola
# (fonts-symbola), whose outlines scale to the text like Segoe UI Emoji's on Windows.
#
# A fontconfig <rejectfont> is not enough: Wine reads fontconfig's per-folder caches, which
# still hold the font, and writes every font it found to the prefix's font keys, whose files it
# loads at each start whatever fontconfig says. So Wine's fontconfig sees one folder of the
# prefix's own, links to the machine's font files but that one, and the font's registry values
# are deleted on every call, before the program starts (a Wine process started without this
# FONTCONFIG_FILE, e.g. the prefix's creation, puts them back).
#
# Qt's FreeType engine looks for a missing character in a fixed list of Windows families
# (for a Japanese font: "MS UI Gothic", ..., "Arial Unicode MS"), so a Wine font replacement
# gives Symbola the last of those names, and Windows' emoji names.
# Exports FONTCONFIG_FILE; brenvik_wine_setup calls it.
BRENVIK_WINE_EMOJI_FAMILY="${BRENVIK_WINE_EMOJI_FAMILY:-Symbola}"
brenvik_wine_without_color_emoji() {
  local fonts_conf="$WINEPREFIX/fonts-without-color-emoji.conf"
  local links="$WINEPREFIX/machine-fonts" reg="$WINEPREFIX/brenvik-emoji.reg" key name file
  # Made anew only when the machine's fonts change (fontconfig then rescans the folder), under
  # new names and renamed: scripts sharing a prefix may run at once.
  env -u FONTCONFIG_FILE fc-list --format '%{file}\n' 2>/dev/null | grep -v '/NotoColorEmoji' |
    sort -u >"$links.list.$$" || true
  if [ -d "$links" ] && cmp -s "$links.list.$$" "$links.list"; then
    rm -f "$links.list.$$"
  else
    rm -rf "$links.$$" && mkdir -p "$links.$$"
    while IFS= read -r file; do
      name="${file#/}"
      ln -sf "$file" "$links.$$/${name//\//_}"
    done <"$links.list.$$"
    [ ! -e "$links" ] || mv "$links" "$links.old.$$"
    mv "$links.$$" "$links" && rm -rf "$links.old.$$"
    mv -f "$links.list.$$" "$links.list"
  fi
  cat >"$fonts_conf.$$" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$links</dir>
  <cachedir>$WINEPREFIX/fontconfig-cache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
  <selectfont><rejectfont><glob>*/NotoColorEmoji*</glob></rejectfont></selectfont>
</fontconfig>
XML
  mv -f "$fonts_conf.$$" "$fonts_conf"
  export FONTCONFIG_FILE="$fonts_conf"
  {
    printf 'REGEDIT4\r\n'
    for key in 'HKEY_CURRENT_USER\Software\Wine\Fonts\External Fonts' \
      'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Fonts' \
      'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Fonts'; do
      # A bitmap-only font is listed without "(TrueType)".
      printf '\r\n[%s]\r\n"Noto Color Emoji"=-\r\n"Noto Color Emoji (TrueType)"=-\r\n' "$key"
    done
    if fc-list -q "$BRENVIK_WINE_EMOJI_FAMILY" 2>/dev/null; then
      printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
      for name in "Arial Unicode MS" "Segoe UI Emoji" "Segoe UI Symbol"; do
        printf '"%s"="%s"\r\n' "$name" "$BRENVIK_WINE_EMOJI_FAMILY"
      done
    else
      echo "wine-env.sh: no $BRENVIK_WINE_EMOJI_FAMILY font (fonts-symbola); emoji show as boxes" >&2
    fi
  } >"$reg.$$"
  mv -f "$reg.$$" "$reg"
  "$WINE" regedit /S "$(brenvik_win_path "$reg")" >/dev/null 2>&1 || true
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
