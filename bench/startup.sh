#!/usr/bin/env bash
# Start-up cost of vantle-sentrel: runs `vantle-sentrel --help` and a program that links the same
# libraries but does nothing, alternately, and prints the median time of each and their ratio.
# Usage: bench/startup.sh [runs]   (not part of the test suite)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
runs=${1:-200}
bin="$root/build/bin"

time_one() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

program=()
baseline=()
for ((i = 0; i < runs; i++)); do
  program+=("$(time_one "$bin/vantle-sentrel" --help)")
  baseline+=("$(time_one "$bin/startup_baseline")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
p=$(median "${program[@]}")
b=$(median "${baseline[@]}")
awk -v p="$p" -v b="$b" -v n="$runs" 'BEGIN {
  printf "runs: %d\nvantle-sentrel --help: %d us (median)\nbaseline: %d us (median)\nratio: %.2f\n", n, p, b, p / b
}'
