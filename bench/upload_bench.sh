#!/usr/bin/env bash
# Upload benchmark: streams one large sparse file to the simulator's upload
# endpoint through the service's multipart streaming (bench/upload_client)
# and through the curl command line (-F file=@...), one after the other in
# the same run, each against a fresh simulator. Prints the throughput of
# each, their ratio, and the peak resident memory (VmHWM) of both client
# processes and of the simulator. Loopback only.
#
#   bench/upload_bench.sh            # 4 GiB file, build in build/bench
#   SIZE=8G BUILD=build/x bench/upload_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE=${SIZE:-4G}
BUILD=${BUILD:-build/bench}
USER_ID=bench-user
SERIAL=SN-BENCH
NAMESPACE=bench

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOOMCORE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target upload_client model-host-sim >/dev/null

work=$(mktemp -d)
sim_pid=""
stop_sim() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() { stop_sim; rm -rf "$work"; }
trap cleanup EXIT

# Starts a fresh simulator on a free loopback port; sets sim_pid and sim_url.
start_sim() {
  rm -f "$work/url"
  "$BUILD/src/sim/model-host-sim" --port 0 --url-file "$work/url" --drive "$work/drive" \
    --user "$USER_ID" --device "$SERIAL" 2>"$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 1 500); do
    [[ -s "$work/url" ]] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; exit 1; }
    sleep 0.02
  done
  sim_url=$(cat "$work/url")
}

vmhwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

file="$work/model.bin"
truncate -s "$SIZE" "$file"
bytes=$(stat -c %s "$file")
echo "file: $SIZE sparse ($bytes bytes); computing its sha256 ..."
sha=$(sha256sum "$file" | cut -d' ' -f1)
mkdir -p "$work/drive"

# 1. The service's streaming path.
start_sim
/usr/bin/time -f "%M" -o "$work/ours.rss" \
  "$BUILD/bench/upload_client" "$sim_url" "$SERIAL" "$USER_ID" "$file" "$NAMESPACE" model.bin "$sha" \
  >"$work/ours.out"
ours_sim_kib=$(vmhwm_kib "$sim_pid")
stop_sim
ours_seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/ours.out")
ours_kib=$(cat "$work/ours.rss")

# 2. The curl command line with the same form. "Expect:" drops the
# 100-continue wait, as the service's client does.
start_sim
path="/model-host/v1/devices/$SERIAL/artifacts/upload"
/usr/bin/time -f "%M" -o "$work/curl.rss" \
  curl -sS --fail-with-body -o "$work/curl.body" -w '%{time_total}\n' \
  -H "X-TW-User-ID: $USER_ID" -H "Expect:" \
  -F role=target -F "namespace=$NAMESPACE" -F name=model.bin -F "size=$bytes" -F "sha256=$sha" \
  -F "file=@$file;type=application/octet-stream" \
  "$sim_url$path" >"$work/curl.out"
curl_sim_kib=$(vmhwm_kib "$sim_pid")
stop_sim
curl_seconds=$(cat "$work/curl.out")
curl_kib=$(cat "$work/curl.rss")

awk -v b="$bytes" -v os="$ours_seconds" -v cs="$curl_seconds" \
    -v ok="$ours_kib" -v ck="$curl_kib" -v osk="$ours_sim_kib" -v csk="$curl_sim_kib" 'BEGIN {
  mib = b / 1048576
  printf "%-22s %10s %12s %16s %16s\n", "client", "seconds", "MiB/s", "client VmHWM", "simulator VmHWM"
  printf "%-22s %10.2f %12.1f %13.1f MiB %13.1f MiB\n", "loomcore multipart", os, mib / os, ok / 1024, osk / 1024
  printf "%-22s %10.2f %12.1f %13.1f MiB %13.1f MiB\n", "curl -F file=@", cs, mib / cs, ck / 1024, csk / 1024
  printf "throughput ratio loomcore/curl: %.2f\n", cs / os
}'
