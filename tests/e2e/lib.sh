# Shared helpers for the end-to-end scripts: free ports, waiting for a port,
# and stopping everything a script started when it exits.
set -euo pipefail

PIDS=()
WORK=$(mktemp -d)
cleanup() {
  local p i alive
  for p in "${PIDS[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  # Up to 10 s for them to end; whatever hangs is killed outright.
  for ((i = 0; i < 100; i++)); do
    alive=""
    for p in "${PIDS[@]:-}"; do
      [ -n "$p" ] && kill -0 "$p" 2>/dev/null && alive=1
    done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for p in "${PIDS[@]:-}"; do
    [ -n "$p" ] && kill -KILL "$p" 2>/dev/null || true
  done
  for p in "${PIDS[@]:-}"; do
    [ -n "$p" ] && wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# free_port: a port below the kernel's ephemeral range (see tests/support/process.cpp),
# from a slice of its own for this script; each call a new one (it runs in a
# subshell, so the count lives in a file).
free_port() {
  local base=$((20000 + ($$ % 600) * 20)) start n port
  start=$(cat "$WORK/.next_port" 2>/dev/null || echo 0)
  for ((n = start; n < start + 12000; n++)); do
    port=$((base + n % 12000))
    ((port >= 32000)) && port=$((port - 12000))
    if python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])))' "$port" 2>/dev/null; then
      echo $((n + 1)) >"$WORK/.next_port"
      echo "$port"
      return 0
    fi
  done
  return 1
}

# wait_port PORT [SECONDS]: until something accepts on 127.0.0.1:PORT.
wait_port() {
  local port=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $port after ${limit}s" >&2
  return 1
}

# ss_link METHOD PASSWORD PORT NAME: a SIP002 share link.
ss_link() {
  local userinfo
  userinfo=$(printf '%s:%s' "$1" "$2" | base64 -w0 | tr '+/' '-_' | tr -d '=')
  printf 'ss://%s@127.0.0.1:%s#%s\n' "$userinfo" "$3" "$4"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails the script with WHAT when SECONDS pass first.
wait_until() {
  local limit=$1 what=$2 end
  shift 2
  end=$(($(date +%s%N) / 1000000 + limit * 1000))
  until "$@"; do
    (($(date +%s%N) / 1000000 < end)) || fail "$what (not within ${limit}s)"
    sleep 0.1
  done
}

# port_closed PORT: nothing accepts on 127.0.0.1:PORT.
port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# make_ca: a test certificate authority, $WORK/ca.pem and $WORK/ca.key.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=e2e-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
}

# make_cert NAME SUBJECT_ALT_NAMES: $WORK/NAME.pem and $WORK/NAME.key signed by
# the test CA, e.g. make_cert web IP:127.0.0.1,DNS:localhost.
make_cert() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$WORK/$1.key" -out "$WORK/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$2" >"$WORK/$1.ext"
  openssl x509 -req -in "$WORK/$1.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile "$WORK/$1.ext" -out "$WORK/$1.pem" 2>/dev/null
}

# start_nginx NAME PORT SERVERS: nginx in the foreground with its files under
# $WORK/nginx-NAME (logs there too: access.log shows what was asked); SERVERS
# is the text inside http { }. Waits until 127.0.0.1:PORT accepts (PORT may
# be empty when nothing listens on 127.0.0.1). Sets NGINX_PID.
start_nginx() {
  local dir="$WORK/nginx-$1" user=""
  mkdir -p "$dir/tmp"
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >"$dir/nginx.conf" <<CONF
$user
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  $3
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stderr.log" 2>&1 &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
  if [ -n "$2" ]; then wait_port "$2" || { cat "$dir/stderr.log" "$dir/error.log" >&2; fail "nginx $1 did not start"; }; fi
}

# start_ss NAME [PORT]: an ss-server (aes-256-gcm, password pw-NAME) on
# 127.0.0.1; sets SS_PORT and SS_PID.
start_ss() {
  SS_PORT=${2:-$(free_port)}
  ss-server -s 127.0.0.1 -p "$SS_PORT" -k "pw-$1" -m aes-256-gcm -u >"$WORK/ss-$1.log" 2>&1 &
  SS_PID=$!
  PIDS+=($SS_PID)
  wait_port "$SS_PORT"
}

# ss_uri NAME PORT: the share link of start_ss's server.
ss_uri() { ss_link aes-256-gcm "pw-$1" "$2" "$1"; }

# native_catalogue TITLE PROBE NAME:PORT...: a catalogue in the native JSON
# format, one Shadowsocks path per NAME:PORT.
native_catalogue() {
  local title=$1 probe=$2 sep="" item
  shift 2
  printf '{"v":1,"title":"%s","probe_urls":["%s"],"paths":[' "$title" "$probe"
  for item in "$@"; do
    printf '%s{"id":"%s","uri":"%s"}' "$sep" "${item%%:*}" "$(ss_uri "${item%%:*}" "${item#*:}")"
    sep=,
  done
  printf ']}\n'
}

# put_file PATH: standard input to PATH, replacing it in one rename (a
# server never reads half a file).
put_file() { cat >"$1.tmp" && mv -f "$1.tmp" "$1"; }

# The service under test: state folder $STATE, socket $SOCK, provider file
# $PROVIDER (unset: none). start_service sets SVC_PID.
STATE="$WORK/state"
SOCK="$WORK/control.sock"
PROVIDER=""
ctl() { SOLBRENT_CONTROL_SOCKET="$SOCK" "$BIN/solbrent-ctl" "$@"; }
start_service() {
  SOLBRENT_STATE_DIR="$STATE" SOLBRENT_CONTROL_SOCKET="$SOCK" SOLBRENT_PROVIDER_FILE="$PROVIDER" \
    "$BIN/solbrent-service" run >>"$WORK/service.out" 2>&1 &
  SVC_PID=$!
  PIDS+=($SVC_PID)
  wait_until 20 "the service answers" service_answers
}
# Any reply counts (exit code 1 is "no reply").
service_answers() {
  local rc=0
  ctl -t 2 version >/dev/null 2>&1 || rc=$?
  [ "$rc" -ne 1 ]
}
# stop_service [SIGNAL]: SIGTERM by default; waits up to 30 s for the exit.
stop_service() {
  kill -"${1:-TERM}" "$SVC_PID" 2>/dev/null || true
  wait_until 30 "the service ends" service_gone
  wait "$SVC_PID" 2>/dev/null || true
}
service_gone() { ! kill -0 "$SVC_PID" 2>/dev/null; }

# jq_is JSON FILTER: the filter holds for JSON; state_is FILTER: for the state.
jq_is() { jq -e "$2" >/dev/null <<<"$1"; }
state_is() { jq_is "$(ctl state)" "$1"; }
service_log() { cat "$STATE/service.log" 2>/dev/null || true; }
