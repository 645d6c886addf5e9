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

# The real yt-dlp for the clip tests that hand downloads to it: Debian 12's
# own is too old for vorn's options, the pure-Python package of
# trixie-backports runs on Debian 12's python3. It is only extracted (never
# installed), from a package list of its own that leaves apt's sources as
# they are. The tests that need it skip without it, so a failure here only
# warns.
real_ytdlp=/opt/vorn-test/yt-dlp
if [ ! -e "$real_ytdlp/usr/bin/yt-dlp" ]; then
  (
    set -e
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/lists/partial"
    # The archive this system already installs from, with the newer suite.
    archive=$(apt-get indextargets --format '$(REPO_URI) $(SUITE)' 'Created-By: Packages' |
              awk '$2 !~ /-(security|updates)$/ { print $1; exit }')
    [ -n "$archive" ]
    echo "deb $archive trixie-backports main" > "$work/sources.list"
    apt_options=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
                 -o Dir::State::Lists="$work/lists")
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get "${apt_options[@]}" update > /dev/null
    (cd "$work" && "${sudo_cmd[@]}" apt-get "${apt_options[@]}" download yt-dlp/trixie-backports > /dev/null)
    "${sudo_cmd[@]}" mkdir -p "$real_ytdlp"
    "${sudo_cmd[@]}" dpkg-deb -x "$work"/yt-dlp_*_all.deb "$real_ytdlp"
  ) || echo "warning: couldn't extract the real yt-dlp into $real_ytdlp; the tests that use it will skip" >&2
fi
