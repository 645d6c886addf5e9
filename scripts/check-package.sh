#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it: lintian,
# desktop-file-validate and appstreamcli on what it holds, then installs it
# with dpkg (needs root), starts the installed vorn under Xvfb, looks for its
# window by the desktop entry's window class, starts it on a stand-in for the
# service whose page calls a command (the installed bridge extension in a
# sandboxed web process that can't see the person's home and can write none
# of vorn's directories), starts it on a
# headless Weston and checks its toplevel's app_id, and removes the package
# again.
#   scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
app_id=$(sed -n 's/^inline constexpr std::string_view app_id = "\(.*\)";/\1/p' "$build/generated/build_config.hpp")
service_host=$(sed -n 's/^inline constexpr std::string_view service_host = "\(.*\)";/\1/p' "$build/generated/build_config.hpp")

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vorn-desktop_*_amd64.deb)
echo "package: $deb"

work=$(mktemp -d)
cleanup() {
  [ -n "${vorn_pid:-}" ] && kill "$vorn_pid" 2>/dev/null || true
  dpkg -s vorn-desktop >/dev/null 2>&1 && dpkg -r vorn-desktop >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$work/root"

echo "== lintian"
lintian --fail-on error --suppress-tags-from-file packaging/lintian-suppressions "$deb" || { echo "lintian reported errors"; exit 1; }
echo "== desktop-file-validate"
desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop"
echo "== appstreamcli validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$app_id.metainfo.xml"

[ "$(id -u)" -eq 0 ] || { echo "installing needs root; skipped"; exit 0; }
echo "== install and start"
dpkg -i "$deb" >/dev/null
wm_class=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$app_id.desktop")
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
# The engine binds only what exists: the directories a person's home has.
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$HOME/.config"
extension=$(dpkg -L vorn-desktop | grep '/web-extensions/.*\.so$')
# The engine loads every module in the extension's directory: it holds vorn's alone.
[ "$(ls -A "$(dirname "$extension")")" = "$(basename "$extension")" ] ||
  { echo "the extension's directory holds more than $extension"; exit 1; }
xvfb-run -a bash -c '
  vorn & pid=$!
  for _ in $(seq 1 100); do
    if xwininfo -root -tree | grep -F "(\"'"$wm_class"'\" \"'"$wm_class"'\")" >/dev/null; then
      echo "found the window of class '"$wm_class"'"; kill $pid; wait $pid 2>/dev/null; exit 0
    fi
    sleep 0.2
  done
  xwininfo -root -tree | head -20; kill $pid; exit 1'
echo "== the page's command, through the installed bridge, in the sandbox"
tests/support/make-test-ca.sh "$work/certs" "$service_host" >/dev/null
tests/support/sandbox.sh "$work/certs" "$service_host" \
  xvfb-run -a scripts/check-package-sandbox.sh "$service_host" "$extension" "$work"
echo "== Wayland: the toplevel's app_id"
tests/shell/wayland_app_id.sh "$(command -v vorn)" "$app_id"
echo "== remove"
dpkg -r vorn-desktop >/dev/null
echo "package check passed"
