#!/usr/bin/env bash
# Loopback cost of vantle-sentrel's calls, against bench/loopback_server on 127.0.0.1.
#
# 1. `v1alpha2 get probe p1 --project a --region r -o json`, side by side with
#    bench/loopback_minimal_client making the same call through the generated ProbeService stub:
#    the same request, deadline and transport (plain text as the end-to-end tests use; with --tls,
#    TLS trusting what the program trusts, the system's store and the CA file, and the same
#    bearer token). Both are linked the same way, statically against gRPC, protobuf, abseil and
#    RE2 (see cmake/StaticLink.cmake), so that the comparison is of the work each does and not of
#    the dynamic loader. The runs alternate between the two, so that any drift of the machine
#    falls on both; a first run of each, not counted, checks what it prints and leaves the files
#    in the page cache. Prints mean, standard deviation, median and range of the wall time and of
#    the processor time of each, and the ratios.
# 2. `v1alpha2 list probes -o json` over 10 000 and 100 000 probes served in pages of 1000 (the
#    server's page; the command's --page-size bounds the total it prints, so it is not given),
#    with the minimal client paging the same way: bytes printed, wall time, throughput in MB/s of
#    output and peak memory (maximum resident set, from GNU time).
#
# Usage: bench/loopback.sh [--tls] [get-runs] [list-runs]   (not part of the test suite)
# PROGRAM=<path> measures another build of vantle-sentrel (an earlier one, to compare) instead.
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME with a '.' before the microseconds
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tls=0
if [ "${1:-}" = --tls ]; then
  tls=1
  shift
fi
get_runs=${1:-200}
list_runs=${2:-5}
BUILD_TARGET="vantle-sentrel loopback_server loopback_minimal_client" "$root/scripts/setup.sh"
bin="$root/build/bin"
gnu_time=/usr/bin/time
if ! "$gnu_time" -f %M true > /dev/null 2>&1; then
  echo "loopback.sh: needs GNU time at $gnu_time (Debian package time)" >&2
  exit 1
fi

work=$(mktemp -d)
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tls_args=()
if ((tls)); then
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
      -days 2 -extfile ext
  ) > /dev/null 2>&1
  tls_args=("$work/server.crt" "$work/server.key")
  # The program trusts the system's store and the CA file together, and so does the client.
  for bundle in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt \
    /etc/ssl/cert.pem; do
    if [ -r "$bundle" ]; then
      cat "$bundle" > "$work/roots.pem"
      break
    fi
  done
  cat "$work/ca.crt" >> "$work/roots.pem"
fi

# Starts a server of `total` probes; sets `port` and writes the program's configuration for it to
# $work/config.<total>.json.
start_server() {
  local total=$1 port_file="$work/port.$1" i
  "$bin/loopback_server" "$port_file" "$total" 1000 "${tls_args[@]}" &
  servers+=($!)
  for ((i = 0; i < 1000; i++)); do
    [ -s "$port_file" ] && break
    sleep 0.01
  done
  if [ ! -s "$port_file" ]; then
    echo "loopback.sh: the server did not start" >&2
    exit 1
  fi
  port=$(< "$port_file")
  local transport='"defaultTls": {"disable": true}'
  if ((tls)); then transport='"defaultTls": {"caCertFile": "'"$work/ca.crt"'"}'; fi
  cat > "$work/config.$total.json" << EOF
{"configVersion": "2",
 "environments": {"e": {$transport,
   "endpointConfigs": {"sentrel": {"endpoint": "localhost:$port"}}}},
 "contexts": {"c": {"selectedEnvName": "e"}},
 "activeContextName": "c"}
EOF
}

export HOME="$work" AUTH_TOKEN=bench-token
client_tls=()
if ((tls)); then client_tls=("$work/roots.pem" "$AUTH_TOKEN"); fi

# One run: appends its wall time (from start to exit) to $work/<who>.wall and its processor time
# (user and system, of every thread) to $work/<who>.cpu, both in microseconds. The wall clock is
# read by the shell itself and the processor time by its `time` keyword, so that no clock program
# is started and timed along with the program under test.
time_one() {
  local who=$1 start end cpu
  shift
  start=$EPOCHREALTIME
  cpu=$({ time "$@" > /dev/null 2>&1; } 2>&1)
  end=$EPOCHREALTIME
  echo $((${end/./} - ${start/./})) >> "$work/$who.wall"
  awk '{printf "%d\n", ($1 + $2) * 1e6}' <<< "$cpu" >> "$work/$who.cpu"
}
TIMEFORMAT='%3U %3S'

# mean sd median min max of the numbers on the standard input.
stats() {
  sort -n | awk '{a[NR] = $1; s += $1; q += $1 * $1}
    END {m = s / NR; v = NR > 1 ? (q - NR * m * m) / (NR - 1) : 0
         med = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
         printf "%.1f %.1f %.1f %d %d\n", m, sqrt(v > 0 ? v : 0), med, a[1], a[NR]}'
}

start_server 100000
big_port=$port
start_server 10000
small_port=$port

program=${PROGRAM:-$bin/vantle-sentrel}
program_get=("$program" v1alpha2 get probe p1 --project a --region r -o json)
client_get=("$bin/loopback_minimal_client" get "localhost:$big_port"
  projects/a/regions/r/probes/p1 "${client_tls[@]}")
export PLX_VANTLE_CONFIG="$work/config.100000.json"
for command in program_get client_get; do
  declare -n argv=$command
  if ! out=$("${argv[@]}" 2>&1) || [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ]; then
    echo "loopback.sh: ${argv[*]} failed:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  unset -n argv
done

echo "transport: $( ((tls)) && echo "TLS (the system's store and a CA file), a bearer token" || echo "plain text")"
echo
echo "get probe, $get_runs runs each, alternating (microseconds):"
for ((i = 0; i < get_runs; i++)); do
  time_one program "${program_get[@]}"
  time_one client "${client_get[@]}"
done
for measure in wall cpu; do
  read -r pm ps pmed pmin pmax < <(stats < "$work/program.$measure")
  read -r cm cs cmed cmin cmax < <(stats < "$work/client.$measure")
  awk -v what="$measure" -v pm="$pm" -v ps="$ps" -v pmed="$pmed" -v pmin="$pmin" -v pmax="$pmax" \
    -v cm="$cm" -v cs="$cs" -v cmed="$cmed" -v cmin="$cmin" -v cmax="$cmax" 'BEGIN {
    title = what == "wall" ? "wall time" : "processor time (user + system)"
    printf "  %s\n", title
    printf "    %-34s mean %7.0f ± %6.0f  median %7.0f  range %d .. %d\n", "vantle-sentrel get probe:", pm, ps, pmed, pmin, pmax
    printf "    %-34s mean %7.0f ± %6.0f  median %7.0f  range %d .. %d\n", "minimal client (generated stub):", cm, cs, cmed, cmin, cmax
    r = pm / cm
    printf "    ratio program / minimal client: %.2f ± %.2f (means), %.2f (medians)\n", r, r * sqrt((ps / pm) ^ 2 + (cs / cm) ^ 2), pmed / cmed
  }'
done

echo
echo "list probes -o json, pages of 1000, $list_runs runs each, alternating:"
for total in 10000 100000; do
  export PLX_VANTLE_CONFIG="$work/config.$total.json"
  list_port=$small_port
  if ((total == 100000)); then list_port=$big_port; fi
  program_list=("$program" v1alpha2 list probes -o json)
  client_list=("$bin/loopback_minimal_client" list "localhost:$list_port" "${client_tls[@]}")
  for command in program_list client_list; do
    declare -n argv=$command
    lines=$("${argv[@]}" | wc -l)
    if ((lines != total)); then
      echo "loopback.sh: ${argv[*]} printed $lines lines for $total probes" >&2
      exit 1
    fi
    unset -n argv
  done
  program_bytes=$("${program_list[@]}" | wc -c)
  client_bytes=$("${client_list[@]}" | wc -c)
  rm -f "$work"/list.*
  for ((i = 0; i < list_runs; i++)); do
    time_one list.program "$gnu_time" -f %M -a -o "$work/list.program.rss" "${program_list[@]}"
    time_one list.client "$gnu_time" -f %M -a -o "$work/list.client.rss" "${client_list[@]}"
  done
  for who in program client; do
    declare -n bytes=${who}_bytes
    read -r m s med lo hi < <(stats < "$work/list.$who.wall")
    rss=$(sort -n "$work/list.$who.rss" | tail -1)
    label="vantle-sentrel list probes:"
    if [ "$who" = client ]; then label="minimal client (generated stub):"; fi
    awk -v total="$total" -v label="$label" -v m="$m" -v s="$s" -v bytes="$bytes" -v rss="$rss" \
      'BEGIN {printf "  %6d probes  %-34s %7.1f MB in %6.3f ± %5.3f s: %6.1f MB/s, peak RSS %6.1f MiB\n",
        total, label, bytes / 1e6, m / 1e6, s / 1e6, bytes / m, rss / 1024}'
    unset -n bytes
  done
done
