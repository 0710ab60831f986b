#!/usr/bin/env bash
# A catalogue refresh that changes the paths while a long download runs: the
# status shows the new paths at once, and the download, which started on the
# old switchboard, still completes byte-exact.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: session_refresh_test.sh BIN_DIR}
source "$here/session_common.sh"

start_ss p1; p1=$SS_PORT
start_ss p2; p2=$SS_PORT
start_ss p3; p3=$SS_PORT
# 16 MiB at nginx's 2 MiB/s: about 8 s, so the swap lands in the middle.
head -c $((16 << 20)) /dev/urandom >"$DOCS/slow/big"
want=$(sha256sum <"$DOCS/slow/big" | cut -d' ' -f1)

start_service
adopt "before" "p1:$p1" "p2:$p2"
px=$(free_port)
ctl mode proxy --listen "127.0.0.1:$px" >/dev/null || fail "mode proxy"
ctl connect --timeout 60 >/dev/null || fail "connect: $(ctl state)"
wait_port "$px"
path_ids() { ctl status | jq -c '[.paths[].id] | sort'; }
[ "$(path_ids)" = '["p1","p2"]' ] || fail "paths before: $(path_ids)"

curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$px" "http://localhost:$WEB/slow/big" -o "$WORK/big.out" &
dl=$!
has_bytes() { [ -s "$WORK/big.out" ]; }
wait_until 20 "the download starts" has_bytes

# The provider's catalogue changes: p1 goes, p3 comes.
serve_catalogue "after" "p2:$p2" "p3:$p3"
out=$(ctl refresh) || fail "refresh: $out"
jq_is "$out" '. == {"ok":true}' || fail "refresh reply: $out"
new_paths() { [ "$(path_ids)" = '["p2","p3"]' ]; }
wait_until 20 "the status shows the new paths" new_paths
size=$(stat -c %s "$WORK/big.out")
((size < 16 << 20)) || fail "the download ended before the swap; the test proves nothing (raise its size)"
swapped() { service_log | grep -q 'catalogue refresh: changed=true paths=2'; }
wait_until 10 "the refresh line is logged" swapped
jq_is "$(ctl state)" '.state == "on"' || fail "state after the swap: $(ctl state)"

wait "$dl" || fail "the download across the swap failed"
got=$(sha256sum <"$WORK/big.out" | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "the download across the swap differs ($(stat -c %s "$WORK/big.out") bytes)"

# New connections use the new switchboard.
curl -sS --max-time 30 --socks5-hostname "127.0.0.1:$px" "http://localhost:$WEB/probe" -o /dev/null ||
  fail "a download after the swap failed"
# The same catalogue again is no change.
out=$(ctl refresh) || fail "second refresh: $out"
no_change() { service_log | grep -q 'catalogue refresh: changed=false paths=2'; }
wait_until 20 "the unchanged refresh is logged" no_change
ctl disconnect >/dev/null
echo "ok session refresh under a running download"
