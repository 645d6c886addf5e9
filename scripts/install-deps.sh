#!/usr/bin/env bash
# Installs what building, running and testing vorn needs on Debian 12.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libasio-dev libcurl4-openssl-dev libzip-dev libssl-dev
  nlohmann-json3-dev libbrotli-dev libicu-dev
  ca-certificates openssl iproute2 util-linux
  # the web process's sandbox
  bubblewrap xdg-dbus-proxy
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev xvfb xauth libxtst-dev ffmpeg python3 dbus weston libatspi2.0-dev at-spi2-core
  bindfs strace fuse3 libfuse3-dev btrfs-progs
  # the desktop's proxy as the tests set it: GLib's gnome proxy module and its settings' schemas
  glib-networking gsettings-desktop-schemas
  # fuzzers: clang 16 or later compiles libstdc++ 12's <expected>; llvm's symbolizer names their frames
  clang-19 libclang-rt-19-dev llvm
  # packaging checks
  dpkg-dev file lintian desktop-file-utils appstream x11-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
