#!/usr/bin/env bash
# Builds the programs the suite runs with sanitizers, in a build directory
# of their own, and runs the suite there:
#   scripts/sanitize.sh address   ASan + UBSan with leaks checked, every test (build-asan)
#   scripts/sanitize.sh thread    TSan, the tests without a window (build-tsan)
# Any report fails its test: UBSan stops the program (-fno-sanitize-recover),
# ASan and TSan end it with a failure status. Leaks of third-party library
# state are suppressed by sanitizers/lsan.supp (and TSan's reports inside
# uninstrumented libraries by sanitizers/tsan.supp); the project's own
# frames never are.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:?usage: scripts/sanitize.sh address|thread}"
supp="$PWD/sanitizers"
select=() targets=vorn_tests
case "$kind" in
  address)
    build=build-asan sanitize=address,undefined
    # Whole allocation stacks, so that a suppression matches only a leak that
    # a third-party library itself allocated.
    export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    build=build-tsan sanitize=thread
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0"
    # Window tests run the engine, whose libraries aren't built with TSan.
    select=(-LE window) targets=vorn_tests_without_window
    ;;
  *) echo "unknown sanitizer run: $kind (address or thread)" >&2; exit 2 ;;
esac

cmake -S . -B "$build" -G Ninja -DVORN_BUILD_TESTS=ON -DVORN_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" --target "$targets"
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "${VORN_TEST_JOBS:-2}" "${select[@]}"
