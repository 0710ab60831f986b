#!/usr/bin/env bash
# Captures the ClientHellos Debian's chromium sends to a local nginx (tshark on
# loopback) and compares their fields' values and distributions with many
# hellos of our "chrome" shape (compare_hello.py).
#   tests/tls/chromium/compare_chromium.sh BUILD_DIR
# Each chromium run loads one page whose images come from PORTS other ports of
# the same server: one fresh connection, so one fresh hello, per port.
# Needs root (capture), chromium, nginx, tshark, openssl, python3. Loopback only.
# Exit 77 (skipped) when one of them is missing.
set -euo pipefail
build=${1:?usage: compare_chromium.sh BUILD_DIR}
tool="$build/bin/solbrent-tool"
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-2}
ports_per_run=${PORTS:-20}
ours_count=${OURS:-300}

for prog in chromium nginx tshark openssl python3; do
  command -v "$prog" >/dev/null || { echo "skipped: $prog not installed"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: capturing on loopback needs root"; exit 77; }
[ -x "$tool" ] || { echo "no $tool" >&2; exit 2; }

work=$(mktemp -d /tmp/sb-chromium-XXXXXX)
chmod 755 "$work"  # nginx's workers read the page as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Ports: one for the page, PORTS for the images of each run.
n_ports=$((1 + runs * ports_per_run))
read -r -a ports <<<"$(python3 - "$n_ports" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)"
page_port=${ports[0]}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/k.pem" -out "$work/c.pem" \
  -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1
mkdir -p "$work/www"
printf 'x' >"$work/www/p.png"
listen=""
filter=""
for p in "${ports[@]}"; do
  listen="$listen listen 127.0.0.1:$p ssl http2;"
  filter="$filter or dst port $p"
done
for r in $(seq 1 "$runs"); do
  {
    echo '<!doctype html><html><body>'
    for i in $(seq 1 "$ports_per_run"); do
      echo "<img src=\"https://localhost:${ports[$(((r - 1) * ports_per_run + i))]}/p.png\">"
    done
    echo '</body></html>'
  } >"$work/www/run$r.html"
done
cat >"$work/nginx.conf" <<CONF
worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 256; }
http { access_log off; client_body_temp_path $work/body;
  server { $listen ssl_certificate $work/c.pem; ssl_certificate_key $work/k.pem; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' &
pids+=($!)

tshark -i lo -f "tcp and (${filter# or })" -w "$work/cap.pcapng" >"$work/tshark.log" 2>&1 &
tshark_pid=$!
pids+=($tshark_pid)

# Wait (bounded) for the two events the runs need: tshark capturing, nginx listening.
ready=""
for _ in $(seq 200); do
  if grep -q "Capturing on" "$work/tshark.log" 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/$page_port") 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.05
done
[ -n "$ready" ] || { echo "capture or server did not start" >&2; cat "$work/tshark.log" "$work/error.log" >&2; exit 2; }

echo "chromium: $(chromium --version 2>/dev/null)"
for r in $(seq 1 "$runs"); do
  # A fresh profile per run: no session to resume, no state carried over.
  timeout 60 chromium --headless=new --no-sandbox --disable-gpu --ignore-certificate-errors \
    --user-data-dir="$work/profile$r" --dump-dom "https://localhost:$page_port/run$r.html" \
    >/dev/null 2>>"$work/chromium.log" || true
done
# SIGINT makes tshark write out what it holds before it exits.
kill -INT "$tshark_pid" 2>/dev/null || true
wait "$tshark_pid" 2>/dev/null || true

# The first ClientHello of every TCP connection.
tshark -r "$work/cap.pcapng" -Y "tls.handshake.type == 1" -T fields -e tcp.stream -e tcp.payload 2>/dev/null |
  sort -s -n -u -k1,1 | cut -f2 | tr -d ':' >"$work/browser.hex"
if [ ! -s "$work/browser.hex" ]; then
  echo "no ClientHello captured" >&2
  tail -5 "$work/chromium.log" >&2
  exit 2
fi
"$tool" hello --fp chrome --sni localhost --count "$ours_count" >"$work/ours.hex"
python3 "$here/compare_hello.py" "$work/browser.hex" "$work/ours.hex"
