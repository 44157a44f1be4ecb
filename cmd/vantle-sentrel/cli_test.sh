#!/usr/bin/env bash
# The program as a user meets it: root help, unknown commands, option flags and variables.
set -u
bin=$1
passed=0
failed=0
check() {  # description, expected status, expected text (grep -F) in the output, command...
  local what=$1 want_status=$2 want_text=$3
  shift 3
  local output status
  output=$("$@" 2>&1)
  status=$?
  if [ "$status" -eq "$want_status" ] && grep -qF -- "$want_text" <<< "$output"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: %s (status %s, want %s)\n%s\n' "$what" "$status" "$want_status" "$output"
  fi
}
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT

check "root help" 0 "Available Commands:" "$bin"
check "root lists audit" 0 "  audit" "$bin"
check "root lists v1alpha2" 0 "  v1alpha2" "$bin"
check "help flag" 0 "Usage:" "$bin" --help
check "unknown command" 1 'Error: unknown command "nope" for "vantle-sentrel"' "$bin" nope
check "unknown flag" 1 "Error: unknown flag: --nope" "$bin" --nope
check "tree flags" 0 '  -o, --response-format string' "$bin" v1alpha2 --help
check "mixins under v1alpha2" 0 "meta-mixin" "$bin" v1alpha2 --help
check "limits-mixin verbs" 0 "  watch" "$bin" v1alpha2 limits-mixin --help
check "meta-mixin verbs" 0 "  remove-meta-owner-reference" "$bin" v1alpha2 meta-mixin --help
check "timeout default" 0 "Timeout (default is 10s) (default 10s)" "$bin" audit --help
check "bad duration flag" 1 'invalid argument "5x" for "--timeout" flag' "$bin" audit --timeout 5x
check "bad TIMEOUT variable" 1 "environment variable TIMEOUT" env TIMEOUT=10 "$bin"
check "bad Boolean variable" 1 "environment variable RAWRESPONSE" env RAWRESPONSE=yes "$bin"

for tree in audit v1alpha2 "v1alpha2 meta-mixin" "v1alpha2 limits-mixin"; do
  # shellcheck disable=SC2086
  if env AUTH_TOKEN=sekret JWT_KEY=keyvalue HTTPHEADERS="authorization: Bearer hdrvalue" \
      "$bin" $tree --help | grep -qE 'sekret|keyvalue|hdrvalue'; then
    failed=$((failed + 1)); echo "FAIL: the help of $tree shows a secret from the environment"
  else
    passed=$((passed + 1))
  fi
done
check "server address default shows" 0 '(default "h:1")' env SERVER_ADDR=h:1 "$bin" audit --help

# A configuration file of another version is set aside and replaced at start-up.
mkdir -p "$HOME/.config"
echo '{}' > "$HOME/.config/quarnel.vantle.json"
check "broken configuration repaired" 0 \
  "WARNING: Could not read config file. Your old configuration was saved in $HOME/.config/quarnel.vantle.json.old" \
  "$bin"
if [ "$(stat -c %a "$HOME/.config/quarnel.vantle.json")" = 600 ] &&
   [ "$(cat "$HOME/.config/quarnel.vantle.json.old")" = "{}" ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL: the repaired configuration or its backup"
fi
check "configuration read once, no second warning" 0 "Available Commands:" "$bin"
if "$bin" 2>&1 | grep -q WARNING; then
  failed=$((failed + 1)); echo "FAIL: a valid configuration was repaired again"
else
  passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
