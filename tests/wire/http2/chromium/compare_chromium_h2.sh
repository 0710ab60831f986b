#!/usr/bin/env bash
# Chromium's HTTP/2 connection preface and first request against ours, frame
# by frame: both load https://localhost:PORT/ from a local nginx; chromium's
# traffic is captured on loopback and decrypted with its key log, ours is the
# plaintext our client wrote. The same reader (h2_wire describe) turns both
# into lines, and compare_frames.py prints them side by side.
#   tests/wire/http2/chromium/compare_chromium_h2.sh PATH/TO/h2_wire
# Needs root (capture), chromium, nginx, tshark, openssl, python3. Loopback only.
# Exit 77 (skipped) when one of them is missing.
set -euo pipefail
tool=${1:?usage: compare_chromium_h2.sh PATH/TO/h2_wire}
here=$(cd "$(dirname "$0")" && pwd)

for prog in chromium nginx tshark openssl python3; do
  command -v "$prog" >/dev/null || { echo "skipped: $prog not installed"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: capturing on loopback needs root"; exit 77; }
[ -x "$tool" ] || { echo "no $tool" >&2; exit 2; }

work=$(mktemp -d /tmp/sb-h2-chromium-XXXXXX)
chmod 755 "$work"  # nginx's workers read the page as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/k.pem" -out "$work/c.pem" \
  -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1
mkdir -p "$work/www"
echo '<!doctype html><html><body>solbrent</body></html>' >"$work/www/index.html"
cat >"$work/nginx.conf" <<CONF
worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/body;
  server { listen 127.0.0.1:$port ssl http2; ssl_certificate $work/c.pem; ssl_certificate_key $work/k.pem;
           root $work/www; location = /favicon.ico { return 204; } } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' &
pids+=($!)
# One capture of one chromium page load; sets `found` when the decrypted
# client preface is in browser.bin. Under load the capture can start after
# the page load is already over, so the caller tries a few times.
capture_once() {
  tshark -i lo -f "tcp port $port" -w "$work/cap.pcapng" >"$work/tshark.log" 2>&1 &
  tshark_pid=$!
  pids+=($tshark_pid)

  # Wait (bounded) for tshark capturing and nginx listening.
  ready=""
  for _ in $(seq 200); do
    if grep -q "Capturing on" "$work/tshark.log" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      ready=1
      break
    fi
    sleep 0.05
  done
  [ -n "$ready" ] || { echo "capture or server did not start" >&2; cat "$work/tshark.log" "$work/error.log" >&2; exit 2; }

  echo "chromium: $(chromium --version 2>/dev/null)"
  SSLKEYLOGFILE="$work/keys.log" timeout 60 chromium --headless=new --no-sandbox --disable-gpu \
    --ignore-certificate-errors --user-data-dir="$work/profile" --dump-dom "https://localhost:$port/" \
    >/dev/null 2>>"$work/chromium.log" || true
  kill -INT "$tshark_pid" 2>/dev/null || true
  wait "$tshark_pid" 2>/dev/null || true
  [ -s "$work/keys.log" ] || { echo "chromium wrote no key log" >&2; tail -5 "$work/chromium.log" >&2; exit 2; }

  # The decrypted client side of the first TCP connection that carries HTTP/2.
  found=""
  for s in $(tshark -r "$work/cap.pcapng" -T fields -e tcp.stream 2>/dev/null | sort -n -u); do
    tshark -r "$work/cap.pcapng" -o "tls.keylog_file:$work/keys.log" -q -z "follow,tls,raw,$s" 2>/dev/null |
      python3 -c '
import sys
out = bytearray()
body = False
for line in sys.stdin:
    if line.startswith("Node 1:"):
        body = True
        continue
    if not body or line.startswith("="):
        continue
    if not line.startswith("\t"):
        out += bytes.fromhex(line.strip())
sys.stdout.buffer.write(out)
  ' >"$work/browser.bin"
    if head -c 24 "$work/browser.bin" | grep -q "PRI \* HTTP/2.0"; then
      found=1
      break
    fi
  done
}

found=""
for attempt in 1 2 3; do
  rm -rf "$work/profile" "$work/cap.pcapng" "$work/keys.log"
  capture_once
  [ -n "$found" ] && break
  echo "attempt $attempt: no decrypted HTTP/2 client preface in the capture" >&2
done
[ -n "$found" ] || { echo "no decrypted HTTP/2 client preface in the capture" >&2; exit 2; }

"$tool" describe "$work/browser.bin" >"$work/browser.txt"
# Ours is a page load with our own browser header set, as the browser
# transport sends it.
"$tool" fetch "$port" - "$work/ours.bin"
"$tool" describe "$work/ours.bin" >"$work/ours.txt"
python3 "$here/compare_frames.py" "$work/browser.txt" "$work/ours.txt"
