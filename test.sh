#!/usr/bin/env bash
# Builds everything (installing what the build needs) and runs every test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 4)
cd "$root/build"
exec ctest --output-on-failure --parallel "$jobs"
