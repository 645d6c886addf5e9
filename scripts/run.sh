#!/usr/bin/env bash
# Installs what is missing, builds vorn and starts it. Arguments go on to
# CMake, e.g. scripts/run.sh -DVORN_SERVICE_HOST=myservice.com
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVORN_BUILD_TESTS=OFF "$@"
cmake --build build
exec build/vorn
