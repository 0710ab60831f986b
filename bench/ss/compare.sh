#!/usr/bin/env bash
# Our proxy (solbrent-tool proxy) against shadowsocks-libev's own client
# (ss-local), both as SOCKS5 proxies for curl, in the same run, against the
# same ss-server and the same nginx on loopback. Prints each figure and the
# ratio ours/theirs:
#   - throughput of one 256 MiB download
#   - throughput of 32 parallel downloads (32 MiB each)
#   - CPU seconds per GiB carried (the proxy process only)
#   - resident memory holding 1000 idle flows
#   - bytes per idle flow: (RSS with 1000 idle flows - RSS of the same
#     process just before they were opened) / 1000
#
#   bench/ss/compare.sh [BIN_DIR]      (default build/bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BIN=${1:-$root/build/bin}
source "$root/tests/e2e/lib.sh"
ulimit -n 65536 2>/dev/null || true
METHOD=${METHOD:-aes-256-gcm}

# nginx serving files from memory.
docs="$WORK/docs"
mkdir -p "$docs" "$WORK/nginx"
head -c $((256 << 20)) /dev/urandom >"$docs/big"
head -c $((32 << 20)) /dev/urandom >"$docs/mid"
chmod 755 "$WORK" "$docs"  # nginx's workers run as an unprivileged user
chmod 644 "$docs"/*
web=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  keepalive_timeout 600s;
  server { listen 127.0.0.1:$web; listen [::1]:$web; root $docs; }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$web"

ssport=$(free_port)
ss-server -s 127.0.0.1 -p "$ssport" -k bench-pass -m "$METHOD" -n 65536 >"$WORK/ss-server.log" 2>&1 &
PIDS+=($!)
wait_port "$ssport"

ours=$(free_port)
ss_link "$METHOD" bench-pass "$ssport" bench >"$WORK/cat.txt"
"$BIN/solbrent-tool" proxy --catalogue "$WORK/cat.txt" --listen "127.0.0.1:$ours" 2>"$WORK/ours.log" &
ours_pid=$!
PIDS+=($ours_pid)
theirs=$(free_port)
ss-local -s 127.0.0.1 -p "$ssport" -l "$theirs" -b 127.0.0.1 -k bench-pass -m "$METHOD" -n 65536 \
  >"$WORK/ss-local.log" 2>&1 &
theirs_pid=$!
PIDS+=($theirs_pid)
wait_port "$ours"
wait_port "$theirs"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

one() {  # one PORT → bytes per second of one 256 MiB download
  local out
  out=$(curl -sS -o /dev/null -w '%{speed_download} %{size_download}' --socks5-hostname "127.0.0.1:$1" \
    "http://localhost:$web/big")
  [ "${out#* }" -eq $((256 << 20)) ] || { echo "download came short: $out" >&2; exit 1; }
  echo "${out% *}"
}

parallel() {  # parallel PORT → bytes per second over 32 downloads of 32 MiB
  local start end i pids=() total=0 n
  start=$(date +%s.%N)
  for i in $(seq 1 32); do
    curl -sS -o /dev/null -w '%{size_download}\n' --socks5-hostname "127.0.0.1:$1" \
      "http://localhost:$web/mid" >"$WORK/par.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(date +%s.%N)
  for i in $(seq 1 32); do n=$(cat "$WORK/par.$i"); total=$((total + n)); done
  [ "$total" -eq $((32 * (32 << 20))) ] || { echo "parallel downloads came short: $total bytes" >&2; exit 1; }
  python3 -c "print($total / ($end - $start))"
}

idle_rss() {  # idle_rss PORT PID → "KiB before, KiB while holding 1000 idle flows"
  python3 - "$1" "$web" "$2" <<'PY'
import socket, sys, time
port, web, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return line.split()[1]
before = rss()
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    name = b"localhost"
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + web.to_bytes(2, "big"))
    r = b""
    while len(r) < 10:
        r += s.recv(10 - len(r))
    conns.append(s)
time.sleep(3)  # every flow has dialed its server by now
print(before, rss())
for s in conns:
    s.close()
PY
}

ratio() { python3 -c "a, b = float('$1'), float('$2'); print(f'{a / b:.2f}' if b else 'n/a')"; }
mib() { python3 -c "print(f'{float(\"$1\") / (1 << 20):.1f}')"; }

one "$ours" >/dev/null || true  # warm both up once
one "$theirs" >/dev/null

c0=$(cpu_ticks "$ours_pid"); o1=$(one "$ours"); o32=$(parallel "$ours"); c1=$(cpu_ticks "$ours_pid")
d0=$(cpu_ticks "$theirs_pid"); t1=$(one "$theirs"); t32=$(parallel "$theirs"); d1=$(cpu_ticks "$theirs_pid")
hz=$(getconf CLK_TCK)
gib=$(python3 -c "print((256 + 32 * 32) / 1024)")
ocpu=$(python3 -c "print(($c1 - $c0) / $hz / $gib)")
tcpu=$(python3 -c "print(($d1 - $d0) / $hz / $gib)")
read -r orss0 orss < <(idle_rss "$ours" "$ours_pid")
read -r trss0 trss < <(idle_rss "$theirs" "$theirs_pid")
oflow=$(((orss - orss0) * 1024 / 1000))
tflow=$(((trss - trss0) * 1024 / 1000))

printf '%-34s %12s %12s %8s\n' "figure" "ours" "ss-local" "ratio"
printf '%-34s %12s %12s %8s\n' "one 256 MiB download, MiB/s" "$(mib "$o1")" "$(mib "$t1")" "$(ratio "$o1" "$t1")"
printf '%-34s %12s %12s %8s\n' "32 parallel downloads, MiB/s" "$(mib "$o32")" "$(mib "$t32")" "$(ratio "$o32" "$t32")"
printf '%-34s %12.2f %12.2f %8s\n' "CPU seconds per GiB" "$ocpu" "$tcpu" "$(ratio "$ocpu" "$tcpu")"
printf '%-34s %12s %12s %8s\n' "RSS with 1000 idle flows, KiB" "$orss" "$trss" "$(ratio "$orss" "$trss")"
printf '%-34s %12s %12s %8s\n' "bytes per idle flow" "$oflow" "$tflow" "$(ratio "$oflow" "$tflow")"
