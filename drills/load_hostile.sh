#!/usr/bin/env bash
# Load and hostile input while a deployment uploads, on loopback only: about
# two minutes, never part of the test run.
#
# Starts model-host-sim (one user, two Thor devices, uploads throttled so
# that the model files' upload outlasts the run) and the service on :8080
# against it, posts a deployment to the first device and waits until it
# uploads; queues one on the second device and cancels it, so that retry has
# a record whose body it decodes. Then drills/load_hostile.py measures the
# upload rate alone, holds the idle connections, runs wrk at health and the
# deployment list, sends the hostile requests and measures the upload rate
# again. Exits non-zero when a hostile request got anything but a 4xx with a
# JSON error, wrk saw errors, or the service or the deployment stalled.
#
#   drills/load_hostile.sh
#   BUILD=build/x LOAD_SECONDS=10 IDLE=200 drills/load_hostile.sh
#
# env: BUILD (default build/normal), LOAD_SECONDS (wrk window, 30),
#      MEASURE_SECONDS (each upload-rate window, 10), CLIENTS (64),
#      IDLE (idle connections, 1000), UPLOAD_BPS (the simulator's upload
#      throttle, 64 MiB/s)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stack.sh

BUILD=${BUILD:-build/normal}
LOAD_SECONDS=${LOAD_SECONDS:-30}
MEASURE_SECONDS=${MEASURE_SECONDS:-10}
CLIENTS=${CLIENTS:-64}
IDLE=${IDLE:-1000}
UPLOAD_BPS=${UPLOAD_BPS:-67108864}
USER_ID=load-user
LIVE_SERIAL=SN-LOAD-1
SPARE_SERIAL=SN-LOAD-2
SERVICE=http://127.0.0.1:8080

command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
# Each idle connection is a descriptor here and one in the service.
want=$((IDLE + 1024))
if [ "$(ulimit -n)" -lt "$want" ]; then
  ulimit -n "$want" 2>/dev/null || { echo "ulimit -n $want is above the hard limit $(ulimit -Hn)" >&2; exit 1; }
fi
require_idle_service

build_stack

work=$(mktemp -d)
sim_pid=""
svc_pid=""
cleanup() {
  for pid in $svc_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg); build $BUILD"

# Fast jobs and starts; the upload alone is slowed, so the run stays in it.
start_stack --stage-ms 50 --image-load-ms 50 --upload-bps "$UPLOAD_BPS" --user "$USER_ID" \
  --device "$LIVE_SERIAL" --device "$SPARE_SERIAL"

live=$(api POST /api/v1/deployments "{\"serialNumber\": \"$LIVE_SERIAL\"}" | first_id)
spare=$(api POST /api/v1/deployments "{\"serialNumber\": \"$SPARE_SERIAL\"}" | first_id)
[ "$(api POST "/api/v1/deployments/$spare/cancel" | field status)" = canceled ] ||
  { echo "the spare deployment was not canceled" >&2; exit 1; }

wait_for_upload "$live"
echo "deployment $live uploading to $LIVE_SERIAL (simulator throttle $((UPLOAD_BPS / 1048576)) MiB/s);" \
  "canceled record $spare"

status=0
python3 drills/load_hostile.py --port 8080 --user "$USER_ID" --live "$live" --canceled "$spare" \
  --busy-serial "$LIVE_SERIAL" --measure "$MEASURE_SECONDS" \
  --load "$LOAD_SECONDS" --clients "$CLIENTS" --idle "$IDLE" || status=$?

kill -0 "$svc_pid" 2>/dev/null || { echo "the service has ended:" >&2; tail -20 "$work/service.log" >&2; status=1; }
if grep -q "handler for" "$work/service.log"; then
  echo "handler failures in the service log:" >&2
  grep "handler for" "$work/service.log" | sort | uniq -c | head -20 >&2
fi
exit "$status"
