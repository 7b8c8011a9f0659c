#!/usr/bin/env bash
# Runs the platform's gateway: fills gateway/nginx.conf.in into the state
# folder, makes the TLS certificate there unless a usable one is there
# already, prints the addresses and the hash Chromium trusts the certificate
# by, and becomes nginx (in the foreground, its prefix the state folder), so
# the caller's pid is nginx's and SIGTERM stops it.
#
# usage: gateway/run.sh --state DIR --listen HOST:PORT [--domain D]
#          [--service URL] [--sim URL] [--site DIR] [--upstream-timeout S]
#   --state DIR       nginx's prefix: nginx.conf, gateway.crt, gateway.key,
#                     spki.txt, requests.log (one JSON object a request),
#                     the pid file, the sign-in socket and temp files
#   --listen HOST:PORT  where to listen; nginx cannot report a port it
#                     picked, so the caller chooses one
#   --domain D        the box domain (default tidewell.test)
#   --service URL     the service behind app.D (default http://127.0.0.1:8080)
#   --sim URL         the simulator behind ai.D/_sim/ (default: none, 404)
#   --site DIR        the files of ai.D (default: the tree's web/store)
#   --upstream-timeout S  seconds a service or simulator answer may take
#                     (default 60; then 504)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# The demo users, "id name": who may sign in, the first one signed in
# without a cookie. Ids are letters, digits and "-": they go into regular
# expressions and JSON as they are.
demo_users=("u-alice Alice" "u-bob Bob")
# A reused certificate has at least this many seconds left.
cert_days=30
cert_min_left=86400

state="" listen="" domain="tidewell.test" service="http://127.0.0.1:8080" sim=""
site="$(cd "$here/.." && pwd)/web/store" timeout=60

fail() { echo "gateway: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case "$1" in
    --state) state="$2" ;;
    --listen) listen="$2" ;;
    --domain) domain="${2,,}" ;;
    --service) service="$2" ;;
    --sim) sim="$2" ;;
    --site) site="$2" ;;
    --upstream-timeout) timeout="$2" ;;
    *) fail "unknown flag $1" ;;
  esac
  shift 2
done

# Every value lands in nginx's configuration: each is checked against its
# form, so none can end a directive or bring in a variable of its own.
folder() {
  local name=$1 value=$2
  [[ $value == /* ]] || fail "$name must be an absolute path, not '$value'"
  [[ $value != *[\"\\\$@]* && ! $value =~ [[:cntrl:]] ]] ||
    fail "$name may not hold quotes, backslashes, '\$', '@' or control characters: $value"
}
upstream() {
  local name=$1 value=$2
  [[ $value =~ ^http://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:]+\])(:[0-9]{1,5})?/?$ ]] ||
    fail "$name takes http://HOST:PORT, not '$value'"
}
[ -n "$state" ] || fail "--state is required"
[ -n "$listen" ] || fail "--listen is required"
folder --state "$state"
folder --site "$site"
[[ $listen =~ ^([0-9.]+|\[[0-9A-Fa-f:]+\]|localhost):([0-9]{1,5})$ ]] &&
  [ "${BASH_REMATCH[2]}" -ge 1 ] && [ "${BASH_REMATCH[2]}" -le 65535 ] ||
  fail "--listen takes HOST:PORT with a port from 1 to 65535, not '$listen'"
[[ $domain =~ ^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$ ]] ||
  fail "--domain takes a domain name such as tidewell.test, not '$domain'"
upstream --service "$service"
[ -z "$sim" ] || upstream --sim "$sim"
[[ $timeout =~ ^[1-9][0-9]{0,4}$ ]] || fail "--upstream-timeout takes whole seconds, not '$timeout'"
[ -d "$site" ] || echo "gateway: no site folder $site; ai.$domain will answer 404" >&2
# Without a URI part proxy_pass passes each request's path as sent.
service="${service%/}"
sim="${sim%/}"

mkdir -p "$state/tmp"
chmod 700 "$state"

# The certificate stays across starts, so a browser tab open on the page
# keeps trusting it; a new one only when it is missing, ends within a day,
# or names another domain.
cert="$state/gateway.crt" key="$state/gateway.key"
usable_cert() {
  [ -s "$cert" ] && [ -s "$key" ] &&
    openssl x509 -in "$cert" -noout -checkend "$cert_min_left" >/dev/null 2>&1 &&
    openssl x509 -in "$cert" -noout -checkhost "app.$domain" 2>/dev/null | grep -q " does match"
}
if ! usable_cert; then
  # Written beside and renamed, so no reader sees half a file. No key usage
  # extension: OpenSSL takes a self-signed certificate lacking keyCertSign
  # in one as no issuer, and a client trusting exactly this one (curl
  # --cacert) could not verify it.
  made="$(
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$key.tmp" -out "$cert.tmp" -days "$cert_days" \
      -subj "/O=tidewell-gateway/CN=ai.$domain" \
      -addext "subjectAltName=DNS:ai.$domain,DNS:app.$domain,DNS:*.$domain" \
      -addext "basicConstraints=critical,CA:FALSE" \
      -addext "extendedKeyUsage=serverAuth" 2>&1
  )" || fail "openssl could not make a certificate: $made"
  chmod 644 "$cert.tmp"
  mv -f "$key.tmp" "$key"
  mv -f "$cert.tmp" "$cert"
fi
# base64(SHA-256(SubjectPublicKeyInfo)): what Chromium's
# --ignore-certificate-errors-spki-list takes.
spki="$(openssl x509 -in "$cert" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | openssl enc -base64)"
echo "$spki" >"$state/spki.txt.tmp" && mv -f "$state/spki.txt.tmp" "$state/spki.txt"

cookie_users="" body_users="" users_json=""
for entry in "${demo_users[@]}"; do
  read -r id name <<<"$entry"
  cookie_users+="$(printf '        %-24s %s;' "\"set:$id\"" "$id")"$'\n'
  body_users+="$(printf '        %-51s %s;' "'~^\\s*\\{\\s*\"user\"\\s*:\\s*\"$id\"\\s*\\}\\s*\$'" "\"as $id\"")"$'\n'
  users_json+="${users_json:+,}{\"id\":\"$id\",\"name\":\"$name\"}"
done
read -r default_user _ <<<"${demo_users[0]}"

# Only root can make the workers someone else; then they stay whoever ran
# this, as they would for anyone else.
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
if [ -n "$sim" ]; then
  sim_line="proxy_pass $sim;"
else
  sim_line="default_type application/json; return 404 '{\"error\":\"no simulator behind this gateway\"}\\n';"
fi

conf="$(<"$here/nginx.conf.in")"
# Quoted replacements: bash 5.2 would read a "&" in them as the match.
conf="${conf//@USER@/"$user_line"}"
conf="${conf//@COOKIE_USERS@/"${cookie_users%$'\n'}"}"
conf="${conf//@BODY_USERS@/"${body_users%$'\n'}"}"
conf="${conf//@USERS_JSON@/"[$users_json]"}"
conf="${conf//@DEFAULT_USER@/"$default_user"}"
conf="${conf//@SIM@/"$sim_line"}"
conf="${conf//@STATE@/"$state"}"
conf="${conf//@SITE@/"$site"}"
conf="${conf//@LISTEN@/"$listen"}"
conf="${conf//@DOMAIN@/"$domain"}"
conf="${conf//@SERVICE@/"$service"}"
conf="${conf//@UPSTREAM_TIMEOUT@/"$timeout"}"
printf '%s\n' "$conf" >"$state/nginx.conf.tmp"
mv -f "$state/nginx.conf.tmp" "$state/nginx.conf"
# nginx writes its pid once it listens; a caller waits for that file.
rm -f "$state/nginx.pid" "$state/signin.sock"

port="${listen##*:}"
echo "gateway: https://ai.$domain:$port/ (site $site${sim:+, /_sim/ -> $sim})," \
  "https://app.$domain:$port/ -> $service; certificate $cert, spki $spki;" \
  "requests in $state/requests.log"
exec nginx -e stderr -p "$state/" -c "$state/nginx.conf"
