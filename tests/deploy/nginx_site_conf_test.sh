#!/usr/bin/env bash
# deploy/nginx-site.conf as nginx reads it: accepted by `nginx -t`; access logs that keep no
# query string (invite and recovery links carry their tokens in one, and so does the Referer of
# the pages they open); /readyz for this machine only. Then served for real on loopback ports:
# a request with a token leaves only its path in every log, and /readyz answers 127.0.0.1 and
# refuses 127.0.0.2.
set -euo pipefail

conf=${1:?usage: nginx_site_conf_test.sh deploy/nginx-site.conf}
nginx=${NGINX:-/usr/sbin/nginx}
if [[ ! -x "$nginx" ]]; then
  echo "skipped: $nginx is not installed"
  exit 77
fi

tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- what the file says ----

# One directive or brace a line, comments gone: "server", "{", "listen 443 ssl http2", "}".
directives=$(sed 's/#.*//' "$conf" | tr '\n' ' ' | awk '{
  gsub(/[{]/, "\n{\n"); gsub(/[}]/, "\n}\n"); gsub(/;/, "\n"); print }' |
  sed 's/^[[:space:]]*//; s/[[:space:]]*$//' | tr -s ' \t' '  ' | grep -v '^$')

formats=$(grep -E '^log_format ' <<<"$directives" || true)
[[ -n "$formats" ]] || fail "no log_format: nginx would log the request line, query string and all"
while read -r line; do
  # $request, $request_uri, $args/$arg_*, $query_string, $is_args hold the query; the Referer of a
  # page opened by a link holds the link.
  if grep -Eq '\$(request|request_uri|args|arg_[a-z0-9_]+|query_string|is_args|http_referer)([^a-z0-9_]|$)' \
    <<<"$line"; then
    fail "log_format keeps the query: $line"
  fi
  grep -Fq '$uri' <<<"$line" || fail "log_format without \$uri: $line"
done <<<"$formats"
names=$(awk '{ print $2 }' <<<"$formats")

# Every server block logs with one of those formats; an access_log outside a server block would
# be added to the http block's own (nginx.conf's default, which logs the query), not replace it.
awk -v names="$names" '
  BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) ok[list[i]] = 1 }
  $0 == "{" { depth++; block[depth] = prev; if (prev == "server") { server = depth; logged = 0 } next }
  $0 == "}" {
    if (depth == server) { if (!logged) { print "a server block has no access_log"; bad = 1 } server = 0 }
    depth--; next
  }
  /^access_log / {
    if (!server) { print "access_log outside a server block: " $0; bad = 1 }
    else if ($2 != "off" && !($3 in ok)) { print "access_log without a query-free format: " $0; bad = 1 }
    else logged = 1
  }
  { prev = $0 }
  END { exit bad }
' <<<"$directives" || fail "access logs"

# The probes: an exact location each, loopback allowed, everyone else denied.
for path in /readyz /metrics; do
  rules=$(awk -v want="location = $path" '
    $0 == "{" { depth++; if (prev == want) inside = depth; next }
    $0 == "}" { if (depth == inside) inside = 0; depth--; next }
    inside && /^(allow|deny) / { print }
    { prev = $0 }' <<<"$directives")
  if [[ "$path" == /metrics && -z "$rules" ]]; then
    # Not forwarded: the site serves it on its own listener (SITE_METRICS_ADDR) only.
    continue
  fi
  want=$'allow 127.0.0.1\nallow ::1\ndeny all'
  [[ "$(grep -v '^allow [0-9a-f.:/]*$' <<<"$rules" | tail -n 1)" == "deny all" ]] &&
    grep -Fxq 'allow 127.0.0.1' <<<"$rules" && grep -Fxq 'allow ::1' <<<"$rules" &&
    ! grep -Fxq 'allow all' <<<"$rules" ||
    fail "location = $path must allow loopback and deny all else; has: ${rules:-nothing} (want $want)"
done

# ---- nginx -t, and a real run on loopback ports ----

free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  fail "no free port"
}
https=$(free_port)
http=$(free_port)
upstream=$(free_port)

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=example.org \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

# The deployed file with this machine's ports, certificate and log directory; each edit must
# find its text, or the copy would not be the file under test.
cp "$conf" "$tmp/site.conf"
edit() {
  grep -Eq "$1" "$tmp/site.conf" || fail "the test expects /$1/ in $conf"
  sed -Ei "s#$1#$2#" "$tmp/site.conf"
}
edit 'server 127\.0\.0\.1:8080;' "server 127.0.0.1:$upstream;"
edit 'listen 443 ssl http2;' "listen 127.0.0.1:$https ssl http2;"
edit 'listen \[::\]:443 ssl http2;' ''
edit 'listen 80;' "listen 127.0.0.1:$http;"
edit 'listen \[::\]:80;' ''
edit '/etc/letsencrypt/live/example\.org/fullchain\.pem' "$tmp/cert.pem"
edit '/etc/letsencrypt/live/example\.org/privkey\.pem' "$tmp/key.pem"
edit '/var/log/nginx/' "$tmp/"

# As Debian's nginx.conf includes a site: inside http, whose own access_log logs everything in
# the combined format.
cat >"$tmp/nginx.conf" <<CONF
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events {}
http {
    access_log $tmp/default.log;
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    include $tmp/site.conf;
    server {
        listen 127.0.0.1:$upstream;
        access_log off;
        location / { return 200 "site\n"; }
    }
}
CONF

"$nginx" -t -q -p "$tmp" -e "$tmp/error.log" -c "$tmp/nginx.conf" ||
  fail "nginx -t refuses the configuration: $(cat "$tmp/error.log")"

"$nginx" -p "$tmp" -e "$tmp/error.log" -c "$tmp/nginx.conf" -g 'daemon off; master_process off;' &
pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$https") 2>/dev/null && break
  sleep 0.1
done

get() { # source address, path: the status code
  curl -sk -o /dev/null -w '%{http_code}' --interface "$1" \
    --resolve "example.org:$https:127.0.0.1" "https://example.org:$https$2"
}
secret=0123456789abcdef0123456789abcdef
[[ "$(get 127.0.0.1 "/register?token=$secret&x=1")" == 200 ]] || fail "the site is not reached"
curl -sk -o /dev/null -H "Referer: https://example.org/register?recovery=$secret" \
  --resolve "example.org:$https:127.0.0.1" "https://example.org:$https/auth/x" ||
  fail "the site is not reached"
curl -s -o /dev/null "http://127.0.0.1:$http/register?token=$secret" || fail "port 80 answers"
[[ "$(get 127.0.0.1 /readyz)" == 200 ]] || fail "/readyz is refused to 127.0.0.1"
[[ "$(get 127.0.0.2 /readyz)" == 403 ]] || fail "/readyz answers 127.0.0.2"
[[ "$(get 127.0.0.2 /healthz)" == 200 ]] || fail "only the probe is restricted"

kill "$pid"
wait "$pid" || true
pid=

logs=$(cat "$tmp"/*.log)
if grep -Fq "$secret" <<<"$logs"; then
  fail "a token reached a log: $(grep -F "$secret" "$tmp"/*.log)"
fi
grep -q 'GET /register ' <<<"$logs" || fail "the access log lacks the path: $logs"
echo "ok"
