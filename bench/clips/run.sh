#!/usr/bin/env bash
# Prints the clip commands' figures: bench/clips/run.sh [BUILD_DIR]
# Runs inside the test sandbox (needs root), where loopback HTTPS servers
# answer for the upload host and the YouTube web host.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target clips_bench >/dev/null
bench="$build/bench/clips/clips_bench"
certs=$(mktemp -d)
trap 'rm -rf "$certs"' EXIT
hosts=$(sed -n 's/^VORN_UPLOAD_HOST:STRING=//p;s/^VORN_YOUTUBE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt" | tr '\n' ' ')
"$root/tests/support/make-test-ca.sh" "$certs" $hosts
sandbox() { "$root/tests/support/sandbox.sh" "$certs" "$hosts" "$@"; }
sandbox "$bench" upload 1024 5
sandbox "$bench" pages 20 1000 5
