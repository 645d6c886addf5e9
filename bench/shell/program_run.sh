#!/usr/bin/env bash
# Prints the real program's start-up (exec until its page's load event,
# GtkApplication and session-bus registration included), and its ending
# (SIGTERM until its exit), for this build's
# vorn and, when given, another vorn program (for instance one built from
# the commit before a change), alternating within one run.
#   bench/shell/program_run.sh [BUILD_DIR] [OTHER_VORN] [RUNS]
# Needs root (the sandbox serves the service's host name on loopback) and a
# build with tests enabled.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
other=${2:-}
runs=${3:-9}
cmake --build "$build" --target shell_program_startup_bench vorn >/dev/null
host=$(sed -n 's/^VORN_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")
"$root/tests/support/make-test-ca.sh" "$build/test-certs" "$host" "www.$host"
programs=("this=$build/vorn")
[ -n "$other" ] && programs+=("other=$(realpath "$other")")
# -noreset: the X server stays up between one program's exit and the next
# one's start.
exec "$root/tests/support/sandbox.sh" "$build/test-certs" "$host www.$host" \
  xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  dbus-run-session -- "$build/bench/shell/shell_program_startup_bench" "$runs" "${programs[@]}"
