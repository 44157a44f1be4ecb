#!/usr/bin/env bash
# Logins lost to the user's `jq` + `mv` edits of the configuration while runs refresh their token:
# RUNS runs of `get-test-probe` (the test entry, build/bin/vantle-sentrel-e2e, whose identity
# provider may be one of the tests') one after another, each refreshing at an identity provider
# that honours each refresh token once (build/bin/rotating_provider) and saving the new tokens,
# while an edit `jq '.contexts.c.defaultValues.region = "eN"' c.json > t && mv t c.json` lands
# every 20 ms (EDIT_MS), beside BUSY busy loops.
#
# The editing loop logs, for each edit, the time before its jq opens the file and the time after
# its mv ends (CLOCK_REALTIME, as `strace -ttt` prints it), and each run is traced with
# `strace -f -ttt -e trace=rename,renameat,renameat2`. After each run the edits are paused, and
# the login is lost where the file's refresh token is not the one the provider honours (it is then
# put back, as a new login would put it). A loss is "straddled" where an edit's read began before,
# and its mv ended after, the run's rename of its staged copy over the file: an edit of the file
# as it was before the save, written over the save, which no program that saves by renaming can
# tell from what the user meant. Every other loss is given apart, with what the run said.
#
# Usage: bench/edit_race.sh [runs] [busy]   (not part of the test suite; 100 runs, no busy loop)
# PROGRAM=<path> measures another build's vantle-sentrel-e2e (an earlier one, to compare).
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME with a '.' before the microseconds
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-100}
busy=${2:-0}
edit_ms=${EDIT_MS:-20}
for number in "$runs" "$busy" "$edit_ms"; do
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "usage: bench/edit_race.sh [runs] [busy]   (EDIT_MS: milliseconds between edits)" >&2
    exit 2
  fi
done
# The edit's tool and the tracer are installed with the build's packages where missing.
BUILD_TARGET="vantle-sentrel-e2e grpc-peer rotating_provider" "$root/scripts/setup.sh" jq strace
bin="$root/build/bin"
program=${PROGRAM:-$bin/vantle-sentrel-e2e}
if [ ! -x "$program" ]; then
  echo "edit_race.sh: $program is not an executable program" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  : > "$work/stop"
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for_port, from the scripts' shared helpers (only its functions are taken).
name=edit_race.sh
# shellcheck source=bench/peer.sh
. "$root/bench/peer.sh"

(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
    -days 2 -extfile ext
) > /dev/null 2>&1
printf '%s\n' 'call /quarnel.gentest.ProbeService/GetProbe' \
  'item {"name": "projects/p/regions/r/probes/a", "count": 3}' > "$work/scenario"
"$bin/grpc-peer" "$work/scenario" "$work/record" "$work/peer.port" "$work/server.crt" \
  "$work/server.key" > /dev/null 2>&1 &
pids+=($!)
wait_for_port "$work/peer.port" peer
"$bin/rotating_provider" "$work/server.crt" "$work/server.key" "$work/idp.port" \
  "$work/honoured" r0 &
pids+=($!)
wait_for_port "$work/idp.port" "identity provider"

mkdir -m 700 "$work/cfg"
cfg="$work/cfg/c.json"
cat > "$cfg" << CONFIG
{"configVersion": "2",
 "environments": {"e": {
   "auth": {"provider": "auth0", "domain": "localhost:$(< "$work/idp.port")", "clientId": "cid"},
   "endpointConfigs": {"sentrel": {"endpoint": "localhost:$(< "$work/peer.port")",
                                   "tlsConfig": {"caCertFile": "$work/ca.crt"}}}}},
 "accounts": {"a": {"user": {"email": "u@example.test", "access_token": "stale",
                             "refresh_token": "r0", "expiry": "1970-01-01T00:16:40Z"}}},
 "contexts": {"c": {"selectedEnvName": "e", "selectedAccountName": "a",
                    "defaultValues": {"region": "e0"}}},
 "activeContextName": "c"}
CONFIG
chmod 600 "$cfg"

# The user's edits, each logged as "<before jq> <after mv>", paused while $work/pause exists
# ($work/paused then says that no edit is under way).
edit_s=$(printf '0.%03d' "$edit_ms")
((edit_ms < 1000)) || edit_s=$((edit_ms / 1000))
(
  n=0
  while [ ! -e "$work/stop" ]; do
    if [ -e "$work/pause" ]; then
      : > "$work/paused"
      sleep 0.002
      continue
    fi
    n=$((n + 1))
    before=$EPOCHREALTIME
    if jq --arg r "e$n" '.contexts.c.defaultValues.region = $r' "$cfg" > "$work/t" 2> /dev/null; then
      mv "$work/t" "$cfg"
    fi
    after=$EPOCHREALTIME
    echo "$before $after" >> "$work/edits"
    sleep "$edit_s"
  done
) &
pids+=($!)
for ((b = 0; b < busy; b++)); do
  /bin/bash -c 'while :; do :; done' &
  pids+=($!)
done

pause() {
  rm -f "$work/paused"
  : > "$work/pause"
  while [ ! -e "$work/paused" ]; do sleep 0.002; done
}

losses=0 straddled=0 failed=0
: > "$work/other"
: > "$work/failed"
for ((i = 1; i <= runs; i++)); do
  status=0
  HOME="$work" PLX_VANTLE_CONFIG="$cfg" VANTLE_E2E_IDP_CA_FILE="$work/ca.crt" \
    strace -f --seccomp-bpf -ttt -e trace=rename,renameat,renameat2 -o "$work/run.strace" \
    "$program" v1alpha2 get-test-probe projects/p/regions/r/probes/a > /dev/null \
    2> "$work/run.err" || status=$?
  if ((status != 0)); then
    failed=$((failed + 1))
    said=$(grep -E 'WARNING|rpc error' "$work/run.err" | head -n 1 | sed "s#$work#<work>#g" || true)
    echo "run $i (exit $status): ${said:-nothing said}" >> "$work/failed"
  fi
  # No edit is under way from here on: whatever one had read is in the file.
  pause
  honoured=$(< "$work/honoured")
  kept=$(jq -r '.accounts.a.user.refresh_token' "$cfg" 2> /dev/null || echo '<unread>')
  if [ "$kept" != "$honoured" ]; then
    losses=$((losses + 1))
    renamed=$(grep -E 'rename.*"\.c\.json\.saving".*"c\.json"(, [A-Z_|]+)?\) = 0' "$work/run.strace" |
      awk '{print $2}' | tail -n 1 || true)
    if [ -n "$renamed" ] &&
      awk -v r="$renamed" '$1 < r && $2 > r {found = 1} END {exit !found}' "$work/edits"; then
      straddled=$((straddled + 1))
    else
      said=$(grep -E 'WARNING|rpc error' "$work/run.err" | head -n 1 | sed "s#$work#<work>#g" || true)
      echo "run $i (exit $status, ${renamed:+renamed at $renamed}${renamed:-no rename}): ${said:-nothing said}" >> "$work/other"
    fi
    # The login put back, as the user would log in again.
    jq --arg t "$honoured" '.accounts.a.user.refresh_token = $t' "$cfg" > "$work/t" &&
      mv "$work/t" "$cfg"
  fi
  # The next run's token has run out too (the provider's last for 5 s, taken as run out already).
  rm -f "$work/pause"
done
edits=$(awk '{n++; took += $2 - $1} NR == 1 {first = $1} {last = $2}
  END {printf "%d, one landing every %.0f ms, each %.0f ms from before its jq to after its mv", n,
       1000 * (last - first) / n, 1000 * took / n}' "$work/edits")
echo "program: $program"
echo "runs: $runs (failed: $failed); edits: $edits, ${edit_ms} ms apart"
echo "load: $busy busy loops beside; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "logins lost: $losses of $runs (straddled: $straddled, other: $((losses - straddled)))"
if [ -s "$work/other" ]; then
  echo "other losses:"
  cat "$work/other"
fi
if [ -s "$work/failed" ]; then
  echo "failed runs:"
  cat "$work/failed"
fi
