#!/usr/bin/env bash
# Prints the folder of Qt for MinGW (the one holding lib/cmake/Qt6), making it
# ready first when needed: QT_MINGW_DIR if set; else the tarball in
# ../shared/qt6-mingw beside the project, unpacked once into the cache folder;
# else built from source with that folder's build-qt-mingw.sh into the cache
# folder. Messages go to standard error; exit 1 when there is no way to get it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/brenvik"
shared="$root/../shared/qt6-mingw"
ready() { [ -f "$1/lib/cmake/Qt6/Qt6Config.cmake" ]; }

qt="${QT_MINGW_DIR:-}"
if [ -z "$qt" ]; then
  qt="$cache/qt6-mingw/qt6-mingw-w64"
  tarball="$shared/qt6.4.2-mingw-w64-x86_64.tar.xz"
  if ready "$qt"; then
    :
  elif [ -f "$tarball" ]; then
    echo "Unpacking $tarball into $cache/qt6-mingw" >&2
    mkdir -p "$cache/qt6-mingw"
    # Into a name of its own, then renamed: another script may unpack at the same time.
    tmp="$(mktemp -d "$cache/qt6-mingw/unpack.XXXXXX")"
    tar xJf "$tarball" -C "$tmp"
    mv -T "$tmp/qt6-mingw-w64" "$qt" 2>/dev/null || ready "$qt"
    rm -rf "$tmp"
  elif [ -f "$shared/build-qt-mingw.sh" ]; then
    qt="$cache/qt6-mingw-built/qt6-mingw-w64"
    if ! ready "$qt"; then
      echo "No Qt for MinGW found: building it from source with $shared/build-qt-mingw.sh" >&2
      echo "into $cache/qt6-mingw-built (about half an hour)." >&2
      mkdir -p "$cache/qt6-mingw-built"
      rm -rf "$qt.partial"
      # Installed under a temporary name, renamed when complete (Qt is relocatable).
      bash "$shared/build-qt-mingw.sh" "$qt.partial" "$cache/qt6-mingw-built/work" >&2
      mv -T "$qt.partial" "$qt"
      rm -rf "$cache/qt6-mingw-built/work"
    fi
  fi
fi
if ! ready "$qt"; then
  echo "Qt for MinGW not found (set QT_MINGW_DIR, or put ../shared/qt6-mingw beside the project)" >&2
  exit 1
fi
echo "$qt"
