#!/usr/bin/env bash
# Faults with real processes behind solbrent-tool proxy:
#  1. the serving ss-server is killed in the middle of a download: that flow
#     fails (its receipt is an error, never a clean end of the server's
#     stream), and the next flows go to the other, healthy path;
#  2. a path whose port accepts and never answers is left by the brain;
#  3. a wrong password is a failure of that path, not a crash.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: proxy_faults_test.sh BIN_DIR}

web=$(free_port)
python3 "$here/http_peer.py" "$web" >"$WORK/web.log" 2>&1 &
PIDS+=($!)
wait_port "$web"

start_ss() {  # start_ss NAME PASSWORD → sets SS_PORT and SS_PID
  SS_PORT=$(free_port)
  ss-server -s 127.0.0.1 -p "$SS_PORT" -k "$2" -m aes-256-gcm >"$WORK/ss-$1.log" 2>&1 &
  SS_PID=$!
  PIDS+=($SS_PID)
  wait_port "$SS_PORT"
}

start_proxy() {  # start_proxy CATALOGUE → sets PX_PORT and PX_PID
  PX_PORT=$(free_port)
  "$BIN/solbrent-tool" proxy --catalogue "$1" --listen "127.0.0.1:$PX_PORT" 2>"$1.log" &
  PX_PID=$!
  PIDS+=($PX_PID)
  wait_port "$PX_PORT"
}

get() {  # get SIZE [MAX_TIME]: download through the proxy, succeed when it is whole
  local size=$1 max=${2:-20}
  local n
  n=$(curl -s --max-time "$max" --socks5-hostname "127.0.0.1:$PX_PORT" "http://localhost:$web/file/$size" | wc -c)
  [ "$n" -eq "$size" ]
}

# --- 1. server killed mid-download --------------------------------------
start_ss a pw-a; a_port=$SS_PORT; a_pid=$SS_PID
start_ss b pw-b; b_port=$SS_PORT; b_pid=$SS_PID
{ ss_link aes-256-gcm pw-a "$a_port" a; ss_link aes-256-gcm pw-b "$b_port" b; } >"$WORK/two.txt"
start_proxy "$WORK/two.txt"
for i in 1 2 3; do get 100000 || fail "warm-up download $i failed"; done
carriers() { (ss -tnpH state established "( dport = :$web )" || true) | grep -o 'ss-server",pid=[0-9]*' || true; }
# Flows of the warm-up end a moment after curl hangs up; wait until no
# server holds a connection to the web server, so the next one is ours.
for i in $(seq 1 100); do
  [ -z "$(carriers)" ] && break
  sleep 0.1
done
[ -z "$(carriers)" ] || fail "warm-up flows did not end"
# A slow, large download; kill the server that carries it while it runs
# (found by its connection to the web server).
curl -s --max-time 60 --limit-rate 2M --socks5-hostname "127.0.0.1:$PX_PORT" \
  "http://localhost:$web/file/$((64 << 20))" -o "$WORK/big.out" &
dl=$!
victim=""
for i in $(seq 1 100); do
  victim=$(carriers | head -1 | cut -d= -f2)
  [ -n "$victim" ] && break
  sleep 0.1
done
[ -n "$victim" ] || fail "no ss-server carries the download"
if [ "$victim" = "$a_pid" ]; then leader=a; else leader=b; fi
if [ "$leader" = a ]; then victim_port=$a_port; else victim_port=$b_port; fi
# Kill it once the download has carried more than any other flow of this
# run (so that its receipt is the only one of that size) and the server is
# held back by the slow reader: bytes wait in its socket, and its last write
# there was cut short inside a chunk. The stream then ends inside a chunk,
# as when a censor cuts a connection.
big=300000
queued() { (ss -tnH state established "( sport = :$victim_port )" || true) | awk '{ q += $2 } END { print q + 0 }'; }
held() { [ "$(stat -c %s "$WORK/big.out" 2>/dev/null || echo 0)" -gt "$big" ] && [ "$(queued)" -gt 65536 ]; }
for i in $(seq 1 200); do
  held && break
  sleep 0.05
done
held || fail "the download did not fill the server's socket"
echo "server socket holds $(queued) bytes"
kill -9 "$victim"
if wait $dl; then fail "the download survived the death of its server"; fi
# The server's stream was cut inside a chunk: an error, not the clean end
# ("remote_fin") a finished download would give.
killed_end() {
  sed -n "s/.* receipt $leader \([a-z_]*\) .* down=\([0-9]*\) .*/\1 \2/p" "$WORK/two.txt.log" |
    awk -v big="$big" '$2 > big { print $1; exit }'
}
for i in $(seq 1 100); do
  [ -n "$(killed_end)" ] && break
  sleep 0.1
done
end=$(killed_end)
[ -n "$end" ] || fail "the killed flow left no receipt"
[ "$end" = wire_reset ] || fail "the killed flow ended with $end, not an error"
# Shadowsocks paths are not raced as escapes (they do not look like web
# traffic), so a flow that meets the dead server fails until the breaker has
# its two signals; from then on every flow goes to the healthy path.
results=""
for i in $(seq 1 8); do
  if get 100000 10; then results="${results}1"; else results="${results}0"; fi
done
echo "after the kill: $results"
case "$results" in *11111) ;; *) fail "flows did not move to the healthy path ($results)" ;; esac
kill "$PX_PID"; wait "$PX_PID" 2>/dev/null || true
echo "ok killed server"

# --- 2. a port that accepts and never answers ----------------------------
hole=$(free_port)
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(128)
held = []
while True:
    c, _ = s.accept(); held.append(c)   # accept, read nothing, answer nothing
' "$hole" &
PIDS+=($!)
wait_port "$hole"
start_ss good pw-good
{ ss_link aes-256-gcm pw-x "$hole" hole; ss_link aes-256-gcm pw-good "$SS_PORT" good; } >"$WORK/hole.txt"
start_proxy "$WORK/hole.txt"
results=""
for i in $(seq 1 12); do
  if get 20000 12; then results="${results}1"; else results="${results}0"; fi
done
echo "hole run: $results"
case "$results" in *11111) ;; *) fail "the brain did not leave the silent path ($results)" ;; esac
kill "$PX_PID"; wait "$PX_PID" 2>/dev/null || true
echo "ok silent path left"

# --- 3. wrong password ----------------------------------------------------
start_ss pw right-password
ss_link aes-256-gcm wrong-password "$SS_PORT" wrongpw >"$WORK/wrong.txt"
start_proxy "$WORK/wrong.txt"
for i in 1 2 3; do
  if get 1000 10; then fail "a wrong password carried a download"; fi
done
kill -0 "$PX_PID" || fail "the proxy died"
for i in $(seq 1 100); do
  grep -q 'receipt wrongpw' "$WORK/wrong.txt.log" && break
  sleep 0.1
done
grep -q 'receipt wrongpw' "$WORK/wrong.txt.log" || fail "no receipt for the wrong-password path"
echo "ok wrong password"
