#!/usr/bin/env bash
# Peak memory of the capture commands answered with more than the 64 MiB receive limit, and of a
# stream of messages each within it that is read slowly.
#
# `v1alpha2 get-pcap` and `v1alpha2 get-pcap-file-from-agent` against the scripted peer
# (build/bin/grpc-peer) on 127.0.0.1, each answered with one message whose capture is SIZE bytes of
# zeros: once gzip-compressed (a few hundred kilobytes on the wire for 256 MiB inflated) and once
# uncompressed. Prints, for each command and form, the exit status, the first line of the error
# and the peak memory of the program (maximum resident set, from GNU time), the least of RUNS runs.
# Then `get-pcap-file-from-agent` answered with 10 chunks of 20 MiB, its capture written to the
# standard output and read 64 KiB a millisecond: how many of 3 x RUNS runs failed, the first error
# and the largest peak memory of them.
#
# Usage: bench/answer_memory.sh [size-in-bytes] [runs]   (not part of the test suite; the default
# size is 256 MiB, and the peer holds a few copies of the answer while it sends it; 67108859 is the
# largest capture whose message the receive limit lets through, for comparison)
# PROGRAM=<path> measures another build of vantle-sentrel (an earlier one, to compare) instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${1:-268435456}
runs=${2:-3}
name=answer_memory.sh
BUILD_TARGET="vantle-sentrel grpc-peer" "$root/scripts/setup.sh"
# shellcheck source=bench/peer.sh
. "$root/bench/peer.sh"
peer_setup

# Starts a peer answering `method` with the capture, compressed by `compression` unless "none".
start_capture_peer() {
  local method=$1 compression=$2
  {
    echo "call /ovex.sentrel.v1alpha2.PcapService/$method"
    if [ "$compression" != none ]; then echo "compress $compression"; fi
    # Field 1 of GetPcapResponse: pcap_bytes.
    echo "fill 1 $size"
  } > "$work/scenario"
  start_peer '{"project": "a", "region": "r"}'
}

echo "program: $program"
echo "answer: $size bytes of capture in one message, best of $runs runs"
for command in get-pcap get-pcap-file-from-agent; do
  method=GetPcap probe=(--probe-name x)
  if [ "$command" = get-pcap-file-from-agent ]; then method=GetPcapFileFromAgent probe=(--probe x); fi
  for compression in gzip none; do
    start_capture_peer "$method" "$compression"
    best= status= error=
    for ((i = 0; i < runs; i++)); do
      rm -f "$work/rss" "$work/capture"
      status=0
      "$gnu_time" -f %M -o "$work/rss" "$program" v1alpha2 "$command" "${probe[@]}" \
        -c "$work/capture" 2> "$work/err" || status=$?
      rss=$(tail -1 "$work/rss")
      if [ -z "$best" ] || ((rss < best)); then best=$rss; fi
      error=$(head -1 "$work/err")
    done
    stop_peer
    printf '  %-25s %-5s status %d, peak RSS %7.1f MiB  %s\n' "$command" "$compression" \
      "$status" "$(awk -v k="$best" 'BEGIN {print k / 1024}')" "${error:-(no error)}"
  done
done

# The stream: the server is far ahead of a reader that takes about 60 MB/s.
{
  echo "call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent"
  for ((i = 0; i < 10; i++)); do echo "fill 1 20971520"; done
} > "$work/scenario"
start_peer '{"project": "a", "region": "r"}'
failed=0 worst=0 error=
for ((i = 0; i < 3 * runs; i++)); do
  status=0
  "$gnu_time" -f %M -o "$work/rss" "$program" v1alpha2 get-pcap-file-from-agent --probe x \
    -c /dev/stdout 2> "$work/err" |
    perl -e 'while (sysread(STDIN, $b, 65536)) { select(undef, undef, undef, 0.001) }' ||
    status=$?
  rss=$(tail -1 "$work/rss")
  if ((rss > worst)); then worst=$rss; fi
  if ((status != 0)); then
    failed=$((failed + 1))
    if [ -z "$error" ]; then error=$(head -1 "$work/err"); fi
  fi
done
stop_peer
printf '  %-25s %-5s %d of %d runs failed, peak RSS %7.1f MiB at most  %s\n' \
  get-pcap-file-from-agent 10x20M "$failed" $((3 * runs)) \
  "$(awk -v k="$worst" 'BEGIN {print k / 1024}')" "${error:-(no error)}"
