#!/usr/bin/env bash
# Every path dead: proving retries with growing pauses and the state says
# why (attempt and the last error); once a server comes up the state reaches
# "on" by itself. solbrent-ctl connect, started at the beginning, follows it
# all on a pipe and ends with exit code 0.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: session_retry_test.sh BIN_DIR}
source "$here/session_common.sh"

dead=$(free_port)  # nothing listens here yet
start_service
adopt "dead" "p1:$dead"
ctl mode proxy --listen "127.0.0.1:$(free_port)" >/dev/null || fail "mode proxy"

ctl connect --timeout 90 >"$WORK/connect.out" 2>"$WORK/connect.err" &
follower=$!
# Attempts start at 0, 2, 7, 17 s (pauses 2, 5, 10 s); wait for the third.
third() { state_is '.state == "proving" and .attempt >= 3 and (.error | length) > 0'; }
wait_until 60 "proving reaches attempt 3 with an error" third
out=$(ctl state)
jq_is "$out" 'keys == ["attempt","error","state"]' || fail "the proving state: $out"
grep -q '^proving a path, attempt 2 (last error: .\+)$' "$WORK/connect.out" ||
  fail "connect did not show attempt 2 with its error: $(cat "$WORK/connect.out")"
service_log | grep -q 'proof 1: ' || fail "the first failed proof is not logged"
kill -0 "$follower" 2>/dev/null || fail "connect ended while proving: $(cat "$WORK/connect.out" "$WORK/connect.err")"

start_ss p1 "$dead"
is_on() { state_is '.state == "on"'; }
wait_until 60 "the state reaches on without user action" is_on
follower_done() { ! kill -0 "$follower" 2>/dev/null; }
wait_until 10 "connect ends" follower_done
wait "$follower" || fail "connect's exit code: $? ($(cat "$WORK/connect.out" "$WORK/connect.err"))"
[[ $(tail -1 "$WORK/connect.out") == 'on: path p1 (ss), '* ]] || fail "connect's last line: $(cat "$WORK/connect.out")"
# On a pipe each step is one line, never a redrawn bar.
! grep -q $'\r' "$WORK/connect.out" || fail "carriage returns on a pipe"
[ "$(sort "$WORK/connect.out" | uniq -d)" = "" ] || fail "repeated lines: $(cat "$WORK/connect.out")"

# A connect that cannot finish in time gives up with exit code 4 and says so.
ctl disconnect >/dev/null
kill "$SS_PID"
wait "$SS_PID" 2>/dev/null || true
rc=0
ctl connect --timeout 3 >"$WORK/connect2.out" 2>"$WORK/connect2.err" || rc=$?
[ "$rc" = 4 ] || fail "connect --timeout 3 with dead paths: exit $rc"
grep -q 'gave up after 3 s' "$WORK/connect2.err" || fail "the time-out message: $(cat "$WORK/connect2.err")"
ctl disconnect >/dev/null
echo "ok session retry until a path comes up"
