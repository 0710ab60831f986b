# Shared helpers for the end-to-end scripts: free ports, waiting for a port,
# and stopping everything a script started when it exits.
set -euo pipefail

PIDS=()
WORK=$(mktemp -d)
cleanup() {
  for p in "${PIDS[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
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
