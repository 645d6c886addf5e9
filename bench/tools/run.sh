#!/usr/bin/env bash
# Runs the tools benchmarks and prints their figures:
#   bench/tools/run.sh [BUILD_DIR] [ROUNDS]
# The installation bench serves its files from a loopback HTTPS server under
# the name tools.test, so it runs in the test sandbox (needs root), with a
# throwaway CA of its own. Its files (about 115 MB) are made once and kept in
# BUILD_DIR/bench-data/tools. The last part builds vorn once more, in
# BUILD_DIR-bench-vorn, with a tool set that pins those files.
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
[ -s "$data/tools.json" ] || "$bin/bench_tools_install" prepare "$data"
"$root/tests/support/sandbox.sh" "$certs" tools.test "$bin/bench_tools_install" run "$data" "$rounds"

echo "== the real program, from exec to .pins, against the curl pipeline"
# A second build of vorn whose built-in tool set pins the bench files at
# https://tools.test/. It sits beside BUILD_DIR, so that ccache finds the
# objects of BUILD_DIR for every file the tool set doesn't change.
vorn_build="${build}-bench-vorn"
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1 \
  cmake -S "$root" -B "$vorn_build" -G Ninja -DVORN_BUILD_TESTS=OFF -DVORN_TOOLS_FILE="$data/tools.json" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1 cmake --build "$vorn_build" >/dev/null
app_id=$(sed -n 's/^inline constexpr std::string_view app_id = "\(.*\)";/\1/p' "$vorn_build/generated/build_config.hpp")
"$root/tests/support/sandbox.sh" "$certs" tools.test xvfb-run -a \
  "$bin/bench_tools_install" exec "$data" "$vorn_build/vorn" "$app_id" "$rounds"
