#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_TESTS=OFF
cmake --build build --target brenvik_subtitle_tool -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the application under Xvfb (a virtual display)."
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/BrenvikSubtitleTool
fi
exec ./build/BrenvikSubtitleTool
