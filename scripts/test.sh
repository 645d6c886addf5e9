#!/usr/bin/env bash
# Installs what is missing, builds vorn with its tests and runs every test:
# the CTest suite, a bounded run of the URL reader's fuzzer, and the Debian
# package checks (lintian, desktop entry, metainfo, install and start).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVORN_BUILD_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure --timeout 900
scripts/fuzz-url.sh "${VORN_FUZZ_SECONDS:-60}"
scripts/check-package.sh build
