#!/usr/bin/env bash
# Memory and time of tables of many small rows.
#
# The scripted peer (build/bin/grpc-peer) on 127.0.0.1 answers `v1alpha2 list probes` and
# `v1alpha2 list-my probes` with one message of COUNT minimal probes, each holding a display name
# of 10 bytes alone (14 bytes a probe on the wire: 4.5 million make an answer of 60 MiB, within
# the 64 MiB receive limit). Prints, for the table of one row a probe, for the one clipped cell
# that `list-my probes` and `--raw-response` make of them, and for `-o json` beside them (the
# cost of the decoded answer itself), the exit status, the peak memory (maximum resident set, from
# GNU time) and the wall time, the least of RUNS runs each; and for the table, both per million
# rows. The output goes to /dev/null.
#
# Usage: bench/table_rows.sh [count] [runs]   (not part of the test suite; the default count is
# 1000000)
# PROGRAM=<path> measures another build of vantle-sentrel (an earlier one, to compare) instead.
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME with a '.' before the microseconds
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
count=${1:-1000000}
runs=${2:-3}
name=table_rows.sh
BUILD_TARGET="vantle-sentrel grpc-peer" "$root/scripts/setup.sh"
# shellcheck source=bench/peer.sh
. "$root/bench/peer.sh"
peer_setup

# The answer: a ListProbesResponse is its probes one after another, each field 1 (probes) of 12
# bytes holding field 5 (display_name) of 10; doubled until there are enough, then cut to COUNT.
printf '\x0a\x0c\x2a\x0ap000000000' > "$work/answer"
for ((have = 1; have < count; have *= 2)); do
  cat "$work/answer" "$work/answer" > "$work/twice"
  mv "$work/twice" "$work/answer"
done
truncate -s $((count * 14)) "$work/answer"

echo "program: $program"
echo "answer: $count probes, $(stat -c %s "$work/answer") bytes in one message, best of $runs runs"
for form in table list-my raw json; do
  method=ListProbes args=(list probes)
  case $form in
    list-my) method=ListMyProbes args=(list-my probes) ;;
    raw) args+=(--raw-response) ;;
    json) args+=(-o json) ;;
  esac
  printf 'call /ovex.sentrel.v1alpha2.ProbeService/%s\nrawfile %s\n' "$method" "$work/answer" \
    > "$work/scenario"
  start_peer '{"project": "a", "region": "r"}'
  best_rss= best_us= status= error=
  for ((i = 0; i < runs; i++)); do
    status=0
    start=$EPOCHREALTIME
    "$gnu_time" -f %M -o "$work/rss" "$program" v1alpha2 "${args[@]}" > /dev/null 2> "$work/err" ||
      status=$?
    end=$EPOCHREALTIME
    us=$((${end/./} - ${start/./}))
    rss=$(tail -1 "$work/rss")
    if [ -z "$best_rss" ] || ((rss < best_rss)); then best_rss=$rss; fi
    if [ -z "$best_us" ] || ((us < best_us)); then best_us=$us; fi
    error=$(head -1 "$work/err")
  done
  stop_peer
  printf '  %-8s status %d, peak RSS %7.1f MiB, %6.2f s' "$form" "$status" \
    "$(awk -v k="$best_rss" 'BEGIN {print k / 1024}')" "$(awk -v u="$best_us" 'BEGIN {print u / 1e6}')"
  if [ "$form" = table ]; then
    awk -v k="$best_rss" -v u="$best_us" -v n="$count" \
      'BEGIN {printf ";  per million rows %.1f MiB, %.2f s", k / 1024 / (n / 1e6), u / 1e6 / (n / 1e6)}'
  fi
  echo "  ${error:-}"
done
