#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test Quarnel.
# Idempotent and non-interactive: only missing packages are installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build lld pkg-config git ca-certificates
  clang-16 libclang-rt-16-dev clang-format
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libfmt-dev nlohmann-json3-dev libsodium-dev libbrotli-dev brotli zlib1g-dev libarchive-dev libelf-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: TLS for GIO/libsoup, desktop integration, the tray indicator
  # (loaded at run time; the client runs without it)
  glib-networking xdg-utils desktop-file-utils shared-mime-info libayatana-appindicator3-1
  # run time: WebRTC for the relay (webrtcbin, its ICE agent, DTLS and SCTP)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # headless test session: the virtual display, its window manager and the
  # xprop that sees the manager has started; XTest for the tests' clicks
  xvfb xauth openbox x11-utils dbus dbus-x11 at-spi2-core libxtst-dev
  # the other player of the relay tests, and their private network namespaces
  chromium iproute2 util-linux
  # update tests and releases: signatures, test certificates, the version a
  # release reads from the program it packs (objcopy)
  minisign openssl binutils
)
# Node for the browser driver: the machine's own when it has one, else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser tests, from the lock file; nothing is
# fetched once it is there, and no browser is ever downloaded (the tests use
# /usr/bin/chromium).
browser_dir="$(dirname "$0")/../tests/browser"
if [ ! -d "$browser_dir/node_modules/playwright-core" ]; then
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
fi
