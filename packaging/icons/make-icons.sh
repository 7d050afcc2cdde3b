#!/usr/bin/env bash
# Draws the application icon (a fish above a subtitle bar on a water-blue tile)
# with ImageMagick and writes the PNG sizes and the Windows .ico beside this script.
# Only shapes are drawn, no font, so the result depends on nothing but ImageMagick.
# Run it again after changing the drawing; the results are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")"

master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

convert -size 256x256 xc:none \
  -fill '#1d5f8a' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#2f82b5' -draw 'roundrectangle 8,8 247,150 44,44' \
  -fill '#2f82b5' -draw 'rectangle 8,100 247,150' \
  -fill '#f39c32' -draw 'ellipse 118,92 62,34 0,360' \
  -fill '#f39c32' -draw 'polygon 172,92 222,56 214,92 222,128' \
  -fill '#ffffff' -draw 'circle 84,84 94,84' \
  -fill '#1b2a36' -draw 'circle 86,84 90,84' \
  -fill '#ffffff' -draw 'roundrectangle 32,168 223,224 16,16' \
  -fill '#1b2a36' -draw 'roundrectangle 52,182 203,192 5,5' \
  -fill '#1b2a36' -draw 'roundrectangle 76,202 179,212 5,5' \
  "$master"

for size in 16 24 32 48 64 128 256; do
  convert "$master" -filter Lanczos -resize "${size}x${size}" \
    -depth 8 -define png:exclude-chunks=date,time -strip "brenvik-subtitle-tool-${size}.png"
done
convert brenvik-subtitle-tool-{16,24,32,48,64,128,256}.png brenvik-subtitle-tool.ico
