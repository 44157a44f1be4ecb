#!/usr/bin/env bash
# Builds the fuzz targets with clang, address and undefined-behaviour sanitizers into fuzz/out,
# then runs each for the given number of seconds (default 300), in parallel.
# Usage: fuzz/run.sh [seconds] [target...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-300}
shift || true
if ! command -v clang++ > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev > /dev/null
fi
out="$root/fuzz/out"
flags="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$out" -G Ninja -DQUARNEL_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" > /dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fieldpath_value_fuzz name_fuzz version_range_fuzz tpm_event_log_fuzz
    request_document_fuzz config_fuzz answer_print_fuzz)
  for t in filter_parse_fuzz cursor_orderby_fuzz; do
    [ -f "$root/fuzz/$t.cc" ] && targets+=("$t")
  done
fi
cmake --build "$out" --target "${targets[@]}"

# Starting points for the targets that read whole documents, written when their corpus is new.
seed_request_document_fuzz() {
  local i=0 doc byte
  # The first byte picks the command's request; each document goes to every request.
  for doc in 'name: projects/p1/regions/r1/probes/pr1' \
    'parent: projects/p1/regions/r1' \
    'filter: name = "projects/p1/regions/r1/probes/pr1" AND spec.enabled = true' \
    'orderBy: displayName desc, name' \
    '{"fieldMask": "name,spec.enabled", "pageSize": 10, "pageToken": ""}' \
    'names: [projects/p1/regions/r1/probes/a, "projects/p1/regions/r1/probes/b"]' \
    $'parent: projects/p1/regions/r1\nprobe:\n  name: &n projects/p1/regions/r1/probes/pr1\n  displayName: *n\n  spec: {enabled: true, probeGroup: projects/p1/probeGroups/g1}' \
    $'probe: {name: projects/p1/regions/r1/probes/pr1, displayName: b}\nupdateMask: displayName\ncas: {fieldMask: name}' \
    $'probe: {displayName: \'a\'\'\'\'b\', memo: "x\\\\\\\n  y\\u00e9\\U0001F600\\_"}' \
    $'probe:\n  displayName: |+\n    lit\n\n  memo: >2-\n     more\n\n    folded\n    text\n' \
    $'name: !!str projects/p1/regions/r1/probes/pr1\npageSize: !!int 0x10\nview: !<tag:yaml.org,2002:str> FULL' \
    $'names: &n [projects/p1/regions/r1/probes/a, *x]\nblob: !!binary |\n  QUJD\n  REVG\nparents: [*n, [*n]]' \
    $'names:\n- projects/p1/regions/r1/probes/a\n-\nfilter: "[[{" # [{\norderBy: it\'s [[\nparent: \'{[\'\n' \
    $'---\n!!map {\n  ? !!str "filter"\n  : !!str "[[[[[[{{{{",\n  ? !!str "names"\n  : !!seq [\n    !!str "a, b]",\n  ],\n}\n' \
    $'{? "]" : v, names: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]}' \
    $'- key: |\n    t\n  o: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n' \
    $'%YAML 1.1\n---\nnames: [a\xc2\x85#, [[[[]]]]]\n# \xe2\x80\xa9[[[[[[\n' \
    $'names:\n-\tprojects/p1/regions/r1/probes/a\nfilter: "\xe2\x80\xa8" # \xe2\x80\xa8[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n'; do
    for byte in $(seq 0 255); do
      { printf %b "\\0$(printf %o "$byte")"; printf '%s' "$doc"; } > "$1/seed-$i-$byte"
    done
    i=$((i + 1))
  done
}
seed_config_fuzz() {
  local key
  key=$(openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2> /dev/null |
    awk '{printf "%s\\n", $0}')
  printf '%s' '{"configVersion":"2","environments":{"default":{"defaultDomain":"apis.plexum.io"}},'\
'"accounts":{"sa":{"serviceAccount":{"type":"service_account","client_email":"a@p1.example",'\
'"private_key_id":"k1","private_key":"'"$key"'"}}},"contexts":{"default":{"selectedEnvName":'\
'"default","selectedAccountName":"sa","defaultValues":{"project":"p1"}}},'\
'"activeContextName":"default"}' > "$1/service-account"
  printf '%s' '{"configVersion":"2","accounts":{"u":{"user":{"email":"u@example.com",'\
'"access_token":"t","expiry":"2030-01-01T00:00:00Z"}}},"contexts":{"c":{"selectedAccountName":'\
'"u","selectedEnvName":"e"}},"environments":{"e":{"endpointConfigs":{"sentrel":{"endpoint":'\
'"[::1]:443","tlsConfig":{"serverName":"x"}}}}},"activeContextName":"c"}' > "$1/user"
  printf '%s' '{"configVersion":"1"}' > "$1/older"
  printf '%s' '{"config_version":3.0}' > "$1/newer"
  printf '%s' '[1]' > "$1/array"
}
# The bytes of FILE as the length-delimited field NUMBER: field NUMBER FILE.
field() {
  local n size=$(stat -c %s "$2") head
  head=$(printf '\\%03o' $(($1 << 3 | 2)))
  for ((n = size; n >= 128; n >>= 7)); do head+=$(printf '\\%03o' $((n & 127 | 128))); done
  head+=$(printf '\\%03o' "$n")
  printf "$head"
  cat "$2"
}
seed_answer_print_fuzz() {
  local t levels i
  t=$(mktemp -d)
  printf 'type.googleapis.com/google.protobuf.StringValue' > "$t/leaf-url"
  printf 'type.googleapis.com/google.protobuf.Any' > "$t/any-url"
  printf '\n\001x' > "$t/leaf"
  # The first byte picks the answer: activity logs, change logs, probe groups, resource shadows,
  # agent logs. Anys packing Anys: in activity logs the 96th lies at the depth printers follow, the
  # 97th past it.
  for levels in 3 96 97 150; do
    { field 1 "$t/leaf-url"; field 2 "$t/leaf"; } > "$t/any"
    for ((i = 1; i < levels; i++)); do
      { field 1 "$t/any-url"; field 2 "$t/any"; } > "$t/next"
      mv "$t/next" "$t/any"
    done
    # ListActivityLogsResponse.activity_logs[0].events[0].client_message.data
    field 1 "$t/any" > "$t/data"
    field 1 "$t/data" > "$t/message"
    field 10 "$t/message" > "$t/log"
    { printf '\000'; field 1 "$t/log"; } > "$1/activity-$levels"
    # ListResourceChangeLogsResponse.resource_change_logs[0].resource.current
    field 8 "$t/any" > "$t/change"
    field 7 "$t/change" > "$t/log"
    { printf '\001'; field 1 "$t/log"; } > "$1/change-$levels"
  done
  # A probe group added with a name and text beyond ASCII; an empty answer of each type.
  printf '\n\031projects/p/probeGroups/g1\022\007Z\303\274rich' > "$t/group"
  field 1 "$t/group" > "$t/added"
  field 1 "$t/added" > "$t/change"
  { printf '\002'; field 2 "$t/change"; } > "$1/probe-group"
  for i in 0 1 2 3 4; do printf "\\00$i" > "$1/empty-$i"; done
  rm -r "$t"
}
pids=()
# Inputs up to 128 KiB: long enough for tens of thousands of nested brackets, the depth at which
# unbounded recursion would exhaust the stack.
for t in "${targets[@]}"; do
  if [ ! -d "$out/corpus/$t" ]; then
    mkdir -p "$out/corpus/$t"
    if declare -F "seed_$t" > /dev/null; then "seed_$t" "$out/corpus/$t"; fi
  fi
  (cd "$out" && LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    "./bin/$t" -max_total_time="$seconds" -max_len=131072 "corpus/$t" > "$out/$t.log" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: ok ($(grep -c . "$out/${targets[$i]}.log") log lines)"
  else
    echo "${targets[$i]}: FAILED, see $out/${targets[$i]}.log"
    status=1
  fi
done
exit $status
