#!/usr/bin/env bash
# The upload leg of a deployment: one whole run (bench/upload_leg, the
# service's own runner in-process, production upload and report settings)
# against model-host-sim with the pinned model cut down to its COUNT largest
# files, then the same files sent by `curl -F` to the same simulator, one
# after the other. The simulator's download job writes the files (sparse)
# onto its drive; both clients read them from there and the simulator
# checks every byte's SHA-256 as it arrives. Loopback only.
#
# Both clients read the files cold: the runner reads them right after the
# download job created them, and each file's pages are dropped from the
# page cache (dd iflag=nocache) before curl reads it. Otherwise curl would
# read the pages the runner's reads put in the cache, which is far cheaper
# than reading from the drive, and the ratio would measure the page cache.
#
# Last, the runner again against a fresh simulator with OTHER_RECORDS
# (default 10000) records of another user in its store, 150 log entries
# each, and the ratio of its upload rate to the first run's: a store that
# has grown must not slow the bytes.
#
#   bench/upload_leg.sh                 # the 8 largest files
#   COUNT=4 BUILD=build/x bench/upload_leg.sh
#   OTHER_RECORDS=1000 bench/upload_leg.sh
set -euo pipefail
cd "$(dirname "$0")/.."

COUNT=${COUNT:-8}
BUILD=${BUILD:-build/bench}
USER_ID=bench-user
SERIAL=SN-BENCH

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOOMCORE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target upload_leg model-host-sim >/dev/null

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh simulator, drive and data folder; sets sim_pid and sim_url.
start_sim() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work/drive" "$work/data" "$work/url"
  mkdir -p "$work/drive" "$work/data"
  "$BUILD/src/sim/model-host-sim" --port 0 --url-file "$work/url" --drive "$work/drive" \
    --stage-ms 50 --image-load-ms 50 --user "$USER_ID" --device "$SERIAL" 2>"$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 1 500); do
    [[ -s "$work/url" ]] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; exit 1; }
    sleep 0.02
  done
  sim_url=$(cat "$work/url")
}

start_sim

echo "== the service's runner (uploadModelFile inside a run)"
if ! /usr/bin/time -f "process: %e s wall, %U s user, %S s sys, %M KiB peak" \
  env OTHER_RECORDS=0 "$BUILD/bench/upload_leg" "$sim_url" "$SERIAL" "$USER_ID" "$work/drive" \
  "$work/data" "$COUNT" \
  >"$work/ours.out"; then
  cat "$work/ours.out"
  exit 1
fi
grep -v $'^file\t\|^namespace\t' "$work/ours.out"
ns=$(sed -n $'s/^namespace\t//p' "$work/ours.out")
ours_rate=$(sed -n 's/.* \([0-9.]*\) MiB\/s$/\1/p' "$work/ours.out")
ours_cpu=$(sed -n 's/^cpu: .*, \([0-9.]*\) s\/GB$/\1/p' "$work/ours.out")

echo "== curl -F, the same files to the same simulator"
path="/model-host/v1/devices/$SERIAL/artifacts/upload"
total_bytes=0
: >"$work/curl.times"
while IFS=$'\t' read -r _ file name size sha; do
  dd if="$file" iflag=nocache count=0 status=none
  /usr/bin/time -a -o "$work/curl.times" -f "%e %U %S %M" \
    curl -sS --fail-with-body -o /dev/null -H "X-TW-User-ID: $USER_ID" -H "Expect:" \
    -F role=target -F "namespace=$ns" -F "name=$name" -F "size=$size" -F "sha256=$sha" \
    -F "file=@$file;type=application/octet-stream" "$sim_url$path"
  total_bytes=$((total_bytes + size))
done < <(grep $'^file\t' "$work/ours.out")
awk -v b="$total_bytes" -v ours="$ours_rate" -v ourscpu="$ours_cpu" '{ w += $1; c += $2 + $3; if ($4 > m) m = $4 } END {
  gb = b / 1e9; rate = b / w / 1048576
  printf "curl: %.0f bytes, %.2f s, %.1f MiB/s, cpu %.2f s (%.3f s/GB), peak %.1f MiB per process\n", b, w, rate, c, c / gb, m / 1024
  printf "throughput ratio runner/curl: %.2f\n", ours / rate
  printf "cpu per GB ratio runner/curl: %.2f\n", ourscpu / (c / gb)
}' "$work/curl.times"

other=${OTHER_RECORDS:-10000}
echo "== the service's runner again, ${other} other records in the store"
start_sim
if ! OTHER_RECORDS="$other" "$BUILD/bench/upload_leg" "$sim_url" "$SERIAL" "$USER_ID" \
  "$work/drive" "$work/data" "$COUNT" >"$work/big.out"; then
  cat "$work/big.out"
  exit 1
fi
grep -v $'^file\t\|^namespace\t' "$work/big.out"
big_rate=$(sed -n 's/.* \([0-9.]*\) MiB\/s$/\1/p' "$work/big.out")
awk -v a="$big_rate" -v b="$ours_rate" -v n="$other" \
  'BEGIN { printf "upload rate with %d other records / with none: %.2f\n", n, a / b }'
