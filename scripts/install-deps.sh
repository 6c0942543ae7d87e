#!/usr/bin/env bash
# Installs everything the build, the client and the tests need on Debian 12.
# Idempotent: a second run only checks.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates python3 clang
  nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev googletest
  libbrotli-dev libcpp-httplib-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libglib2.0-bin gsettings-desktop-schemas dbus dbus-x11 dconf-gsettings-backend dconf-service
  glib-networking
  g++-mingw-w64-x86-64 wine wine64 icoutils
  xvfb xauth x11-utils xdotool imagemagick fonts-wqy-microhei fonts-noto-color-emoji
  chromium
  dpkg-dev file lintian desktop-file-utils appstream nsis
  libclang-rt-14-dev llvm clang-format
  libayatana-appindicator3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
