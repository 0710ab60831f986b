#!/usr/bin/env bash
# The catalogue through the provider's doors, in a network namespace of the
# test's own where nft rejects the provider's main hosts (127.0.0.2, .3):
#  1. two doors are dead (nothing listens on .4, .5), the third (.6) serves
#     the catalogue: connect gets it fresh;
#  2. every listed address is dead: the signed door list from a DNS-over-HTTPS
#     resolver (.8, signed with the provider's key) names a door (.9) that
#     serves it; the list of the first resolver (.7) is signed with another
#     key and names .10, which is never asked;
#  3. that door dead too: the saved copy carries the connection.
set -euo pipefail
if [ -z "${SOLBRENT_E2E_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    exec env SOLBRENT_E2E_NETNS=1 unshare -n "$0" "$@"
  else
    exec env SOLBRENT_E2E_NETNS=1 unshare -rn "$0" "$@"
  fi
fi
ip link set lo up
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
BIN=${1:?usage: session_doors_test.sh BIN_DIR}
source "$here/session_common.sh"

start_ss p1; p1=$SS_PORT
P=$(free_port)  # every provider address listens on this port, each on its own 127.0.0.x
make_cert doors IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9,IP:127.0.0.10
D="$WORK/doors"
mkdir -p "$D/sub" "$D/api/sub"
native_catalogue "doors" "$PROBE_URL" "p1:$p1" | tee "$D/sub/e2e" >"$D/api/sub/e2e"

# The signed door lists: payload "v1|origins|unix time", URL-safe base64 of
# it, ".", URL-safe base64 of its ECDSA P-256 signature (DER).
b64u() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/good.key" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/other.key" 2>/dev/null
key=$(openssl pkey -in "$WORK/good.key" -pubout -outform DER | base64 -w0)
signed() {  # signed KEYFILE ORIGINS → the TXT text
  local payload="v1|$2|$(date +%s)"
  printf '%s.%s' "$(printf %s "$payload" | b64u)" "$(printf %s "$payload" | openssl dgst -sha256 -sign "$1" | b64u)"
}
answer() {  # answer TEXT → a DNS JSON answer with TEXT cut into quoted strings of 200
  local t=$1 data="" i
  for ((i = 0; i < ${#t}; i += 200)); do data+="\\\"${t:i:200}\\\" "; done
  printf '{"Status":0,"Answer":[{"name":"doors.e2e.test.","type":16,"TTL":300,"data":"%s"}]}\n' "${data% }"
}
answer "$(signed "$WORK/other.key" "https://127.0.0.10:$P")" >"$D/txt-other.json"
answer "$(signed "$WORK/good.key" "https://127.0.0.9:$P")" >"$D/txt-good.json"

servers=""
for ip in 2 3 6 9 10; do
  servers+="
  server {
    listen 127.0.0.$ip:$P ssl http2;
    ssl_certificate $WORK/doors.pem;
    ssl_certificate_key $WORK/doors.key;
    access_log $WORK/access-$ip.log;
    root $D;
    default_type application/json;
  }"
done
servers+="
  server {
    listen 127.0.0.7:$P ssl;
    ssl_certificate $WORK/doors.pem;
    ssl_certificate_key $WORK/doors.key;
    access_log $WORK/access-7.log;
    location = /dns-query { default_type application/dns-json; alias $D/txt-other.json; }
  }
  server {
    listen 127.0.0.8:$P ssl;
    ssl_certificate $WORK/doors.pem;
    ssl_certificate_key $WORK/doors.key;
    access_log $WORK/access-8.log;
    location = /resolve { default_type application/dns-json; alias $D/txt-good.json; }
  }"
start_nginx doors "" "$servers"
wait_until 10 "the provider's servers listen" curl -sf --cacert "$WORK/ca.pem" -o /dev/null "https://127.0.0.9:$P/sub/e2e"
for f in "$WORK"/access-*.log; do : >"$f"; done  # nginx appends: what follows is the service's

cat >"$PROVIDER" <<JSON
{"primary_host":"127.0.0.2:$P","secondary_host":"127.0.0.3:$P","extra_roots":"$WORK/ca.pem",
 "doors":"door=https://127.0.0.4:$P/api, door=https://127.0.0.5:$P/api, door=https://127.0.0.6:$P/api, host=127.0.0.11:$P, txt=doors.e2e.test, key=$key",
 "resolvers":["https://127.0.0.7:$P/dns-query","https://127.0.0.8:$P/resolve"],
 "probe_download":"$PROBE_URL","probe_no_content":"https://localhost:$WEB_TLS/204"}
JSON
SOURCE_URL="https://127.0.0.2:$P/sub/e2e"

start_service
# While the main host answers, the import takes the address as given.
out=$(ctl import "$SOURCE_URL") || fail "import: $out"
jq_is "$out" '.ok and .paths == 1 and .title == "doors"' || fail "import: $out"
ctl save "$SOURCE_URL" >/dev/null || fail "save"
ctl mode proxy --listen "127.0.0.1:$(free_port)" >/dev/null || fail "mode proxy"

reject() {  # reject LAST_OCTET...: nft answers connections to 127.0.0.X with a reset
  if ! nft list table inet e2e >/dev/null 2>&1; then
    nft add table inet e2e
    nft add chain inet e2e out '{ type filter hook output priority 0; policy accept; }'
  fi
  local x
  for x in "$@"; do nft add rule inet e2e out ip daddr "127.0.0.$x" tcp dport "$P" reject with tcp reset; done
}
asked() { [ -s "$WORK/access-$1.log" ] && grep -q "$2" "$WORK/access-$1.log"; }
reconnect() {
  ctl disconnect >/dev/null
  ctl connect --timeout 90 >"$WORK/connect.out" || fail "connect: $(cat "$WORK/connect.out")"
}
reject 2 3
out=$(ctl import "$SOURCE_URL" 2>&1) && fail "import succeeded with the main hosts rejected: $out"

# 1. The third door serves.
reconnect
out=$(ctl state)
jq_is "$out" '.state == "on" and (has("from_saved") | not)' || fail "1: state: $out"
asked 6 'GET /api/sub/e2e' || fail "1: the third door was not asked"
! asked 9 'GET' || fail "1: the signed door was asked although a listed door answered"

# 2. Every listed address dead: the signed list finds the fourth door.
reject 6
reconnect
out=$(ctl state)
jq_is "$out" '.state == "on" and (has("from_saved") | not)' || fail "2: state: $out"
asked 7 'GET /dns-query?name=doors.e2e.test&type=TXT' || fail "2: the first resolver was not asked"
asked 8 'GET /resolve?name=doors.e2e.test&type=TXT' || fail "2: the second resolver was not asked"
asked 9 'GET /api/sub/e2e' || fail "2: the signed door was not asked"
! asked 10 'GET' || fail "2: the door of the list signed with another key was asked"

# 3. No address answers: the saved copy.
reject 9
reconnect
out=$(ctl state)
jq_is "$out" '.state == "on" and .from_saved == true' || fail "3: state: $out"
ctl disconnect >/dev/null
echo "ok session doors"
