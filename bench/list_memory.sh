#!/usr/bin/env bash
# The service's memory during a burst of deployment lists, with a large
# store, beside the memory of the store itself.
#
# usage: bench/list_memory.sh
# env:   BUILD_DIR    build directory with the service (default build/normal)
#        RECORDS      records in the store (default 10000)
#        CONNECTIONS  open connections of the burst (default 64)
#        DURATION     wrk duration of the burst (default 10s)
#
# Starts the service twice on loopback, its back end a closed port: once
# with an empty data folder and once with RECORDS finished records of 150
# log entries each, 8 per user (the store page's user among them), as a
# home server's users leave them. For each it reads the idle anonymous
# memory (/proc/PID/status RssAnon); then, on the full store, it bursts
# GET /api/v1/deployments of that user with wrk -cCONNECTIONS, sampling
# RssAnon every 20 ms, and prints the peak beside the idle figure: the
# store's own memory is the full idle figure less the empty one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/normal}
records=${RECORDS:-10000}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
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
mkdir -p "$work/empty" "$work/full"
bench/make_records.py "$work/full/deployments.json" "$user" 8 $((records - 8)) stopped \
  $(((records - 8 + 7) / 8))
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); build $build"
echo "store:   $records records, 8 per user, 150 log entries each ($(stat -c %s "$work/full/deployments.json") bytes)"

start "$work/empty"
empty=$(anon "$pid")
stop

start "$work/full"
# The first list encodes the user's texts; the burst then reads kept ones.
bytes=$(curl -s -H "X-TW-User-ID: $user" "$url/api/v1/deployments" | wc -c)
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
printf '%-36s %10s kB\n' "idle, empty store" "$empty"
printf '%-36s %10s kB\n' "idle, full store" "$idle"
printf '%-36s %10s kB\n' "the store's own (full less empty)" "$own"
printf '%-36s %10s kB   (%s lists/s of %s bytes, -c%s)\n' "peak during the burst" "$peak" "$rps" "$bytes" "$connections"
printf '%-36s %10s kB\n' "after the burst" "$after"
echo
awk -v p="$peak" -v i="$idle" -v o="$own" 'BEGIN {
  printf "peak / idle with the store:        %.2fx\n", p / i
  printf "burst cost (peak less idle) / store: %.3fx\n", (p - i) / o }'
