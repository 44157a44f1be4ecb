#!/usr/bin/env bash
# Memory and time of an answer holding a map of many keys, beside a list of the same entries.
#
# The scripted peer (build/bin/grpc-peer) on 127.0.0.1 answers `v1alpha2 get-hop-reports` with one
# message of COUNT entries, each an IPv4 address, the same address again, an AS number and an AS
# name (about 58 bytes an entry on the wire: a million make 56 to 58 MB, within the 64 MiB receive
# limit):
#
#   map   the hop information of the answer (hop_info), one key a hop: the address as the key and
#         a HopInfo of the address, the AS number and the AS name
#   list  the hop reports of the answer (hops_report), one report a hop, holding the four texts
#         as its target, source and public addresses and its source interface
#
# Each prints as one row of a clipped cell in a table, and as one JSON line with `-o json`. Prints,
# for each answer and form, the exit status, the peak memory (maximum resident set, from GNU time)
# and the wall time, the least of RUNS runs each. The output goes to /dev/null.
#
# Usage: bench/map_rows.sh [count] [runs]   (not part of the test suite; the default count is
# 1000000)
# PROGRAM=<path> measures another build of vantle-sentrel (an earlier one, to compare) instead.
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME with a '.' before the microseconds
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
count=${1:-1000000}
runs=${2:-3}
name=map_rows.sh
BUILD_TARGET="vantle-sentrel grpc-peer" "$root/scripts/setup.sh"
# shellcheck source=bench/peer.sh
. "$root/bench/peer.sh"
peer_setup

python3 - "$work" "$count" << 'EOF'
import sys
work, count = sys.argv[1], int(sys.argv[2])

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)

def text(number, payload):  # a length-delimited field
    return varint(number << 3 | 2) + varint(len(payload)) + payload

answers = {"map": bytearray(), "list": bytearray()}
for i in range(count):
    address = b"10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
    asn, as_name = b"AS%05d" % (i % 65536), b"Example Networks"
    # GetHopReportsResponse: hop_info (2) entries of a key (1) and a HopInfo (2) of hop_ip (1),
    # hop_asn (2) and hop_as_name (3); hops_report (1) of HopsReports holding target_ip_address
    # (3), source_ip_address (8), source_interface_name (9) and public_ip_address (10).
    info = text(1, address) + text(2, asn) + text(3, as_name)
    answers["map"] += text(2, text(1, address) + text(2, info))
    answers["list"] += text(1, text(3, address) + text(8, address) + text(9, asn) +
                            text(10, as_name))
for answer, message in answers.items():
    with open(f"{work}/{answer}", "wb") as f:
        f.write(message)
EOF

echo "program: $program"
echo "answers: $count entries in one message, map $(stat -c %s "$work/map") bytes," \
  "list $(stat -c %s "$work/list") bytes, best of $runs runs"
for answer in map list; do
  printf 'call /ovex.sentrel.v1alpha2.HopReportService/GetHopReports\nrawfile %s\n' \
    "$work/$answer" > "$work/scenario"
  start_peer '{"project": "a", "region": "r"}'
  for form in table json; do
    args=(get-hop-reports --probe-name p)
    if [ "$form" = json ]; then args+=(-o json); fi
    best_rss= best_us= status= error=
    for ((i = 0; i < runs; i++)); do
      status=0
      start=$EPOCHREALTIME
      "$gnu_time" -f %M -o "$work/rss" "$program" v1alpha2 "${args[@]}" > /dev/null \
        2> "$work/err" || status=$?
      end=$EPOCHREALTIME
      us=$((${end/./} - ${start/./}))
      rss=$(tail -1 "$work/rss")
      if [ -z "$best_rss" ] || ((rss < best_rss)); then best_rss=$rss; fi
      if [ -z "$best_us" ] || ((us < best_us)); then best_us=$us; fi
      error=$(grep -v '^WARNING: \|^$' "$work/err" | head -1 || true)
    done
    printf '  %-4s %-5s status %d, peak RSS %7.1f MiB, %6.2f s  %s\n' "$answer" "$form" "$status" \
      "$(awk -v k="$best_rss" 'BEGIN {print k / 1024}')" \
      "$(awk -v u="$best_us" 'BEGIN {print u / 1e6}')" "${error:-}"
  done
  stop_peer
done
