#!/usr/bin/env bash
# Throughput of the HTTP front under wrk, on loopback only.
#
# usage: bench/http_wrk.sh [PATH...]      default: /api/v1/health /api/v1/profile
# env:   BUILD_DIR    build directory (default build/normal)
#        DURATION     wrk duration per path (default 10s)
#        CONNECTIONS  open connections (default 64)
#        THREADS      wrk threads (default 2)
#
# Runs the service binary BUILD_DIR/src/service/loomcore-dpk (it listens
# on :8080) when it starts and answers; otherwise the stand-in
# BUILD_DIR/bench/http_bench_server (health, profile and landing page through
# the same front) on a free port. Prints requests/s and the 99th percentile
# latency per path, and the resident memory (VmRSS) of the idle server
# before the load and after it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/normal}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
paths=("$@")
[ ${#paths[@]} -eq 0 ] && paths=(/api/v1/health /api/v1/profile)

command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }

pid=""
datadir=$(mktemp -d)
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$datadir"
}
trap cleanup EXIT

# Polls the health resource for up to 10 s while the server process lives.
ready() {
  local port=$1
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${port}/api/v1/health"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

server=""
service="${build}/src/service/loomcore-dpk"
if [ -x "$service" ]; then
  if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/api/v1/health; then
    echo "something already answers on :8080; stop it first" >&2
    exit 1
  fi
  # The back end points at a closed loopback port: nothing measured here
  # calls it, and no request may leave the machine.
  TDW_AGENT_DATA_DIR="$datadir" FORGEBAY_BACKEND_URL="http://127.0.0.1:9" \
    "$service" 2>"$datadir/server.log" &
  pid=$!
  port=8080
  if ready "$port"; then
    server="$service"
  else
    echo "note: $service does not serve yet; using the stand-in" >&2
    cleanup
    datadir=$(mktemp -d)
    pid=""
  fi
fi
if [ -z "$server" ]; then
  stand_in="${build}/bench/http_bench_server"
  [ -x "$stand_in" ] || { echo "build $stand_in first (cmake --build $build --target http_bench_server)" >&2; exit 1; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$stand_in" "$port" 2>"$datadir/server.log" &
  pid=$!
  ready "$port" || { echo "the stand-in did not start:" >&2; cat "$datadir/server.log" >&2; exit 1; }
  server="$stand_in"
fi

rss() { awk '/^VmRSS:/ {print $2 " " $3}' "/proc/$pid/status"; }
idle_rss=$(rss)

echo "server:   $server (pid $pid, port $port)"
echo "wrk:      -t${threads} -c${connections} -d${duration} --latency"
printf '%-32s %14s %12s\n' "path" "requests/s" "p99"
for path in "${paths[@]}"; do
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:${port}${path}")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  printf '%-32s %14s %12s%s\n' "$path" "$rps" "$p99" "${non2xx:+  (non-2xx: $non2xx)}"
done
echo "VmRSS idle: ${idle_rss}; after the load: $(rss)"
