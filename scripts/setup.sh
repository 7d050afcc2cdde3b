#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the application need,
# or, given package names, exactly those (the other scripts' extra needs).
# Safe to run again: it only calls apt-get when something is missing.
# mesa-vulkan-drivers gives the tests a software Vulkan device, on which the
# render's GPU tone map (libplacebo) runs for real.
set -euo pipefail

packages=("$@")
((${#packages[@]})) || packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
  nlohmann-json3-dev
  fonts-noto-cjk fonts-noto-color-emoji
  xvfb xauth dbus-daemon
  ffmpeg python-is-python3 python3-pytest mypy pyflakes3
  mesa-vulkan-drivers
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
