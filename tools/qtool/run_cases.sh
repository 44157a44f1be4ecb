#!/usr/bin/env bash
# Runs qtool over case files. A case is a line "$ <arguments, shell-quoted>" followed by the
# expected standard output, or by "! <expected standard error>" for a failure (exit status 1).
# Cases are separated by blank lines; lines starting with "#" are comments. An empty line of the
# expected output is written "<empty>"; an expected line that starts with "= " is expanded by the
# shell like the arguments, for texts too long to write out.
set -uo pipefail
qtool=$1
shift
passed=0
failed=0

run_case() {
  local file=$1 line=$2 args=$3 expected=$4
  local -a argv
  eval "argv=($args)"
  local out err status
  out=$("$qtool" "${argv[@]}" 2>/tmp/qtool_err.$$)
  status=$?
  err=$(cat /tmp/qtool_err.$$)
  local got
  if [ "$status" -eq 0 ]; then
    got=$out
  elif [ "$status" -eq 1 ]; then
    got="! $err"
  else
    got="exit status $status: $err"
  fi
  if [ "$got" == "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf '%s:%s: qtool %s\n  expected: %s\n  got:      %s\n' "$file" "$line" "$args" "$expected" "$got"
  fi
}

for dir in "$@"; do
  for file in "$dir"/*.txt; do
    args="" expected="" start=0 n=0 lines=0
    while IFS= read -r text || [ -n "$text" ]; do
      n=$((n + 1))
      case "$text" in
        '#'*) continue ;;
        '$ '*)
          if [ -n "$args" ]; then run_case "$file" "$start" "$args" "$expected"; fi
          args=${text#\$ } expected="" start=$n lines=0 ;;
        '')
          if [ -n "$args" ]; then run_case "$file" "$start" "$args" "$expected"; fi
          args="" expected="" lines=0 ;;
        *)
          if [ "$text" == "<empty>" ]; then text=""; fi
          if [ "${text:0:2}" == "= " ]; then eval "text=\"${text:2}\""; fi
          if [ "$lines" -eq 0 ]; then expected=$text; else expected+=$'\n'"$text"; fi
          lines=$((lines + 1)) ;;
      esac
    done < "$file"
    if [ -n "$args" ]; then run_case "$file" "$start" "$args" "$expected"; fi
  done
done
rm -f /tmp/qtool_err.$$
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
