#!/usr/bin/env bash
# Start-up cost of vantle-sentrel. Runs in turn `vantle-sentrel --help`, a minimal C++ program
# linked dynamically with the libraries of a gRPC command-line client (gRPC, protobuf, RE2,
# OpenSSL, libcurl: the floor of such a client) and an empty C program (the floor of any process),
# then prints the median time of each and the program's ratio to both floors.
# Usage: bench/startup.sh [runs]   (not part of the test suite)
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME with a '.' before the microseconds
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_TARGET="vantle-sentrel startup_dynamic_client startup_empty" "$root/scripts/setup.sh"
runs=${1:-200}
bin="$root/build/bin"

# Microseconds from start to exit of one run. The clock is read by the shell itself, so that
# starting a clock program is not timed along with the program under test.
time_one() {
  local start end
  start=$EPOCHREALTIME
  "$@" > /dev/null 2>&1 || true
  end=$EPOCHREALTIME
  echo $((${end/./} - ${start/./}))
}

program=(); client=(); empty=()
# One run of each first, so that every run counted finds the files in the page cache.
time_one "$bin/vantle-sentrel" --help > /dev/null
time_one "$bin/startup_dynamic_client" > /dev/null
time_one "$bin/startup_empty" > /dev/null
for ((i = 0; i < runs; i++)); do
  program+=("$(time_one "$bin/vantle-sentrel" --help)")
  client+=("$(time_one "$bin/startup_dynamic_client")")
  empty+=("$(time_one "$bin/startup_empty")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
p=$(median "${program[@]}")
c=$(median "${client[@]}")
e=$(median "${empty[@]}")
awk -v p="$p" -v c="$c" -v e="$e" -v n="$runs" 'BEGIN {
  printf "runs: %d\n", n
  printf "vantle-sentrel --help: %d us (median)\n", p
  printf "minimal gRPC client, linked dynamically: %d us (median)\n", c
  printf "empty C program: %d us (median)\n", e
  printf "ratio to the minimal dynamically linked client: %.2f\n", p / c
  printf "ratio to the empty program: %.2f\n", p / e
}'
