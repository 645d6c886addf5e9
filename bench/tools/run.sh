#!/usr/bin/env bash
# Runs the tools benchmarks and prints their figures:
#   bench/tools/run.sh [BUILD_DIR] [ROUNDS]
# The installation bench serves its files from a loopback HTTPS server under
# the name tools.test, so it runs in the test sandbox (needs root), with a
# throwaway CA of its own. Its files (about 115 MB) are made once and kept in
# BUILD_DIR/bench-data/tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
bin=$build/bench/tools
certs=$build/bench-data/tools-certs
data=$build/bench-data/tools

for program in bench_tools_current bench_tools_install; do
  [ -x "$bin/$program" ] || { echo "build $program first: cmake --build $build --target $program" >&2; exit 1; }
done

echo "== ensure_tools when the tools are current"
"$bin/bench_tools_current"

echo "== a full installation pass over loopback HTTPS"
"$root/tests/support/make-test-ca.sh" "$certs" tools.test
[ -s "$data/digests" ] || "$bin/bench_tools_install" prepare "$data"
"$root/tests/support/sandbox.sh" "$certs" tools.test "$bin/bench_tools_install" run "$data" "$rounds"
