#!/usr/bin/env bash
# Captures the ClientHello Debian's chromium sends to a local nginx (tshark on
# loopback) and compares it field by field with our "chrome" shape.
#   tests/tls/chromium/compare_chromium.sh BUILD_DIR
# Needs root (capture), chromium, nginx, tshark, openssl. Loopback only.
set -euo pipefail
build=${1:?usage: compare_chromium.sh BUILD_DIR}
tool="$build/bin/solbrent-tool"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/sb-chromium-XXXXXX)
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
mkdir -p "$work/www" && echo page > "$work/www/index.html"
cat > "$work/nginx.conf" <<CONF
worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 32; }
http { access_log off; client_body_temp_path $work/body;
  server { listen 127.0.0.1:$port ssl http2; ssl_certificate $work/c.pem; ssl_certificate_key $work/k.pem; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' &
pids+=($!)

tshark -i lo -f "tcp dst port $port" -w "$work/cap.pcapng" >"$work/tshark.log" 2>&1 &
pids+=($!)
# Wait (bounded) for the capture file: it appears once packets can be recorded.
for _ in $(seq 100); do [ -s "$work/cap.pcapng" ] && break; sleep 0.1; done

timeout 60 chromium --headless=new --no-sandbox --disable-gpu --ignore-certificate-errors \
  --user-data-dir="$work/profile" --dump-dom "https://localhost:$port/" >/dev/null 2>"$work/chromium.log" || true
# SIGINT makes tshark write out what it holds before it exits.
kill -INT "${pids[1]}" 2>/dev/null || true
wait "${pids[1]}" 2>/dev/null || true

tshark -r "$work/cap.pcapng" -Y "tls.handshake.type == 1" -T fields -e tcp.payload | head -1 | tr -d ':\n' >"$work/browser.hex"
if [ ! -s "$work/browser.hex" ]; then
  echo "no ClientHello captured" >&2
  tail -5 "$work/chromium.log" >&2
  exit 2
fi
"$tool" hello --fp chrome --sni localhost >"$work/ours.hex"
echo "chromium: $(chromium --version 2>/dev/null)"
python3 "$here/compare_hello.py" "$work/browser.hex" "$work/ours.hex"
