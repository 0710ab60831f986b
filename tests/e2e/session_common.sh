# A catalogue server for the session scripts: nginx with the test CA's
# certificate on port $WEB_TLS (the catalogue at /sub/e2e, the proving
# download at /probe, an empty 204 at /204) and plain HTTP on port $WEB
# (files for downloads, /slow/ rate-limited to 2 MiB/s), both on 127.0.0.1
# and ::1, and the provider file that points the service at it. Traffic
# through the service names the servers "localhost": the switchboard
# refuses loopback addresses given as literals.
# After sourcing lib.sh; sets WEB, WEB_TLS, DOCS, SOURCE_URL, PROVIDER.
make_ca
make_cert web IP:127.0.0.1,DNS:localhost
DOCS="$WORK/docs"
mkdir -p "$DOCS/sub" "$DOCS/slow"
head -c 262144 /dev/urandom >"$DOCS/probe"
WEB=$(free_port)
WEB_TLS=$(free_port)
start_nginx web "$WEB_TLS" "
  server {
    listen 127.0.0.1:$WEB_TLS ssl http2;
    listen [::1]:$WEB_TLS ssl http2;
    ssl_certificate $WORK/web.pem;
    ssl_certificate_key $WORK/web.key;
    root $DOCS;
    location /sub/ { default_type application/json; }
    location = /204 { return 204; }
    location = /sub/refused { return 403 'account_blocked'; }
  }
  server {
    listen 127.0.0.1:$WEB;
    listen [::1]:$WEB;
    # One request per connection: a flow through the service ends with its
    # download (and leaves its receipt) instead of idling in keep-alive.
    keepalive_timeout 0;
    root $DOCS;
    location /slow/ { limit_rate 2m; }
  }"
wait_port "$WEB"
SOURCE_URL="https://127.0.0.1:$WEB_TLS/sub/e2e"
PROVIDER="$WORK/provider.json"
cat >"$PROVIDER" <<JSON
{"primary_host":"127.0.0.1:$WEB_TLS","secondary_host":"127.0.0.1:$WEB_TLS","extra_roots":"$WORK/ca.pem",
 "probe_download":"https://localhost:$WEB_TLS/probe","probe_no_content":"https://localhost:$WEB_TLS/204"}
JSON
PROBE_URL="https://localhost:$WEB_TLS/probe"

# adopt TITLE NAME:PORT...: serves that catalogue, imports and saves it.
adopt() {
  serve_catalogue "$@"
  local got
  got=$(ctl import "$SOURCE_URL") || fail "import: $got"
  jq_is "$got" ".ok == true and .source == \"$SOURCE_URL\" and .title == \"$1\" and .paths == $(($# - 1))" ||
    fail "import reply: $got"
  ctl save "$SOURCE_URL" >/dev/null || fail "save"
}
# serve_catalogue TITLE NAME:PORT...: what /sub/e2e answers from now on.
serve_catalogue() {
  local title=$1
  shift
  native_catalogue "$title" "$PROBE_URL" "$@" | put_file "$DOCS/sub/e2e"
}
