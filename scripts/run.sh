#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The subtitle scripts go into the scripts folder when they are missing there.
# A file already there is never replaced: the user may have pasted a key into it.
scripts_dir="$HOME/Nerimoth"
mkdir -p "$scripts_dir"
for f in toolchain/*.py toolchain/*.ttf toolchain/*-OFL.txt; do
  [ -e "$f" ] || continue
  if [ -e "$scripts_dir/$(basename "$f")" ]; then
    echo "Kept $scripts_dir/$(basename "$f") (already there)"
  else
    cp "$f" "$scripts_dir/" && echo "Installed $scripts_dir/$(basename "$f")"
  fi
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_TESTS=OFF
cmake --build build --target brenvik_subtitle_tool -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the application under Xvfb (a virtual display)."
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/BrenvikSubtitleTool
fi
exec ./build/BrenvikSubtitleTool
