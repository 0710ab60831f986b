#!/usr/bin/env bash
# The service as a user drives it in proxy mode: import a subscription served
# over HTTPS (test CA through the provider file), save it, switch to proxy
# mode with a SOCKS5 user and password, connect with solbrent-ctl connect;
# the state is on with a proof, curl through the service's SOCKS5 port gets a
# file byte-exact, and disconnect closes the port and turns the state off.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: session_import_test.sh BIN_DIR}
source "$here/session_common.sh"

start_ss p1; p1=$SS_PORT
start_ss p2; p2=$SS_PORT
head -c $((8 << 20)) /dev/urandom >"$DOCS/file"
want=$(sha256sum <"$DOCS/file" | cut -d' ' -f1)

start_service
out=$(ctl state) || fail "state: $out"
jq_is "$out" '. == {"state":"off"}' || fail "fresh state: $out"
out=$(ctl refresh 2>&1) && fail "refresh while off succeeded: $out"
[[ $out == *'not connected'* ]] || fail "refresh while off: $out"

# Import shows what the source holds without adopting it.
out=$(ctl prefs)
jq_is "$out" '.source == "" and .paths == 0' || fail "prefs before save: $out"
adopt "E2E home" "p1:$p1" "p2:$p2"
out=$(ctl prefs)
jq_is "$out" ".source == \"$SOURCE_URL\" and .title == \"E2E home\" and .paths == 2" || fail "prefs after save: $out"

# Proxy mode with a password read from standard input; never shown back.
px=$(free_port)
out=$(printf 'pass word\n' | ctl mode proxy --listen "127.0.0.1:$px" --user e2e --pass-stdin) || fail "mode: $out"
out=$(ctl prefs)
jq_is "$out" ".mode == \"proxy\" and .listen == \"127.0.0.1:$px\" and .proxy_user == \"e2e\"" ||
  fail "prefs after mode: $out"
[[ $out != *'pass word'* ]] || fail "prefs show the password: $out"
port_closed "$px" || fail "the SOCKS5 port is open before connect"

# connect follows the steps on a pipe as plain lines and ends on "on".
out=$(ctl connect --timeout 60) || fail "connect: $out"
[[ $(head -1 <<<"$out") == 'loading the catalogue' || $(head -1 <<<"$out") == 'proving a path, attempt 1' ]] ||
  fail "connect's first line: $out"
[[ $(tail -1 <<<"$out") == 'on: path p'[12]' (ss), '*' ms to the first byte, 262144 bytes' ]] ||
  fail "connect's last line: $out"
out=$(ctl state)
jq_is "$out" '.state == "on" and .proof.ok and .proof.bytes == 262144 and (.proof.path | test("^p[12]$"))
  and .proof.rail == "ss" and .since_ms > 0 and (has("from_saved") | not)' || fail "state on: $out"
service_log | grep -q ' on: p[12] ss, [0-9]* ms to the first byte' || fail "the log lacks the on line"

# Through the service's SOCKS5 port, byte-exact; a wrong password is refused.
wait_port "$px"
got=$(curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$px" --proxy-user "e2e:pass word" "http://localhost:$WEB/file" |
  sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "the download through the service differs"
curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$px" --proxy-user e2e:wrong "http://localhost:$WEB/file" >/dev/null 2>&1 &&
  fail "a wrong SOCKS5 password was accepted"

# The status names both paths, marks one leader and shows the receipts.
st=$(ctl status)
jq_is "$st" '(.paths | map(.id) | sort) == ["p1","p2"] and (.paths | map(select(.leader)) | length) == 1
  and (.recent_receipts | length) > 0 and .catalogue == "E2E home"' || fail "status: $st"
jq_is "$(ctl --json status)" '.paths | length == 2' || fail "status --json"

# Disconnect: the port closes, the state is off, the status is empty.
ctl disconnect >/dev/null || fail "disconnect"
wait_until 10 "the SOCKS5 port closes after disconnect" port_closed "$px"
out=$(ctl state)
jq_is "$out" '. == {"state":"off"}' || fail "state after disconnect: $out"
status_empty() { jq_is "$(ctl status)" '. == {}'; }
wait_until 10 "the status empties" status_empty
echo "ok session import, proxy mode, connect, disconnect"
