#!/usr/bin/env bash
# Prints the bridge's round trip seen by the page (median, p99 of 1,000
# sequential calls) for this build's vorn and, when given, another vorn
# program (for instance one built from the commit before a change); the two
# alternate within one run.
#   bench/shell/bridge_run.sh [BUILD_DIR] [OTHER_VORN] [ROUNDS]
# Needs root (the sandbox serves the service's host name on loopback) and a
# build with tests enabled.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
other=${2:-}
rounds=${3:-3}
cmake --build "$build" --target shell_bridge_bench vorn >/dev/null
host=$(sed -n 's/^VORN_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")
"$root/tests/support/make-test-ca.sh" "$build/test-certs" "$host" "www.$host"
programs=("this=$build/vorn")
[ -n "$other" ] && programs=("other=$(realpath "$other")" "${programs[@]}")
exec "$root/tests/support/sandbox.sh" "$build/test-certs" "$host www.$host" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bench/shell/shell_bridge_bench" "$rounds" "${programs[@]}"
