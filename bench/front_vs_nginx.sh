#!/usr/bin/env bash
# The HTTP front beside nginx, on loopback, in one run.
#
# usage: bench/front_vs_nginx.sh
# env:   BUILD_DIR    build directory with the service (default build/normal)
#        ROUNDS       alternating rounds (default 3)
#        DURATION     wrk duration of each side in a round (default 10s)
#        CONNECTIONS  open connections (default 64)
#        THREADS      wrk threads (default 2)
#        CORES        the core counts to compare at (default "1 2 4")
#
# For each core count C the service and nginx run pinned to the same C
# cores (CPUs 0 to C-1; the service then runs C event loops, nginx C workers
# with reuseport, so connections spread over them), and wrk runs on THREADS
# cores of its own next to them, so the load generator never takes the
# servers' cores. A count the machine cannot give with wrk's cores beside
# it is skipped.
#
# Starts the service (BUILD_DIR/src/service/loomcore-dpk on a free port,
# its back end a closed loopback port, its data folder holding 8 finished
# records of one user with 150 log entries each) and nginx as a user-level
# process on another free port, serving files with the bytes of the
# service's health, descriptor and deployment-list answers and the same
# headers. Each round runs wrk against nginx's health, the service's
# health, nginx's descriptor bytes, the service's descriptor (built anew per
# request), nginx's list bytes and the service's list of the 8 records (the
# store page's poll, once a second per open page); the figures of a round are
# taken a minute apart at most, so a machine shared with other work weighs on
# all sides alike. Prints requests/s and p99 of every round, the medians,
# and the ratios health/nginx (with the p99 round by round: on a shared
# machine a round's p99 is mostly the scheduler's), descriptor/health and
# descriptor/nginx's static copy of the same 41 kB (the floor that moving
# the bytes sets).
#
# Then, at the last core count, a burst at a resource whose handler runs on
# a worker pool (the deployment list of one user) and the service's threads
# and anonymous memory (/proc/PID/status Threads, RssAnon): idle before,
# right after the burst, and each second for 10 s after it. Last, the
# ratios at every core count side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/normal}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
core_counts=${CORES:-"1 2 4"}

for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done
service="${build}/src/service/loomcore-dpk"
[ -x "$service" ] || { echo "build $service first (cmake --build $build --target loomcore-dpk)" >&2; exit 1; }

work=$(mktemp -d)
svc_pid=""
nginx_pid=""
# Stops the service and nginx of the current core count, if they run.
stop_pair() {
  for p in "$svc_pid" "$nginx_pid"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  svc_pid=""
  nginx_pid=""
}
cleanup() {
  stop_pair
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls a URL for up to 10 s while process $2 lives.
wait_for() {
  local url=$1 pid=$2
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  return 1
}

# --- the service and nginx on the same cores ---------------------------------
mkdir -p "$work/data"
list_user="bench-user"
bench/make_records.py "$work/data/deployments.json" "$list_user" 8 0 stopped
# Starts the service on CPUs $1; sets svc_pid, svc_port, svc.
start_service() {
  rm -f "$work/port"
  LOOMCORE_PORT=0 LOOMCORE_PORT_FILE="$work/port" TDW_AGENT_DATA_DIR="$work/data" \
    FORGEBAY_BACKEND_URL="http://127.0.0.1:9" taskset -c "$1" "$service" 2>"$work/service.log" &
  svc_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  svc_port=$(cat "$work/port" 2>/dev/null || true)
  svc="http://127.0.0.1:${svc_port}"
  wait_for "$svc/api/v1/health" "$svc_pid" || { echo "the service did not start:" >&2; cat "$work/service.log" >&2; exit 1; }
}

ngx="$work/nginx"
mkdir -p "$ngx/root" "$ngx/logs" "$ngx/temp"
# A user-level process: as root, nginx runs as nobody from the start.
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
# Starts nginx with $2 workers on CPUs $1, serving the service's bytes;
# sets nginx_pid, nginx_port, ngx_url.
start_nginx() {
  curl -s -o "$ngx/root/health" "$svc/api/v1/health"
  curl -s -o "$ngx/root/descriptor" "$svc/api/v1/descriptor"
  curl -s -o "$ngx/root/deployments" -H "X-TW-User-ID: $list_user" "$svc/api/v1/deployments"
  nginx_port=$(free_port)
  cat >"$ngx/nginx.conf" <<NGINX
# One worker per core it runs on, like the service's event loops, with
# reuseport so that the kernel spreads connections over the workers; no
# access log (the service writes none per request).
worker_processes $2;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  etag off;
  client_body_temp_path $ngx/temp/body;
  proxy_temp_path $ngx/temp/proxy;
  fastcgi_temp_path $ngx/temp/fastcgi;
  uwsgi_temp_path $ngx/temp/uwsgi;
  scgi_temp_path $ngx/temp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:${nginx_port} reuseport;
    types { }
    default_type "application/json; charset=utf-8";
    add_header Cache-Control "no-store";
    add_header Access-Control-Allow-Headers "Content-Type, X-TW-User-ID, Accept-Language";
    add_header Access-Control-Allow-Methods "GET, POST, PATCH, DELETE, OPTIONS";
    location = /api/v1/health { alias $ngx/root/health; }
    location = /api/v1/descriptor { alias $ngx/root/descriptor; }
    location = /api/v1/deployments { alias $ngx/root/deployments; }
  }
}
NGINX
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$ngx"
    chmod 755 "$work"
  fi
  taskset -c "$1" "${run_as[@]}" nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" \
    -g 'daemon off;' 2>"$work/nginx.stderr" &
  nginx_pid=$!
  ngx_url="http://127.0.0.1:${nginx_port}"
  wait_for "$ngx_url/api/v1/health" "$nginx_pid" || { echo "nginx did not start:" >&2; cat "$work/nginx.stderr" "$ngx/logs/error.log" >&2 2>/dev/null; exit 1; }
  for path in /api/v1/health /api/v1/descriptor /api/v1/deployments; do
    if ! cmp -s <(curl -s -H "X-TW-User-ID: $list_user" "$svc$path") <(curl -s "$ngx_url$path"); then
      echo "nginx does not serve the bytes of $path" >&2
      exit 1
    fi
  done
}

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$svc_pid/status"; }

# --- alternating rounds --------------------------------------------------------
# wrk's p99 in milliseconds, whatever unit it prints; wrk on its own cores.
measure() {
  local out
  out=$(taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")
  awk '
    /^Requests\/sec:/ {rps = $2}
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000}
      else if (v ~ /ms$/) {sub(/ms$/, "", v)}
      else if (v ~ /m$/) {sub(/m$/, "", v); v *= 60000}
      else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}
      p99 = v
    }
    /Non-2xx or 3xx responses:/ {bad = $5}
    END {printf "%.0f %.2f %s\n", rps, p99, (bad > 0) ? "non-2xx:" bad : ""}' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
per_round() {  # ratio of two arrays, round by round
  local -n a=$1 b=$2
  local out=()
  for i in "${!a[@]}"; do out+=("$(ratio "${a[$i]}" "${b[$i]}")"); done
  spread "${out[@]}"
}
no_worse() {  # rounds in which the first array's value is at most the second's
  local -n a=$1 b=$2
  local k=0
  for i in "${!a[@]}"; do
    if awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {exit !(x <= y)}'; then k=$((k + 1)); fi
  done
  echo "$k of ${#a[@]}"
}
# One side of a round: ROUND, the arrays' prefix, the label, the URL.
side() {
  local round=$1 label=$3 url=$4 rps p99 bad
  local -n rps_of="${2}_rps" p99_of="${2}_p99"
  shift 4
  read -r rps p99 bad < <(measure "$@" "$url")
  rps_of+=("$rps"); p99_of+=("$p99")
  printf '%-6s %-20s %12s %10s %s\n' "$round" "$label" "$rps" "$p99" "$bad"
}

echo "machine:  $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nginx:    $(nginx -v 2>&1 | sed 's/^nginx version: //')"
echo "wrk:      -t${threads} -c${connections} -d${duration} --latency, ${rounds} rounds, on cores of its own"
summary=()
last_count=""
for c in $core_counts; do
  if [ $((c + threads)) -gt "$(nproc)" ]; then
    echo; echo "== ${c} cores: skipped, the machine has $(nproc) (wrk needs ${threads} of its own)"
    continue
  fi
  server_cpus="0-$((c - 1))"
  wrk_cpus="${c}-$((c + threads - 1))"
  stop_pair
  start_service "$server_cpus"
  start_nginx "$server_cpus" "$c"
  idle_threads=$(status Threads)
  idle_anon=$(status RssAnon)
  echo
  echo "== ${c} cores: the service and nginx on CPUs ${server_cpus}, wrk on CPUs ${wrk_cpus}"
  echo "service:  $service (pid $svc_pid, port $svc_port); nginx pid $nginx_pid, port $nginx_port, $c workers"
  printf '%-6s %-20s %12s %10s %s\n' round side "requests/s" "p99 ms" ""
  n_rps=(); n_p99=(); h_rps=(); h_p99=(); nd_rps=(); nd_p99=(); d_rps=(); d_p99=()
  nl_rps=(); nl_p99=(); l_rps=(); l_p99=()
  for r in $(seq 1 "$rounds"); do
    side "$r" n "nginx health" "$ngx_url/api/v1/health"
    side "$r" h "service health" "$svc/api/v1/health"
    side "$r" nd "nginx descriptor" "$ngx_url/api/v1/descriptor"
    side "$r" d "service descriptor" "$svc/api/v1/descriptor"
    side "$r" nl "nginx list" "$ngx_url/api/v1/deployments"
    side "$r" l "service list" "$svc/api/v1/deployments" -H "X-TW-User-ID: $list_user"
  done
  nr=$(median "${n_rps[@]}"); np=$(median "${n_p99[@]}")
  hr=$(median "${h_rps[@]}"); hp=$(median "${h_p99[@]}")
  ndr=$(median "${nd_rps[@]}"); ndp=$(median "${nd_p99[@]}")
  dr=$(median "${d_rps[@]}"); dp=$(median "${d_p99[@]}")
  nlr=$(median "${nl_rps[@]}"); nlp=$(median "${nl_p99[@]}")
  lr=$(median "${l_rps[@]}"); lp=$(median "${l_p99[@]}")
  echo
  printf '%-6s %-20s %12s %10s\n' median "nginx health" "$nr" "$np"
  printf '%-6s %-20s %12s %10s\n' median "service health" "$hr" "$hp"
  printf '%-6s %-20s %12s %10s\n' median "nginx descriptor" "$ndr" "$ndp"
  printf '%-6s %-20s %12s %10s\n' median "service descriptor" "$dr" "$dp"
  printf '%-6s %-20s %12s %10s\n' median "nginx list" "$nlr" "$nlp"
  printf '%-6s %-20s %12s %10s\n' median "service list" "$lr" "$lp"
  echo
  echo "health/nginx      requests/s $(ratio "$hr" "$nr")x (rounds $(per_round h_rps n_rps)); p99 ${hp} ms vs nginx ${np} ms"
  echo "                  p99 $(ratio "$hp" "$np")x nginx's (rounds $(per_round h_p99 n_p99)); no worse than nginx's in $(no_worse h_p99 n_p99) rounds"
  echo "descriptor/health requests/s $(ratio "$dr" "$hr")x (rounds $(per_round d_rps h_rps)); p99 ${dp} ms"
  echo "descriptor/nginx's copy of its bytes requests/s $(ratio "$dr" "$ndr")x (rounds $(per_round d_rps nd_rps)); p99 ${dp} ms vs nginx ${ndp} ms"
  echo "list/nginx's copy of its bytes ($(stat -c %s "$ngx/root/deployments") bytes, 8 records) requests/s $(ratio "$lr" "$nlr")x (rounds $(per_round l_rps nl_rps)); p99 ${lp} ms vs nginx ${nlp} ms"
  summary+=("$(printf '%-6s %14s %12s %18s %22s %16s' "$c" "$(ratio "$hr" "$nr")x" "$(ratio "$hp" "$np")x" "$(ratio "$dr" "$hr")x" "$(ratio "$dr" "$ndr")x" "$(ratio "$lr" "$nlr")x")")
  last_count=$c
done
[ -n "$last_count" ] || { echo "no core count could be measured" >&2; exit 1; }

# --- threads and memory after a burst -----------------------------------------
user_header="X-TW-User-ID: bench-nobody"
burst_url="$svc/api/v1/deployments"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$user_header" "$burst_url")
echo
echo "burst:    at ${last_count} cores, GET /api/v1/deployments (a user with no records: $code), wrk -t${threads} -c${connections} -d${duration}"
read -r rps p99 bad < <(measure -H "$user_header" "$burst_url")
end_threads=$(status Threads)
end_anon=$(status RssAnon)
printf '%-22s %8s %12s\n' "" Threads RssAnon
printf '%-22s %8s %9s kB\n' "idle, before any load" "$idle_threads" "$idle_anon"
printf '%-22s %8s %9s kB   (%s requests/s, p99 %s ms)\n' "at the burst's end" "$end_threads" "$end_anon" "$rps" "$p99"
back=""
for s in $(seq 1 10); do
  sleep 1
  t=$(status Threads)
  if [ -z "$back" ] && [ "$t" -le "$idle_threads" ]; then back=$s; fi
done
printf '%-22s %8s %9s kB\n' "10 s after" "$(status Threads)" "$(status RssAnon)"
if [ -n "$back" ]; then echo "back to the idle thread count after ${back} s"; else echo "not back to the idle thread count within 10 s"; fi

echo
echo "side by side, each count measured in this run:"
printf '%-6s %14s %12s %18s %22s %16s\n' cores "health/nginx" "p99/nginx" "descriptor/health" "descriptor/nginx copy" "list/nginx copy"
printf '%s\n' "${summary[@]}"
