#!/usr/bin/env bash
# Streams and paged lists from a server far away: vantle-sentrel beside bench/loopback_minimal_client
# making the same calls with gRPC's default channel settings, against the scripted peer
# (build/bin/grpc-peer) behind build/bin/delay-proxy, which holds each direction for half of a
# round trip of 0, 10, 40 and 100 ms.
#
# 1. `v1alpha2 get-pcap-file-from-agent --probe x -c /dev/null` answered with 32 MiB of capture in
#    512 chunks of 64 KiB, and with 256 MiB in 256 chunks of 1 MiB (the client writes the bytes
#    to /dev/null too).
# 2. `v1alpha2 list probes -o json` over PAGES pages of 1000 probes of a name and a display name
#    each (some 70 KB a page, more than HTTP/2's first window of 64 KiB), printed to /dev/null;
#    each run gets a peer of its own, since a peer's pages go on from call to call.
#
# Prints, for each case and round trip, the median wall time of RUNS runs of each (alternating,
# after one run of each that is not counted and checks what it writes) and their ratio.
#
# Usage: bench/far_server.sh [runs] [pages]   (not part of the test suite; 3 runs and 100 pages,
# 100 000 probes, by default: the list takes at least a round trip a page, 10 s a run at 100 ms)
# PROGRAM=<path> measures another build of vantle-sentrel (an earlier one, to compare) instead.
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME with a '.' before the microseconds
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
pages=${2:-100}
name=far_server.sh
BUILD_TARGET="vantle-sentrel grpc-peer delay-proxy loopback_minimal_client" "$root/scripts/setup.sh"
# shellcheck source=bench/peer.sh
. "$root/bench/peer.sh"
peer_setup
proxy=
stop_proxy() {
  if [ -n "$proxy" ]; then
    kill "$proxy" 2> /dev/null || true
    wait "$proxy" 2> /dev/null || true
  fi
  proxy=
}
trap 'stop_proxy; stop_peer; rm -rf "$work"' EXIT

# Starts the relay to the running peer, `$1` ms of round trip away, and points the program's
# configuration at it; sets `address` for the client.
start_proxy() {
  local peer_port
  peer_port=$(< "$work/port")
  rm -f "$work/proxy.port"
  "$bin/delay-proxy" "$work/proxy.port" "$peer_port" "$1" &
  proxy=$!
  wait_for_port "$work/proxy.port" relay
  address="localhost:$(< "$work/proxy.port")"
  sed -i "s/localhost:$peer_port/$address/" "$work/config.json"
}

# One run of a command (`program` or `client`) of the case: appends its wall time in
# microseconds to $work/<who>.wall. With `check`, it fails unless the run writes `$expect` bytes.
run_one() {
  local who=$1 check=${2:-} start end status=0 out=/dev/null
  if [ -n "$check" ]; then out="$work/out"; fi
  if [ "$case" = list ]; then
    stop_proxy
    stop_peer
    start_peer '{"project": "a", "region": "r"}'
    start_proxy "$rtt"
  fi
  local -a argv
  if [ "$who" = program ]; then
    if [ "$case" = list ]; then
      argv=("$program" v1alpha2 list probes -o json)
    else
      argv=("$program" v1alpha2 get-pcap-file-from-agent --probe x -c "$out")
    fi
  elif [ "$case" = list ]; then
    argv=("$bin/loopback_minimal_client" list "$address")
  else
    argv=("$bin/loopback_minimal_client" pcap "$address" projects/a/regions/r/probes/x)
  fi
  start=$EPOCHREALTIME
  if [ "$case" = list ] || [ "$who" = client ]; then
    "${argv[@]}" > "$out" 2> "$work/err" || status=$?
  else
    "${argv[@]}" > /dev/null 2> "$work/err" || status=$?
  fi
  end=$EPOCHREALTIME
  if ((status != 0)); then
    echo "$name: ${argv[*]} failed ($status): $(head -1 "$work/err")" >&2
    exit 1
  fi
  if [ -n "$check" ]; then
    local got
    if [ "$case" = list ]; then got=$(wc -l < "$out"); else got=$(stat -c %s "$out"); fi
    if [ "$got" != "$expect" ]; then
      echo "$name: ${argv[*]} wrote $got ${unit}, not $expect" >&2
      exit 1
    fi
    rm -f "$out"
    return
  fi
  echo $((${end/./} - ${start/./})) >> "$work/$who.wall"
}

median() {
  sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# Writes the peer's scenario for the case.
scenario() {
  local i
  case $case in
    chunks64k | chunks1m)
      local size=65536 count=512
      if [ "$case" = chunks1m ]; then size=1048576 count=256; fi
      {
        echo "call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent"
        echo "unrecorded"
        for ((i = 0; i < count; i++)); do echo "fill 1 $size"; done
      } > "$work/scenario"
      expect=$((size * count)) unit=bytes
      ;;
    list)
      local probes=
      for ((i = 0; i < 1000; i++)); do
        probes+="${probes:+,}{\"name\": \"projects/a/regions/r/probes/p$((100000 + i))\","
        probes+=" \"displayName\": \"Probe $i in a page of a thousand\"}"
      done
      {
        if ((pages > 1)); then
          echo "call /ovex.sentrel.v1alpha2.ProbeService/ListProbes"
          echo "repeat $((pages - 1))"
          echo "unrecorded"
          echo "item {\"probes\": [$probes], \"nextPageToken\": \"r.e.O.{call}\"}"
        fi
        echo "call /ovex.sentrel.v1alpha2.ProbeService/ListProbes"
        echo "unrecorded"
        echo "item {\"probes\": [$probes]}"
      } > "$work/scenario"
      expect=$((pages * 1000)) unit=lines
      ;;
  esac
}

echo "program: $program"
echo "median wall time of $runs runs each, alternating (seconds)"
printf '  %-38s %6s %14s %14s %6s\n' case "rtt" vantle-sentrel "minimal client" ratio
for case in chunks64k chunks1m list; do
  case $case in
    chunks64k) title="capture, 512 x 64 KiB (32 MiB)" ;;
    chunks1m) title="capture, 256 x 1 MiB (256 MiB)" ;;
    list) title="list probes -o json, $pages x 1000" ;;
  esac
  scenario
  for rtt in 0 10 40 100; do
    start_peer '{"project": "a", "region": "r"}'
    start_proxy "$rtt"
    rm -f "$work"/*.wall
    run_one program check
    run_one client check
    for ((i = 0; i < runs; i++)); do
      run_one program
      run_one client
    done
    stop_proxy
    stop_peer
    p=$(median < "$work/program.wall")
    c=$(median < "$work/client.wall")
    awk -v t="$title" -v r="$rtt" -v p="$p" -v c="$c" \
      'BEGIN {printf "  %-38s %3d ms %12.3f s %12.3f s %6.2f\n", t, r, p / 1e6, c / 1e6, p / c}'
  done
done
