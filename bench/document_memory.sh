#!/usr/bin/env bash
# Peak memory of request documents that are large, deep or expanded by aliases.
#
# `v1alpha2 update tag -f DOC` against the scripted peer (build/bin/grpc-peer) on 127.0.0.1, for
# each document below. Prints, for each, its size, the exit status, the first line of the error and
# the peak memory of the program (maximum resident set, from GNU time) with its time, the least of
# RUNS runs. A document the program sends meets the peer's own 4 MiB receive limit, which refuses
# it after the program has built and sent the request: the figure is that of reading and sending.
#
#   brackets   4 MiB of "[": refused for its nesting
#   scalarkey  the same behind a block scalar and a key beside it in a list item ("- key: |")
#   listlist   the same behind a list in a list item and an item after it ("- - word")
#   keybrack   the same behind an explicit key of a bracket in a flow mapping ('{? "]" : v, b: ')
#   keybrace   the same behind an explicit key of a brace ('{? "}" : v, b: ')
#   flow       a list of ITEMS items in flow style, "tags: [a,a,...]"
#   block      the same list in block style, "- a" lines
#   json       the same list in a JSON document
#   aliases    a double-quoted scalar of 5 MB of "\0" escapes aliased 19 times: refused for what
#              its aliases make
#
# Usage: bench/document_memory.sh [items] [runs]   (not part of the test suite; 10 000 000 items
# by default)
# PROGRAM=<path> measures another build of vantle-sentrel (an earlier one, to compare) instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
items=${1:-10000000}
runs=${2:-1}
name=document_memory.sh
BUILD_TARGET="vantle-sentrel grpc-peer" "$root/scripts/setup.sh"
# shellcheck source=bench/peer.sh
. "$root/bench/peer.sh"
peer_setup

python3 - "$work" "$items" << 'EOF'
import sys
work, items = sys.argv[1], int(sys.argv[2])
head = "tag:\n  metadata:\n    tags:"
docs = {
    "brackets": "[" * (4 << 20),
    "scalarkey": "- key: |\n    t\n  o: " + "[" * (4 << 20) + "\n",
    "listlist": "- - word\n  - " + "[" * (4 << 20) + "\n",
    "keybrack": '{? "]" : v, b: ' + "[" * (4 << 20) + "}",
    "keybrace": '{? "}" : v, b: ' + "[" * (4 << 20) + "}",
    "flow": head + " [" + ",".join(["a"] * items) + "]\n",
    "block": head + "\n" + "".join("    - a\n" for _ in range(items)),
    "json": '{"tag":{"metadata":{"tags":[' + ",".join(['"a"'] * items) + "]}}}",
    "aliases": "tag:\n  displayName: &s \"" + "\\0" * 2500000 + "\"\n  metadata:\n"
               + "    labels:\n" + "".join("      a%d: *s\n" % k for k in range(19)),
}
for doc, text in docs.items():
    with open(f"{work}/{doc}.doc", "w") as f:
        f.write(text)
EOF

echo "call /ovex.sentrel.v1alpha2.TagService/UpdateTag" > "$work/scenario"
echo 'item {"name": "projects/p/tags/t1"}' >> "$work/scenario"
start_peer

echo "program: $program"
echo "lists of $items items, best of $runs runs"
for doc in brackets scalarkey listlist keybrack keybrace flow block json aliases; do
  best= seconds= status= error=
  for ((i = 0; i < runs; i++)); do
    status=0
    "$gnu_time" -f '%M %e' -o "$work/usage" "$program" v1alpha2 update tag --project p --tag t1 \
      -f "$work/$doc.doc" > /dev/null 2> "$work/err" || status=$?
    read -r rss elapsed < <(tail -1 "$work/usage")
    if [ -z "$best" ] || ((rss < best)); then best=$rss seconds=$elapsed; fi
    error=$(head -1 "$work/err" | cut -c1-110)
  done
  printf '  %-9s %9d bytes  status %d, peak RSS %7.1f MiB, %6.2f s  %s\n' "$doc" \
    "$(stat -c %s "$work/$doc.doc")" "$status" "$(awk -v k="$best" 'BEGIN {print k / 1024}')" \
    "$seconds" "${error:-(no error)}"
done
