#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# when any of them is missing. Safe to run again: it does nothing when all are there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git python3
  libgtest-dev libgmock-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libjsoncpp-dev libtinyxml-dev
  qt6-base-dev libqt6opengl6-dev qt6-qpa-plugins libgl-dev libegl-dev
  libturbojpeg0-dev
  fonts-urw-base35 fonts-wqy-zenhei
  libcrypt-dev
  xvfb xauth libgl1-mesa-dri libxtst6
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
