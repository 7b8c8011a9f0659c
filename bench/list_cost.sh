#!/usr/bin/env bash
# What the deployment list costs as the store grows, and the service's
# memory during a burst of lists with the largest store.
#
# usage: bench/list_cost.sh
# env:   BUILD_DIR    build directory with the service (default build/normal)
#        COUNTS       store sizes in records (default "1 10 100 1000 10000")
#        CONNECTIONS  open connections (default 64)
#        DURATION     wrk duration of each side (default 5s)
#
# For each count N the service starts on loopback (its back end a closed
# port) with N finished records of 150 log entries each, 8 per user (the
# listing user's own: min(N, 8)), as a home server's users leave them; wrk
# runs at health and at that user's GET /api/v1/deployments side by side
# in the same minute, and the list's rate is printed as a ratio to health's
# and to the list's own with one record. With the largest count the list
# burst also samples the anonymous memory (/proc/PID/status RssAnon) every
# 20 ms: its peak is printed beside the idle figure, and the store's own
# memory is that idle figure less the service's with an empty store.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/normal}
counts=${COUNTS:-"1 10 100 1000 10000"}
connections=${CONNECTIONS:-64}
duration=${DURATION:-5s}
service="${build}/src/service/loomcore-dpk"
[ -x "$service" ] || { echo "build $service first" >&2; exit 1; }
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

anon() { awk '$1 == "RssAnon:" {print $2}' "/proc/$1/status"; }

# Starts the service on data folder $1; sets pid and url.
start() {
  rm -f "$work/port"
  LOOMCORE_PORT=0 LOOMCORE_PORT_FILE="$work/port" TDW_AGENT_DATA_DIR="$1" \
    FORGEBAY_BACKEND_URL="http://127.0.0.1:9" "$service" 2>>"$work/service.log" &
  pid=$!
  for _ in $(seq 1 600); do
    if [ -s "$work/port" ] && curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$(cat "$work/port")/api/v1/health"; then
      url="http://127.0.0.1:$(cat "$work/port")"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start:" >&2; cat "$work/service.log" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

user="bench-user"
rate() { wrk -t2 -c"$connections" -d"$duration" "$@" | awk '/^Requests\/sec:/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); build $build"
echo "wrk -t2 -c${connections} -d${duration} at each side"

mkdir -p "$work/empty"
start "$work/empty"
empty=$(anon "$pid")
stop

printf '\n%-8s %12s %10s %12s %12s %14s %12s\n' records "file bytes" "list bytes" "health/s" "list/s" "list/health" "list/1-rec"
first=""
largest=""
for n in $counts; do
  dir="$work/store-$n"
  mkdir -p "$dir"
  own=$((n < 8 ? n : 8))
  bench/make_records.py "$dir/deployments.json" "$user" "$own" $((n - own)) stopped \
    $(((n - own + 7) / 8))
  start "$dir"
  # The first list encodes the user's texts; the rounds then read kept ones.
  bytes=$(curl -s -H "X-TW-User-ID: $user" "$url/api/v1/deployments" | wc -c)
  h=$(rate "$url/api/v1/health")
  l=$(rate -H "X-TW-User-ID: $user" "$url/api/v1/deployments")
  [ -n "$first" ] || first=$l
  printf '%-8s %12s %10s %12s %12s %13sx %11sx\n' "$n" "$(stat -c %s "$dir/deployments.json")" \
    "$bytes" "$h" "$l" "$(ratio "$l" "$h")" "$(ratio "$l" "$first")"
  largest=$n
  last=""
  for later in $counts; do last=$later; done
  if [ "$n" = "$last" ]; then break; fi
  stop
  rm -rf "$dir"
done

# The burst, on the largest store still running.
idle=$(anon "$pid")
peak=$idle
(wrk -t2 -c"$connections" -d"$duration" -H "X-TW-User-ID: $user" "$url/api/v1/deployments" >"$work/wrk.txt") &
wrk_pid=$!
while kill -0 "$wrk_pid" 2>/dev/null; do
  a=$(anon "$pid")
  [ "$a" -gt "$peak" ] && peak=$a
  sleep 0.02
done
wait "$wrk_pid"
after=$(anon "$pid")
rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")

own=$((idle - empty))
echo
echo "a burst of lists with ${largest} records in the store:"
printf '%-36s %10s kB\n' "idle, empty store" "$empty"
printf '%-36s %10s kB\n' "idle, full store" "$idle"
printf '%-36s %10s kB\n' "the store's own (full less empty)" "$own"
printf '%-36s %10s kB   (%s lists/s, -c%s)\n' "peak during the burst" "$peak" "$rps" "$connections"
printf '%-36s %10s kB\n' "after the burst" "$after"
awk -v p="$peak" -v i="$idle" -v o="$own" 'BEGIN {
  printf "peak / idle with the store:          %.2fx\n", p / i
  printf "burst cost (peak less idle) / store: %.3fx\n", (p - i) / o }'
