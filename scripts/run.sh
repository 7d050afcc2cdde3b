#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The subtitle scripts and their package brenvik/ (the files toolchain/manifest.txt
# names) go into the scripts folder, each file only when it is missing there. A file
# already there is never replaced: the user may have pasted a key into a script, or
# chosen a model in brenvik/gemini.py.
scripts_dir="$HOME/Nerimoth"
mkdir -p "$scripts_dir/brenvik"
grep '^[^#!]' toolchain/manifest.txt | while read -r rel; do
  [ -n "$rel" ] || continue
  if [ -e "$scripts_dir/$rel" ]; then
    echo "Kept $scripts_dir/$rel (already there)"
  else
    cp "toolchain/$rel" "$scripts_dir/$rel" && echo "Installed $scripts_dir/$rel"
  fi
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_TESTS=OFF
cmake --build build --target brenvik_subtitle_tool -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the application under Xvfb (a virtual display)."
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/BrenvikSubtitleTool
fi
exec ./build/BrenvikSubtitleTool
