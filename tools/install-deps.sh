#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test Quarnel.
# Idempotent and non-interactive: only missing packages are installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git ca-certificates
  clang-16 libclang-rt-16-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libfmt-dev nlohmann-json3-dev libsodium-dev libbrotli-dev brotli zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: TLS for GIO/libsoup, desktop integration
  glib-networking xdg-utils desktop-file-utils shared-mime-info
  # headless test session
  xvfb xauth dbus dbus-x11 at-spi2-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
