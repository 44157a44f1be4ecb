#!/usr/bin/env bash
# Start-up costs that grow with the schemas: runs bench/registry_bench many times and prints the
# median time to register every schema and the median total of the first name parse of each
# resource type. A run that fails is said with what it printed, and ends the script with its status.
# Usage: bench/registry.sh [runs]   (not part of the test suite)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_TARGET=registry_bench "$root/scripts/setup.sh"
runs=${1:-100}
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for ((i = 0; i < runs; i++)); do
  status=0
  "$root/build/bin/registry_bench" >> "$out" 2> "$err" || status=$?
  if ((status != 0)); then
    echo "registry_bench failed in run $((i + 1)) of $runs with status $status:" >&2
    cat "$err" >&2
    exit "$status"
  fi
done
median() { grep "^$1 " "$out" | awk '{print $2}' | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "runs: $runs"
echo "registration: $(median registration_us) us (median)"
echo "resource registry built on first use: $(median index_us) us (median)"
echo "first name parse of every resource type ($(median resource_types) types): $(median first_parse_us) us (median)"
