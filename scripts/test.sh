#!/usr/bin/env bash
# Installs what is missing, builds vorn with its tests and runs every test:
# the CTest suite, then the suite again under ASan + UBSan with leaks
# checked and its tests without a window under TSan (scripts/sanitize.sh),
# a bounded run of every fuzzer (scripts/fuzz.sh) and the Debian package
# checks (lintian, desktop entry, metainfo, install and start).
# VORN_SANITIZER_RUNS=0 leaves the sanitizer runs out (a quicker local run).
# VORN_TEST_JOBS: tests run side by side (default 2); VORN_FUZZ_SECONDS:
# each fuzzer's run (default 40, six fuzzers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVORN_BUILD_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure --timeout 900 -j "${VORN_TEST_JOBS:-2}"
if [ "${VORN_SANITIZER_RUNS:-1}" != 0 ]; then
  scripts/sanitize.sh address
  scripts/sanitize.sh thread
fi
scripts/fuzz.sh all "${VORN_FUZZ_SECONDS:-40}"
scripts/check-package.sh build
