#!/usr/bin/env bash
# The long fuzz run: builds the libFuzzer targets in the clang sanitizer
# build (build/asan) and runs each for a while over its own growing corpus in
# build/fuzz-long/<target>, seeded from fuzz/corpus/<target>. Prints, per
# target, the executions and the coverage (cov: edges, ft: features) that it
# reached. Crashes are written beside the corpus and fail the run.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target...]
#   FUZZ_JOBS=2 scripts/fuzz.sh 120     # two targets at a time
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

if [ ! -f build/asan/CMakeCache.txt ] || ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' build/asan/CMakeCache.txt; then
  rm -rf build/asan
  cmake -S . -B build/asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DLOOMCORE_SANITIZE=address+undefined -DLOOMCORE_BENCH=OFF >/dev/null
fi
cmake --build build/asan -j "$(nproc)" --target "${targets[@]}"

out=build/fuzz-long
mkdir -p "${out}"
run_one() {
  local t=$1 corpus="${out}/$1" log="${out}/$1.log"
  mkdir -p "${corpus}"
  cp -n fuzz/corpus/"${t}"/* "${corpus}/" 2>/dev/null || true
  local rc=0
  ASAN_OPTIONS=detect_leaks=1 build/asan/fuzz/"${t}" -max_total_time="${seconds}" -timeout=10 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="${out}/${t}-" \
    "${corpus}" >"${log}" 2>&1 || rc=$?
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "${log}" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "${log}" | tail -1 | cut -d' ' -f2)
  printf '%-20s %6ss %12s execs  cov %6s  ft %7s  corpus %5s  %s\n' "${t}" "${seconds}" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}" "$(ls "${corpus}" | wc -l)" \
    "$([ ${rc} -eq 0 ] && echo ok || echo "FAILED (see ${log})")"
  return ${rc}
}

echo "target               time          execs  coverage (cov: edges, ft: features)"
failed=0
jobs=${FUZZ_JOBS:-1}
pids=()
for t in "${targets[@]}"; do
  run_one "${t}" &
  pids+=($!)
  if [ ${#pids[@]} -ge "${jobs}" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "${p}" || failed=1; done
exit ${failed}
