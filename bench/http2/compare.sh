#!/usr/bin/env bash
# One 256 MiB download over HTTP/2 from the same nginx on loopback, in the
# same run: our browser transport (http2_download) against curl --http2.
# Prints throughput and CPU seconds per GiB (the client process only) for
# each, and the ratio ours/curl.
#
#   bench/http2/compare.sh [BIN_DIR]      (default build/bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BIN=$(cd "${1:-$root/build/bin}" && pwd)
source "$root/tests/e2e/lib.sh"

# A CA and a server certificate for localhost, made for this run.
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj /CN=Bench-CA >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost \
  >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile leaf.ext -out leaf.pem \
  >/dev/null 2>&1

docs="$WORK/docs"
mkdir -p "$docs" "$WORK/nginx"
head -c $((256 << 20)) /dev/urandom >"$docs/big"
chmod 755 "$WORK" "$docs"  # nginx's workers run as an unprivileged user
chmod 644 "$docs"/* "$WORK"/leaf.*
web=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$web ssl http2;
    ssl_certificate $WORK/leaf.pem;
    ssl_certificate_key $WORK/leaf.key;
    root $docs;
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$web"
url="https://localhost:$web/big"

# run NAME CMD...: runs the command once, prints "BYTES_PER_SECOND CPU_SECONDS"
# (CPU of the command alone, from the kernel's accounting of the child).
run() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
name, cmd = sys.argv[1], sys.argv[2:]
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.monotonic()
p = subprocess.run(cmd, capture_output=True, text=True)
wall = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
if p.returncode != 0:
    sys.exit(f"{name} failed: {p.stderr.strip()}")
out = p.stdout.split()
size = int(out[0])
if size != 256 << 20:
    sys.exit(f"{name}: download came short: {size} bytes")
if name == "ours" and out[2] != "HTTP/2.0":
    sys.exit(f"ours spoke {out[2]}, not HTTP/2")
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(size / wall, cpu)
PY
}

ours() { run ours "$BIN/http2_download" "$url" "$WORK/ca.pem"; }
theirs() { run curl curl -sS --http2 --cacert "$WORK/ca.pem" -o /dev/null -w '%{size_download} 0 %{http_version}' "$url"; }

ours >/dev/null  # warm both up once
theirs >/dev/null
read -r o_bps o_cpu < <(ours)
read -r t_bps t_cpu < <(theirs)

ratio() { python3 -c "a, b = float('$1'), float('$2'); print(f'{a / b:.2f}' if b else 'n/a')"; }
mib() { python3 -c "print(f'{float(\"$1\") / (1 << 20):.1f}')"; }
per_gib() { python3 -c "print(f'{float(\"$1\") * 4:.2f}')"; }  # 256 MiB = 1/4 GiB

printf '%-34s %12s %12s %8s\n' "figure" "ours" "curl" "ratio"
printf '%-34s %12s %12s %8s\n' "one 256 MiB download, MiB/s" "$(mib "$o_bps")" "$(mib "$t_bps")" "$(ratio "$o_bps" "$t_bps")"
printf '%-34s %12s %12s %8s\n' "CPU seconds per GiB" "$(per_gib "$o_cpu")" "$(per_gib "$t_cpu")" \
  "$(ratio "$o_cpu" "$t_cpu")"
