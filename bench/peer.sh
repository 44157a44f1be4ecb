# Shared by the benchmarks that run the program against the scripted peer (build/bin/grpc-peer):
# sourced, with `root` set to the tree and `name` to the calling script's name, once the script
# has built the program, the peer and whatever else it runs.
#
# After `peer_setup`: `program` (PROGRAM, or the tree's vantle-sentrel), `bin`, `gnu_time` and a
# scratch folder `work`, removed with the peer on exit; HOME, PLX_VANTLE_CONFIG and AUTH_TOKEN
# point the program at `work`.

peer_setup() {
  bin="$root/build/bin"
  program=${PROGRAM:-$bin/vantle-sentrel}
  gnu_time=/usr/bin/time
  if ! "$gnu_time" -f %M true > /dev/null 2>&1; then
    echo "$name: needs GNU time at $gnu_time (Debian package time)" >&2
    exit 1
  fi
  # The tree's own program is built by then; another one may be named wrongly.
  if [ ! -x "$program" ]; then
    echo "$name: $program is not an executable program" >&2
    exit 1
  fi
  work=$(mktemp -d)
  peer=
  trap 'stop_peer; rm -rf "$work"' EXIT
  export HOME="$work" PLX_VANTLE_CONFIG="$work/config.json" AUTH_TOKEN=bench-token
}

# Waits until the file `$1` holds the port that the server it names (`$2`: peer, relay) listens on.
wait_for_port() {
  local i
  for ((i = 0; i < 3000; i++)); do
    [ -s "$1" ] && return
    sleep 0.01
  done
  echo "$name: the $2 did not start" >&2
  exit 1
}

# Starts a peer answering as the scenario in $work/scenario says, and writes the program's
# configuration for it, in plain text, with the context's default ids `$1` (a JSON object).
start_peer() {
  local defaults=${1:-"{}"}
  rm -f "$work/port"
  "$bin/grpc-peer" "$work/scenario" "$work/record" "$work/port" &
  peer=$!
  wait_for_port "$work/port" peer
  cat > "$work/config.json" << CONFIG
{"configVersion": "2",
 "environments": {"e": {"defaultTls": {"disable": true},
   "endpointConfigs": {"sentrel": {"endpoint": "localhost:$(< "$work/port")"}}}},
 "contexts": {"c": {"selectedEnvName": "e", "defaultValues": $defaults}},
 "activeContextName": "c"}
CONFIG
}

stop_peer() {
  if [ -n "$peer" ]; then
    kill "$peer" 2> /dev/null || true
    wait "$peer" 2> /dev/null || true
  fi
  peer=
}
