#!/usr/bin/env bash
# Builds everything (installing what the build needs) and runs every test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# What the tests run the program under besides: allocators that users preload, a memory
# profiler, and a tracer that holds the program's opens of a file back.
"$root/scripts/setup.sh" libjemalloc2 libtcmalloc-minimal4 heaptrack strace
jobs=$(nproc 2>/dev/null || echo 4)
cd "$root/build"
exec ctest --output-on-failure --parallel "$jobs"
