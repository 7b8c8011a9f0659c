#!/usr/bin/env bash
# Runs the demo: the model-host simulator (model-host-sim) with a few devices
# for a demo user on a free loopback port, its control API on, then the
# service on port 8080 pointed at it, then the platform's gateway (nginx,
# gateway/run.sh) serving the model store page at https://ai.tidewell.test
# and passing https://app.tidewell.test to the service with the signed-in
# user's id. Prints the page's address and the Chromium command that opens
# it; each program's lines follow in this terminal, prefixed with its name.
# Ctrl-C stops all three.
#
# The page's address and the gateway's certificate stay the same from one
# run to the next (a fixed port, the certificate kept in the state folder),
# so a browser tab left open on the page goes on working after a restart.
#
# Environment: DEMO_PORT (the gateway's port, default 8443), DEMO_STATE (the
# demo's own folder: the gateway's certificate, configuration and access
# log, each program's log, the scenario; default build/demo-state),
# DEMO_USER (the user who owns the demo's devices, default u-alice, the
# gateway's first user), DEMO_DRIVE (the folder that plays the network
# drive, default build/demo-drive; the service reads model files from it),
# TDW_AGENT_DATA_DIR (default build/demo-data).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target loomcore-dpk model-host-sim

demo_user="${DEMO_USER:-u-alice}"
domain=tidewell.test
port="${DEMO_PORT:-8443}"
[[ $port =~ ^[1-9][0-9]{0,4}$ ]] && [ "$port" -le 65535 ] ||
  { echo "demo: DEMO_PORT takes a port from 1 to 65535, not '$port'" >&2; exit 2; }
drive="${DEMO_DRIVE:-$PWD/build/demo-drive}"
state="$(realpath -m "${DEMO_STATE:-$PWD/build/demo-state}")"
# The devices: three Thor T5000 (the second already runs two other model
# services, the third is offline) and one device of another model for the
# demo user; one Thor T5000 for the gateway's second user, u-bob.
scenario="$state/scenario.json"
mkdir -p "$drive" "$state"
rm -f "$state/sim-url" "$state/gateway/nginx.pid"
python3 -c 'import json, sys
doc = json.load(open(sys.argv[1]))
doc["users"][sys.argv[2]] = doc["users"].pop("demo-user")
json.dump(doc, open(sys.argv[3], "w"), ensure_ascii=False)' scripts/demo-scenario.json "$demo_user" "$scenario"

sim_pid=""
svc_pid=""
gw_pid=""
stop_all() {
  trap - INT TERM EXIT
  [ -n "$gw_pid" ] && kill -TERM "$gw_pid" 2>/dev/null || true
  [ -n "$svc_pid" ] && kill -TERM "$svc_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
# Ctrl-C or a TERM ends the demo at once; only a process that ended by
# itself is named below.
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# Reads a program's output: appends it to <state>/$1.log and shows each line
# here with the program's name before it. Deaf to Ctrl-C, so a program's
# last lines still show while it stops.
shown() {
  trap '' INT
  tee -a "$state/$1.log" | sed -u "s/^/$1 | /" >&2
}

# Waits up to 10 s for program $3 (process $2) to write file $1.
wait_for_file() {
  local file="$1" pid="$2" name="$3"
  for _ in $(seq 100); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || { echo "demo: $name did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "demo: $name did not start within 10 s" >&2
  exit 1
}

# Speeds sized so that a whole deployment (about 131 GB of model files, an
# 11 GB runtime archive) takes a few minutes; the uploads from the drive run
# at whatever the machine manages.
./build/normal/src/sim/model-host-sim \
  --port 0 --url-file "$state/sim-url" --drive "$drive" \
  --download-bps 2147483648 --verify-bps 4294967296 \
  --image-bps 1073741824 --image-load-ms 3000 --stage-ms 4000 \
  --control --scenario "$scenario" > >(shown sim) 2>&1 &
sim_pid=$!

wait_for_file "$state/sim-url" "$sim_pid" model-host-sim

export FORGEBAY_BACKEND_URL="$(cat "$state/sim-url")"
# The user comes from the request (X-TW-User-ID, which the gateway sets), so
# that the page's user switcher shows each user their own deployments.
unset TIDEWELL_USER_ID
export TDW_AGENT_DATA_DIR="${TDW_AGENT_DATA_DIR:-$PWD/build/demo-data}"
export TDW_NETWORK_DRIVE_ROOT="$drive"
echo "demo: model-host simulator at $FORGEBAY_BACKEND_URL, devices of $demo_user and u-bob; service on :8080"
echo "demo: simulator control (faults, holds, request log, devices): $FORGEBAY_BACKEND_URL/_sim/"
# The service's log (its standard error) is the operator's view of every
# deployment; it shows here as "service | ...".
./build/normal/src/service/loomcore-dpk > >(shown service) 2>&1 &
svc_pid=$!

./gateway/run.sh --domain "$domain" --listen "127.0.0.1:$port" \
  --state "$state/gateway" --service http://127.0.0.1:8080 \
  --sim "$FORGEBAY_BACKEND_URL" --site "$PWD/web/store" > >(shown gateway) 2>&1 &
gw_pid=$!
# nginx writes its pid once it listens; a port taken shows in its lines.
wait_for_file "$state/gateway/nginx.pid" "$gw_pid" gateway
page="https://ai.$domain:$port/"
echo "demo: the model store page: $page"
echo "demo: open it with (the same command after a restart; an open tab goes on working):"
echo "  chromium --user-data-dir=\"$state/chromium\" \\"
echo "    --host-resolver-rules=\"MAP ai.$domain 127.0.0.1, MAP app.$domain 127.0.0.1\" \\"
echo "    --ignore-certificate-errors-spki-list=$(cat "$state/gateway/spki.txt") \\"
echo "    $page"
echo "demo: the gateway's access log: $state/gateway/requests.log"

# Ends when any process ends, or on Ctrl-C (the trap stops the others);
# the terminal says which one ended first.
wait -n "$sim_pid" "$svc_pid" "$gw_pid" || true
for entry in "model-host-sim $sim_pid" "loomcore-dpk $svc_pid" "gateway $gw_pid"; do
  read -r name pid <<<"$entry"
  kill -0 "$pid" 2>/dev/null || echo "demo: $name (pid $pid) ended; stopping the others" >&2
done
