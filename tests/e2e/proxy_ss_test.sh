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
    2>"$WORK/proxy-$method.log" &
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
  kill $pxpid $sspid
  wait $pxpid 2>/dev/null || true
  wait $sspid 2>/dev/null || true
  echo "ok $method"
done
