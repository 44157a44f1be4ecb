#!/usr/bin/env bash
# Builds vantle-sentrel (installing what the build needs) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_TARGET=vantle-sentrel "$root/scripts/setup.sh"
exec "$root/build/bin/vantle-sentrel" "$@"
