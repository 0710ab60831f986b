#!/usr/bin/env bash
# A restart of the service keeps what the user chose and what it learned:
# after SIGTERM and a new start the preferences, the saved catalogue and
# memory.json are back; with autostart on it connects by itself (from the
# saved copy when the provider does not answer) and leads with the same path.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: session_restart_test.sh BIN_DIR}
source "$here/session_common.sh"

start_ss p1; p1=$SS_PORT
start_ss p2; p2=$SS_PORT
head -c $((1 << 20)) /dev/urandom >"$DOCS/file"

start_service
adopt "kept" "p1:$p1" "p2:$p2"
px=$(free_port)
ctl mode proxy --listen "127.0.0.1:$px" >/dev/null || fail "mode proxy"
ctl direct example.org example.net >/dev/null || fail "direct"
ctl autostart on >/dev/null || fail "autostart"
ctl connect --timeout 60 >/dev/null || fail "connect: $(ctl state)"
wait_port "$px"
# Some flows, so that the memory holds more than the proof.
for i in 1 2 3 4 5 6; do
  curl -sS --max-time 30 --socks5-hostname "127.0.0.1:$px" "http://localhost:$WEB/file" -o /dev/null ||
    fail "download $i"
done
prefs_before=$(ctl prefs)
flows_ended() { jq_is "$(ctl status)" '.active == 0'; }
wait_until 20 "the downloads' flows end" flows_ended
status_before=$(ctl status)
leader=$(jq -r .leader <<<"$status_before")
[[ $leader == p[12] ]] || fail "no leader before the restart: $(ctl status)"

stop_service TERM
[ -s "$STATE/memory.json" ] || fail "no memory.json after the stop"
jq_is "$(cat "$STATE/memory.json")" '.v == 1 and (.ctx.default | has("p1") or has("p2"))' ||
  fail "memory.json: $(cat "$STATE/memory.json")"
jq -e --arg l "$leader" '.ctx.default | has($l)' "$STATE/memory.json" >/dev/null ||
  fail "the leader $leader is not remembered: $(cat "$STATE/memory.json"); status before the stop: $status_before"
jq_is "$(cat "$STATE/prefs.json")" ".source == \"$SOURCE_URL\" and .autostart and (.text | length) > 0" ||
  fail "prefs.json after the stop"

# The provider is gone for now: the saved copy has to carry the start.
mv "$DOCS/sub/e2e" "$WORK/catalogue.away"
start_service
out=$(ctl prefs)
[ "$out" = "$prefs_before" ] || fail "prefs changed across the restart: $prefs_before → $out"
is_on() { state_is '.state == "on"'; }
wait_until 60 "autostart connects by itself" is_on
out=$(ctl state)
jq_is "$out" '.from_saved == true and .proof.ok' || fail "state after autostart: $out"
jq_is "$(ctl status)" ".catalogue == \"kept\" and (.paths | length) == 2" || fail "status: $(ctl status)"
# The brain starts from what it learned: same leader, same remembered paths.
out=$(ctl status | jq -r .leader)
[ "$out" = "$leader" ] || fail "leader $leader before the restart, $out after"
ctl disconnect >/dev/null
remembered() { jq -e --arg l "$leader" '.ctx.default | has($l)' "$STATE/memory.json" >/dev/null 2>&1; }
wait_until 10 "the memory still holds the leader after the second run" remembered

# Without autostart a plain restart stays off.
ctl autostart off >/dev/null
stop_service TERM
start_service
jq_is "$(ctl state)" '. == {"state":"off"}' || fail "state after a restart without autostart: $(ctl state)"
echo "ok session restart"
