#!/usr/bin/env bash
# Builds everything (installing what the build needs) and runs every test suite.
# Usage: ./test.sh [--busy | --busy=N]
#   --busy     the suite runs beside busy loops on half the cores, as other work loads a machine
#   --busy=N   on N cores
# The busy loops run for the suite's length and end with it, however it ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cores=$(nproc 2>/dev/null || echo 4)
busy=0
for arg in "$@"; do
  case "$arg" in
    --busy) busy=$((cores / 2 > 0 ? cores / 2 : 1)) ;;
    --busy=*)
      busy=${arg#--busy=}
      if ! [[ "$busy" =~ ^[0-9]+$ ]] || ((10#$busy > 4096)); then
        echo "test.sh: --busy= takes a number of cores, not \"$busy\"" >&2
        exit 2
      fi
      busy=$((10#$busy))
      ;;
    *)
      echo "usage: ./test.sh [--busy | --busy=N]" >&2
      exit 2
      ;;
  esac
done
# What the tests run the program under besides: allocators that users preload, a memory
# profiler, a tracer that holds the program's opens of a file back, the tools that make a file
# system of its own in an image file, and the HTTP library's GnuTLS build, which takes no trusted
# certificates from memory.
"$root/scripts/setup.sh" libjemalloc2 libtcmalloc-minimal4 heaptrack strace e2fsprogs libcurl3-gnutls
cd "$root/build"
if ((busy == 0)); then
  exec ctest --output-on-failure --parallel "$cores"
fi

# The suite runs in the background, in a process group of its own, so that a signal to this
# script ends it, its tests under way, and the loops at once. Each loop, and ctest, also ends once
# this script is gone (their parent-death signal), should the script be killed before its trap can
# end them; the tests that ctest has under way then finish on their own.
loops=()
suite=
stop() {
  if [ -n "$suite" ]; then
    kill -TERM -- "-$suite" 2>/dev/null || kill -TERM "$suite" 2>/dev/null || true
    wait "$suite" 2>/dev/null || true
  fi
  if ((${#loops[@]})); then
    kill "${loops[@]}" 2>/dev/null || true
    wait "${loops[@]}" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < busy; i++)); do
  /usr/bin/setpriv --pdeathsig KILL /bin/bash -c 'while :; do :; done' &
  loops+=("$!")
done
echo "test.sh: $busy busy loops beside the suite" >&2
/usr/bin/setpriv --pdeathsig TERM /usr/bin/setsid ctest --output-on-failure --parallel "$cores" &
suite=$!
status=0
wait "$suite" || status=$?
suite=
exit "$status"
