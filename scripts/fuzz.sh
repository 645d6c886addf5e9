#!/usr/bin/env bash
# Builds one libFuzzer target with clang (ASan + UBSan) and runs it for a
# bounded time, seeded with its corpus from the tests' own cases.
# Usage: scripts/fuzz.sh NAME [SECONDS]   (default 60)
#        scripts/fuzz.sh all [SECONDS]    (each fuzzer in turn, SECONDS each)
# NAME is one of: url url_pattern youtube_link page_call ytdlp_output zip_member.
# VORN_FUZZ_BUILD_DIR picks the build directory (default build-fuzz);
# VORN_FUZZ_RUNS bounds the executions instead (libFuzzer's -runs).
set -euo pipefail
cd "$(dirname "$0")/.."
all=(url url_pattern youtube_link page_call ytdlp_output zip_member)
name="${1:?usage: scripts/fuzz.sh NAME|all [SECONDS]}"
seconds="${2:-60}"
build="${VORN_FUZZ_BUILD_DIR:-build-fuzz}"
clang=clang-19
command -v clang++-19 >/dev/null || clang=clang

if [ "$name" = all ]; then
  names=("${all[@]}")
else
  [[ " ${all[*]} " == *" $name "* ]] || { echo "unknown fuzzer: $name (one of: ${all[*]})" >&2; exit 2; }
  names=("$name")
fi

# Reports name functions and lines.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1"

targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzzer" "${n}_fuzzer_corpus"); done
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="${clang/clang/clang++}" \
  -DVORN_BUILD_FUZZERS=ON -DVORN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}"

for n in "${names[@]}"; do
  fuzzer="$build/fuzz/${n}_fuzzer"
  # New inputs go to a scratch corpus; the seeds stay as made.
  work="$build/fuzz/${n}_fuzzer-work"
  mkdir -p "$work"
  # libFuzzer's progress goes to a log; the final statistics (executions,
  # coverage) are printed, and the end of the log when it found something.
  log="$build/fuzz/${n}_fuzzer.log"
  limit=(-max_total_time="$seconds")
  [ -n "${VORN_FUZZ_RUNS:-}" ] && limit+=(-runs="$VORN_FUZZ_RUNS")
  if ! "$fuzzer" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/${n}-" "$work" "$build/fuzz/${n}_fuzzer-corpus" > "$log" 2>&1; then
    tail -n 60 "$log"
    echo "$n fuzzer: FAILED (artifacts in $build/fuzz/)"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" || true
  echo "$n fuzzer: no crash, no broken invariant in ${seconds} s"
done
