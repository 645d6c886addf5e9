#!/usr/bin/env bash
# Builds the URL reader's libFuzzer target with clang (ASan + UBSan) and runs
# it for a bounded time, seeded with the web-platform-tests URL inputs.
# Usage: scripts/fuzz-url.sh [seconds]   (default 60)
# VORN_FUZZ_BUILD_DIR picks the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${VORN_FUZZ_BUILD_DIR:-build-fuzz}"

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_BUILD_FUZZERS=ON -DVORN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target url_fuzzer url_fuzz_corpus

# New inputs go to a scratch corpus; the seeds stay as extracted.
work="$build/fuzz/url-work"
mkdir -p "$work"
# libFuzzer's progress goes to a log; the final statistics (executions,
# coverage) are printed, and the whole log when it found something.
log="$build/fuzz/url-fuzz.log"
if ! "$build/fuzz/url_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/fuzz/" "$work" "$build/fuzz/url-corpus" > "$log" 2>&1; then
  tail -n 60 "$log"
  echo "url fuzzer: FAILED (artifacts in $build/fuzz/)"
  exit 1
fi
grep -E '^(stat::|Done )' "$log" || true
echo "url fuzzer: no crash, no round-trip failure in ${seconds} s"
