#!/usr/bin/env bash
# Installs what is missing, builds vorn with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVORN_BUILD_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure --timeout 900
