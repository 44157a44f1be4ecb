#!/usr/bin/env bash
# Builds everything (installing what the build needs) and runs every test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# What the tests run the program under besides: allocators that users preload, a memory
# profiler, a tracer that holds the program's opens of a file back, and the tools that make a file
# system of its own in an image file.
"$root/scripts/setup.sh" libjemalloc2 libtcmalloc-minimal4 heaptrack strace e2fsprogs
jobs=$(nproc 2>/dev/null || echo 4)
cd "$root/build"
exec ctest --output-on-failure --parallel "$jobs"
