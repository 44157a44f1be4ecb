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
  targets=(fieldpath_value_fuzz name_fuzz version_range_fuzz tpm_event_log_fuzz)
  for t in filter_parse_fuzz cursor_orderby_fuzz; do
    [ -f "$root/fuzz/$t.cc" ] && targets+=("$t")
  done
fi
cmake --build "$out" --target "${targets[@]}"
pids=()
# Inputs up to 128 KiB: long enough for tens of thousands of nested brackets, the depth at which
# unbounded recursion would exhaust the stack.
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  (cd "$out" && "./bin/$t" -max_total_time="$seconds" -max_len=131072 "corpus/$t" > "$out/$t.log" 2>&1) &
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
