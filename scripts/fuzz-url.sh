#!/usr/bin/env bash
# The URL reader's fuzzer for a bounded time: scripts/fuzz.sh url [seconds].
exec "$(dirname "$0")/fuzz.sh" url "${1:-60}"
