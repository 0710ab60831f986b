#!/usr/bin/env bash
# curl → solbrent-tool proxy (SOCKS5 with user and password) → ss-server →
# a local web server: a 64 MiB download and a 16 MiB upload arrive intact,
# for every method ss-server speaks.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: proxy_ss_test.sh BIN_DIR}

web=$(free_port)
python3 "$here/http_peer.py" "$web" >"$WORK/web.log" 2>&1 &
PIDS+=($!)
wait_port "$web"

down=$((64 << 20))
want_down=$(python3 "$here/http_peer.py" --expect "$down")
head -c $((16 << 20)) /dev/urandom >"$WORK/up.bin"
want_up=$(sha256sum "$WORK/up.bin" | cut -d' ' -f1)

for method in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 xchacha20-ietf-poly1305; do
  ssport=$(free_port)
  ss-server -s 127.0.0.1 -p "$ssport" -k "e2e-secret" -m "$method" >"$WORK/ss-$method.log" 2>&1 &
  sspid=$!
  PIDS+=($sspid)
  wait_port "$ssport"
  ss_link "$method" "e2e-secret" "$ssport" "ss-$method" >"$WORK/cat.txt"

  px=$(free_port)
  "$BIN/solbrent-tool" proxy --catalogue "$WORK/cat.txt" --listen "127.0.0.1:$px" --user alice --pass s3cret \
    >"$WORK/status-$method.json" 2>"$WORK/proxy-$method.log" &
  pxpid=$!
  PIDS+=($pxpid)
  wait_port "$px"

  got_down=$(curl -sS --max-time 120 --socks5-hostname "alice:s3cret@127.0.0.1:$px" \
    "http://localhost:$web/file/$down" | sha256sum | cut -d' ' -f1)
  [ "$got_down" = "$want_down" ] || fail "$method: download differs"
  got_up=$(curl -sS --max-time 120 --socks5-hostname "alice:s3cret@127.0.0.1:$px" \
    --data-binary @"$WORK/up.bin" -H 'Content-Type: application/octet-stream' "http://localhost:$web/sum")
  [ "$got_up" = "$want_up" ] || fail "$method: upload differs ($got_up)"
  # Wrong SOCKS credentials are refused by the proxy itself.
  if curl -sS --max-time 10 --socks5-hostname "alice:wrong@127.0.0.1:$px" "http://localhost:$web/file/10" \
    >/dev/null 2>&1; then
    fail "$method: wrong SOCKS password accepted"
  fi
  # SIGUSR1 prints the status document, one JSON line; asked again until both
  # transfers' receipts are in (they come as the flows wind down).
  python3 - "$pxpid" "$WORK/status-$method.json" "ss-$method" <<'EOF' || fail "$method: status document"
import json, os, signal, sys, time
pid, out, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
seen, s = 0, None
for _ in range(100):
    os.kill(pid, signal.SIGUSR1)
    for _ in range(200):
        text = open(out).read()
        lines = text[: text.rfind("\n") + 1].splitlines()  # whole lines only
        if len(lines) > seen:
            break
        time.sleep(0.01)
    seen = len(lines)
    s = json.loads(lines[-1])
    if len(s["recent_receipts"]) >= 2:
        break
    time.sleep(0.05)
assert s["version"] == "0.1.0-dev", s
assert s["flows"] >= 2, s
assert len(s["recent_receipts"]) >= 2, s
assert [p["id"] for p in s["paths"]] == [path], s["paths"]
assert s["paths"][0]["down_bytes"] >= 64 << 20, s["paths"][0]
assert s["served"] >= 2, s
EOF
  kill $pxpid $sspid
  wait $pxpid 2>/dev/null || true
  wait $sspid 2>/dev/null || true
  echo "ok $method"
done
