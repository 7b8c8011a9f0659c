# Sourced by the benchmark and drill scripts that run a deployment: starts the
# model-host simulator and the service pointed at it, and gives the small
# helpers they share. The caller sets BUILD, SERVICE, USER_ID and work (a
# temporary folder), and kills $sim_pid and $svc_pid on exit.
#
#   start_stack SIM_ARGS...   the simulator (on a free port, its drive in
#                             $work/drive) with SIM_ARGS, then the service
#                             (its data in $work/data) once the simulator
#                             has told its address; returns when the service
#                             answers health. Logs in $work/sim.log and
#                             $work/service.log, shown when a start fails.
#   require_idle_service      exits when something already answers at
#                             SERVICE (a service left running by hand)
#   build_stack               configures BUILD when it has no build files
#                             yet and builds the service and the simulator
#   wait_for_upload ID        waits up to 60 s for record ID to reach its
#                             upload (stage "transferring"); exits if not
#   api METHOD PATH [BODY]    the service's answer body, as USER_ID
#   field NAME                a member of the JSON object on stdin
#   first_id                  the id of the first record of a list on stdin

require_idle_service() {
  if curl -s -o /dev/null --max-time 1 "$SERVICE/api/v1/health"; then
    echo "something already answers at $SERVICE; stop it first" >&2
    exit 1
  fi
}

build_stack() {
  [ -f "$BUILD/build.ninja" ] ||
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMCORE_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target loomcore-dpk model-host-sim >/dev/null
}

start_stack() {
  mkdir -p "$work/drive" "$work/data"
  "$BUILD/src/sim/model-host-sim" --port 0 --url-file "$work/url" --drive "$work/drive" \
    "$@" 2>"$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 1 500); do
    [ -s "$work/url" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; exit 1; }
    sleep 0.02
  done
  [ -s "$work/url" ] || { echo "model-host-sim did not report its address" >&2; exit 1; }

  FORGEBAY_BACKEND_URL=$(cat "$work/url") TDW_AGENT_DATA_DIR="$work/data" \
    TDW_NETWORK_DRIVE_ROOT="$work/drive" "$BUILD/src/service/loomcore-dpk" 2>"$work/service.log" &
  svc_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 "$SERVICE/api/v1/health" && return 0
    kill -0 "$svc_pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "the service did not answer health" >&2
  exit 1
}

api() {
  curl -sS --max-time 30 -X "$1" -H "X-TW-User-ID: $USER_ID" ${3:+-d "$3"} "$SERVICE$2"
}
field() { python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }
# The download job is polled every 5 s, so an upload begins after some 10 s.
wait_for_upload() {
  local stage=""
  for _ in $(seq 1 120); do
    stage=$(api GET "/api/v1/deployments/$1" | field stage)
    [ "$stage" = transferring ] && return 0
    sleep 0.5
  done
  echo "deployment $1 did not reach its upload (stage $stage)" >&2
  exit 1
}
first_id() { python3 -c 'import json, sys; print(json.load(sys.stdin)["records"][0]["id"])'; }
