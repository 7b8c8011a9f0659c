#!/usr/bin/env bash
# Runs the demo: the model-host simulator (model-host-sim) with a few devices
# for a demo user on a free loopback port, its control API on, then the
# service on port 8080 pointed at it. Ctrl-C stops both.
#
# Environment: DEMO_USER (default demo-user), DEMO_DRIVE (the folder that
# plays the network drive, default build/demo-drive; the service reads model
# files from it), TDW_AGENT_DATA_DIR (default build/demo-data).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target loomcore-dpk model-host-sim

demo_user="${DEMO_USER:-demo-user}"
drive="${DEMO_DRIVE:-$PWD/build/demo-drive}"
run_dir="$PWD/build/demo-run"
# The devices: three Thor T5000 (the second already runs two other model
# services, the third is offline) and one device of another model.
scenario="$run_dir/scenario.json"
mkdir -p "$drive" "$run_dir"
rm -f "$run_dir/sim-url"
python3 -c 'import json, sys
doc = json.load(open(sys.argv[1]))
doc["users"] = {sys.argv[2]: doc["users"]["demo-user"]}
json.dump(doc, open(sys.argv[3], "w"), ensure_ascii=False)' scripts/demo-scenario.json "$demo_user" "$scenario"

sim_pid=""
svc_pid=""
stop_all() {
  trap - INT TERM EXIT
  [ -n "$svc_pid" ] && kill -TERM "$svc_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all INT TERM EXIT

# Speeds sized so that a whole deployment (about 131 GB of model files, an
# 11 GB runtime archive) takes a few minutes; the uploads from the drive run
# at whatever the machine manages.
./build/normal/src/sim/model-host-sim \
  --port 0 --url-file "$run_dir/sim-url" --drive "$drive" \
  --download-bps 2147483648 --verify-bps 4294967296 \
  --image-bps 1073741824 --image-load-ms 3000 --stage-ms 4000 \
  --control --scenario "$scenario" &
sim_pid=$!

for _ in $(seq 100); do
  [ -s "$run_dir/sim-url" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "demo: model-host-sim did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$run_dir/sim-url" ] || { echo "demo: model-host-sim did not report its address" >&2; exit 1; }

export FORGEBAY_BACKEND_URL="$(cat "$run_dir/sim-url")"
export TIDEWELL_USER_ID="$demo_user"
export TDW_AGENT_DATA_DIR="${TDW_AGENT_DATA_DIR:-$PWD/build/demo-data}"
export TDW_NETWORK_DRIVE_ROOT="$drive"
echo "demo: model-host simulator at $FORGEBAY_BACKEND_URL, user $TIDEWELL_USER_ID; service on :8080"
echo "demo: simulator control (faults, holds, request log, devices): $FORGEBAY_BACKEND_URL/_sim/"
./build/normal/src/service/loomcore-dpk &
svc_pid=$!

# Ends when either process ends, or on Ctrl-C (the trap stops the other).
wait -n "$sim_pid" "$svc_pid" || true
