#!/usr/bin/env bash
# Starts vorn on a headless Weston and checks, in the Wayland protocol log,
# that it maps a toplevel whose app_id is the application identifier (the
# desktop entry's name), which is how docks find its icon:
#   wayland_app_id.sh VORN APP_ID
set -euo pipefail
vorn=$1 app_id=$2
work=$(mktemp -d)
cleanup() {
  [ -n "${vorn_pid:-}" ] && kill "$vorn_pid" 2>/dev/null && wait "$vorn_pid" 2>/dev/null || true
  [ -n "${weston_pid:-}" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/runtime" "$work/home"
export XDG_RUNTIME_DIR=$work/runtime
weston --backend=headless-backend.so --socket=vorn-wayland --idle-time=0 >"$work/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/vorn-wayland" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/vorn-wayland" ] || { echo "weston did not start"; cat "$work/weston.log"; exit 1; }

env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" WAYLAND_DISPLAY=vorn-wayland GDK_BACKEND=wayland \
  WAYLAND_DEBUG=client "$vorn" 2>"$work/vorn.log" &
vorn_pid=$!
expected="xdg_toplevel@[0-9]*\.set_app_id(\"${app_id//./\\.}\")"
for _ in $(seq 1 600); do
  # Mapped: the app_id is set, then the first configure is acknowledged.
  if grep -q "$expected" "$work/vorn.log" && grep -q 'xdg_surface@[0-9]*\.ack_configure' "$work/vorn.log"; then
    grep -m1 "$expected" "$work/vorn.log"
    echo "vorn mapped its toplevel with app_id $app_id"
    exit 0
  fi
  kill -0 "$vorn_pid" 2>/dev/null || break
  sleep 0.1
done
echo "no toplevel with app_id $app_id was mapped"
grep -E 'set_app_id|xdg_toplevel|Gdk|Gtk|error' "$work/vorn.log" | head -20
exit 1
