#!/usr/bin/env bash
# Prints vorn's start-up time against WebKitGTK's MiniBrowser (medians),
# and against another start-up probe when given one (for instance
# BUILD_BEFORE/bench/shell/shell_startup_probe from the commit before a change).
#   bench/shell/run.sh [BUILD_DIR] [RUNS] [OTHER_PROBE]
# Needs root (the sandbox serves the service's host name on loopback) and a
# build with tests enabled.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-9}
other=${3:+$(realpath "$3")}
cmake --build "$build" --target shell_startup_bench shell_startup_probe >/dev/null
host=$(sed -n 's/^VORN_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")
"$root/tests/support/make-test-ca.sh" "$build/test-certs" "$host" "www.$host"
exec "$root/tests/support/sandbox.sh" "$build/test-certs" "$host www.$host" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bench/shell/shell_startup_bench" "$runs" ${other:+"$other"}
