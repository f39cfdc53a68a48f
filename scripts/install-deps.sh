#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libzmq3-dev cppzmq-dev nlohmann-json3-dev libspdlog-dev libserialport-dev
  libopenh264-dev libyuv-dev libturbojpeg0-dev libjpeg62-turbo-dev libboost-dev
  libayatana-appindicator3-dev xdg-utils liblcms2-dev libfreetype-dev fonts-dejavu-core
  libgtest-dev libgmock-dev
)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(ninja-build clang libclang-rt-14-dev python3 curl xvfb dbus chromium ffmpeg)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
