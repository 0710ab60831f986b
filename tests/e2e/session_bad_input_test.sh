#!/usr/bin/env bash
# Bad input from every side: malformed and unknown requests, save without an
# import, a catalogue without a usable path, the provider's refusal, corrupt
# and truncated prefs.json and memory.json (the service starts, logs what it
# ignored and keeps a .bad copy), and kill -9 while preferences are written
# (prefs.json always loads afterwards).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: session_bad_input_test.sh BIN_DIR}
source "$here/session_common.sh"

start_ss p1; p1=$SS_PORT
start_service

# Requests: the reply, and solbrent-ctl's exit code 3 with the reason.
expect_failure() {  # expect_failure WANT_REPLY WANT_STDERR ARGS...
  local want=$1 why=$2 out err rc=0
  shift 2
  out=$(ctl "$@" 2>"$WORK/err") || rc=$?
  err=$(cat "$WORK/err")
  [ "$rc" = 3 ] || fail "ctl $*: exit $rc"
  [ "$out" = "$want" ] || fail "ctl $*: reply $out, want $want"
  [[ $err == *"$why"* ]] || fail "ctl $*: stderr $err"
}
expect_failure '{"error":"bad request","ok":false}' 'bad request' '{"op":'
expect_failure '{"error":"bad request","ok":false}' 'bad request' '{"op":1}'
expect_failure '{"error":"bad request","ok":false}' 'bad request' '[1,2]'
expect_failure '{"error":"unknown op","ok":false}' 'unknown op' '{"op":"Connect"}'
expect_failure '{"error":"unknown op","ok":false}' 'unknown op' '{}'
expect_failure '{"ok":false}' '"ok": false' save "$SOURCE_URL"
# A catalogue without a usable path: the import says so and adopts nothing.
printf 'vless://broken\nnot a link\n' | put_file "$DOCS/sub/e2e"
out=$(ctl import "$SOURCE_URL") && fail "import of a catalogue without paths: $out"
jq_is "$out" '.ok == false and (.error | contains("catalogue: no supported paths"))' || fail "no paths: $out"
expect_failure '{"ok":false}' '"ok": false' save "$SOURCE_URL"
# The provider refuses with a word: the user sees the explanation and the word.
out=$(ctl import "https://127.0.0.1:$WEB_TLS/sub/refused") && fail "import of a refusal: $out"
jq_is "$out" '.ok == false and (.error | contains("catalogue: HTTP 403: account_blocked"))' || fail "refusal: $out"
# Not a source at all.
out=$(ctl import "https://elsewhere.example/sub/x") && fail "import of a foreign link: $out"
jq_is "$out" '.ok == false and (.error | length) > 0' || fail "foreign link: $out"
# Connect without a saved source fails at once.
rc=0
out=$(ctl connect --timeout 20) || rc=$?
[ "$rc" = 3 ] && [ "$out" = 'failed: NO_CATALOGUE' ] || fail "connect without a source: exit $rc, $out"

# A good setup to spoil.
adopt "spoilt" "p1:$p1"
ctl mode proxy --listen "127.0.0.1:$(free_port)" >/dev/null || fail "mode proxy"
ctl connect --timeout 60 >/dev/null || fail "connect: $(ctl state)"
ctl disconnect >/dev/null
stop_service
[ -s "$STATE/memory.json" ] || fail "no memory.json to spoil"
good_prefs=$(cat "$STATE/prefs.json")
good_memory=$(cat "$STATE/memory.json")

# Corrupt, then truncated: each time the service starts with empty
# preferences or memory, logs what it ignored and keeps the file as .bad.
spoil() {  # spoil CASE FILE CONTENT
  local name=$1 file=$2 content=$3
  rm -f "$STATE/$file.bad"
  printf '%s' "$content" >"$STATE/$file"
  start_service
  out=$(ctl version) || fail "$name: the service does not answer"
}
for content in '{"source": "https://x/sub/y", "paths": [' "${good_prefs:0:$((${#good_prefs} / 2))}" $'\xff\xfe garbage'; do
  spoil prefs prefs.json "$content"
  jq_is "$(ctl prefs)" '.source == "" and .paths == 0' || fail "prefs after a spoilt file: $(ctl prefs)"
  service_log | grep -q 'prefs: ' || fail "the spoilt prefs.json is not logged"
  [ "$(cat "$STATE/prefs.json.bad" 2>/dev/null)" = "$content" ] || fail "no prefs.json.bad with the spoilt file"
  # The next write replaces the file with one that loads.
  ctl autostart off >/dev/null
  jq -e . "$STATE/prefs.json" >/dev/null || fail "prefs.json after a write"
  stop_service
  : >"$STATE/service.log"
done

printf '%s' "$good_prefs" >"$STATE/prefs.json"
for content in '{"v":1,"ctx":{"default":{"p1":{"a":' "${good_memory:0:$((${#good_memory} / 2))}"; do
  spoil memory memory.json "$content"
  ctl connect --timeout 60 >/dev/null || fail "connect with a spoilt memory.json: $(ctl state)"
  service_log | grep -q 'memory: unreadable' || fail "the spoilt memory.json is not logged: $(service_log)"
  [ "$(cat "$STATE/memory.json.bad" 2>/dev/null)" = "$content" ] || fail "no memory.json.bad with the spoilt file"
  ctl disconnect >/dev/null
  loads() { jq -e '.v == 1' "$STATE/memory.json" >/dev/null 2>&1; }
  wait_until 10 "memory.json is rewritten" loads
  stop_service
  : >"$STATE/service.log"
done

# kill -9 while preferences are written: the file on disk always loads.
for round in 1 2 3; do
  start_service
  (for i in $(seq 1 400); do ctl autostart on >/dev/null 2>&1 || true; ctl autostart off >/dev/null 2>&1 || true; done) &
  toggler=$!
  toggled() { grep -q 'autostart' "$STATE/prefs.json" 2>/dev/null; }
  wait_until 20 "round $round: the toggles reach the file" toggled
  stop_service KILL
  kill "$toggler" 2>/dev/null || true
  wait "$toggler" 2>/dev/null || true
  jq -e ".source == \"$SOURCE_URL\"" "$STATE/prefs.json" >/dev/null ||
    fail "round $round: prefs.json after kill -9: $(head -c 300 "$STATE/prefs.json")"
  start_service
  jq_is "$(ctl prefs)" ".source == \"$SOURCE_URL\" and .title == \"spoilt\"" || fail "round $round: prefs after kill -9"
  ! service_log | grep -q 'prefs: ' || fail "round $round: prefs.json did not load: $(service_log | grep 'prefs: ')"
  stop_service
done
echo "ok session bad input"
