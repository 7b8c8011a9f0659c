#!/usr/bin/env bash
# The deployment list while a deployment uploads, on loopback only: about
# 50 s after the build, never part of the test run.
#
# Starts model-host-sim (one user, one Thor device, fast jobs, the upload
# throttled so that the model files' upload outlasts the measure) and the
# service on :8080 against it, with the service's data folder on a real disk
# (refused on tmpfs: there a sync costs nothing), posts a deployment and
# waits until it uploads. Every upload report rewrites and syncs
# deployments.json. Then ROUNDS rounds of SECONDS_EACH seconds each run two
# wrk processes side by side, one thread and half of CLIENTS connections
# each, one at `GET /api/v1/deployments` (with the user header) and one at
# `GET /api/v1/health`, so that both meet the same machine at the same
# moment (it is shared and noisy); the script prints each round's req/s and
# p99 of both and the ratio p99(list) / p99(health), and the spread of that
# ratio over the rounds. With DISK_MIBS set, a writer beside the service
# writes and syncs that many MiB a second into the data folder's disk during
# the rounds, as other containers on a busy disk would, so that each sync of
# deployments.json waits longer.
#
# The store is of a realistic size: before the service starts, its data
# folder gets OWN_RECORDS finished deployments of the listing user (so that
# the list holds OWN_RECORDS + 1 records) and OTHER_RECORDS of other users,
# each with a full log of 150 entries.
#
#   bench/list_during_upload.sh
#   ROUNDS=2 SECONDS_EACH=5 BUILD=build/x bench/list_during_upload.sh
#   DISK_MIBS=64 bench/list_during_upload.sh
#   OTHER_RECORDS=10000 bench/list_during_upload.sh
#
# env: BUILD (default build/normal), ROUNDS (3), SECONDS_EACH (10),
#      CLIENTS (64), UPLOAD_BPS (the simulator's upload throttle, 64 MiB/s),
#      DATA_PARENT (where the data folder goes; default the build folder),
#      DISK_MIBS (MiB a second written and synced beside it; 0: none),
#      OWN_RECORDS (7), OTHER_RECORDS (1000)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stack.sh

BUILD=${BUILD:-build/normal}
ROUNDS=${ROUNDS:-3}
SECONDS_EACH=${SECONDS_EACH:-10}
CLIENTS=${CLIENTS:-64}
UPLOAD_BPS=${UPLOAD_BPS:-67108864}
DATA_PARENT=${DATA_PARENT:-$BUILD}
DISK_MIBS=${DISK_MIBS:-0}
OWN_RECORDS=${OWN_RECORDS:-7}
OTHER_RECORDS=${OTHER_RECORDS:-1000}
USER_ID=list-user
SERIAL=SN-LIST-1
SERVICE=http://127.0.0.1:8080

command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
require_idle_service

build_stack

mkdir -p "$DATA_PARENT"
work=$(mktemp -d "$(cd "$DATA_PARENT" && pwd)/list_during_upload.XXXXXX")
fstype=$(stat -f -c %T "$work")
case "$fstype" in
  tmpfs | ramfs) echo "$work is on $fstype; set DATA_PARENT to a folder on a disk" >&2; rm -rf "$work"; exit 1 ;;
esac
sim_pid=""
svc_pid=""
disk_pid=""
cleanup() {
  for pid in $disk_pid $svc_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg); build $BUILD; data folder on $fstype" \
  "($(df --output=source "$work" | tail -1))"

mkdir -p "$work/data"
bench/make_records.py "$work/data/deployments.json" "$USER_ID" "$OWN_RECORDS" "$OTHER_RECORDS"
echo "store: ${OWN_RECORDS} finished records of the listing user, ${OTHER_RECORDS} of others," \
  "150 log entries each ($(stat -c %s "$work/data/deployments.json") bytes)"

start_stack --stage-ms 50 --image-load-ms 50 --upload-bps "$UPLOAD_BPS" --user "$USER_ID" \
  --device "$SERIAL"

live=$(api POST /api/v1/deployments "{\"serialNumber\": \"$SERIAL\"}" | first_id)
wait_for_upload "$live"
echo "deployment $live uploading (simulator throttle $((UPLOAD_BPS / 1048576)) MiB/s);" \
  "deployments.json $(stat -c %s "$work/data/deployments.json") bytes"

run_wrk() {  # PATH OUTFILE
  wrk -t1 -c$((CLIENTS / 2)) -d"${SECONDS_EACH}s" --timeout 5s --latency \
    -H "X-TW-User-ID: $USER_ID" "$SERVICE$1" >"$2" 2>&1
}
if [ "$DISK_MIBS" -gt 0 ]; then
  # A quarter of the MiB every quarter second, each pass synced.
  (while :; do
    dd if=/dev/zero of="$work/disk-load" bs=256K count="$DISK_MIBS" conv=fsync status=none
    sleep 0.25
  done) &
  disk_pid=$!
  echo "disk writer: $DISK_MIBS MiB/s written and synced beside the data folder"
fi
for round in $(seq 1 "$ROUNDS"); do
  run_wrk /api/v1/deployments "$work/wrk.$round.list" &
  list_pid=$!
  run_wrk /api/v1/health "$work/wrk.$round.health"
  wait "$list_pid"
done
if [ -n "$disk_pid" ]; then
  kill "$disk_pid" 2>/dev/null || true
  wait "$disk_pid" 2>/dev/null || true
  disk_pid=""
fi

stage=$(api GET "/api/v1/deployments/$live" | field stage)
kill -0 "$svc_pid" 2>/dev/null || { echo "the service has ended:" >&2; tail -20 "$work/service.log" >&2; exit 1; }

python3 - "$work" "$ROUNDS" "$stage" <<'EOF'
import re, statistics, sys

work, rounds, stage = sys.argv[1], int(sys.argv[2]), sys.argv[3]
UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def parse(path):
    out = open(path).read()
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if not (rps and p50 and p99):
        sys.exit("wrk gave no figures:\n" + out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": float(rps.group(1)), "p50": ms(p50.group(1)), "p99": ms(p99.group(1)),
            "faults": (bad.group(0) if bad else "") + (errors.group(0) if errors else "")}


print("round  path                  req/s     p50 ms    p99 ms   p99 list/health")
ratios, faults = [], []
for r in range(1, rounds + 1):
    got = {w: parse("%s/wrk.%d.%s" % (work, r, w)) for w in ("list", "health")}
    ratio = got["list"]["p99"] / got["health"]["p99"]
    ratios.append(ratio)
    for w, path in (("list", "/api/v1/deployments"), ("health", "/api/v1/health")):
        f = got[w]
        print("%5d  %-20s %8.0f %10.2f %9.2f   %s" % (r, path, f["rps"], f["p50"], f["p99"],
                                                    "%.2fx" % ratio if w == "list" else ""))
        if f["faults"]:
            faults.append("round %d %s: %s" % (r, path, f["faults"]))
print("p99(list)/p99(health): median %.2fx, spread %.2fx-%.2fx over %d rounds (goal <= 3x)"
      % (statistics.median(ratios), min(ratios), max(ratios), rounds))
print("deployment stage at the end: %s" % stage)
for f in faults:
    print("fault: " + f)
sys.exit(1 if faults or stage != "transferring" else 0)
EOF
