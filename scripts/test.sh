#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# a normal g++ build, an AddressSanitizer + UndefinedBehaviorSanitizer build
# with clang++ (its thread-safety analysis an error; it also builds the
# libFuzzer targets and runs each briefly as a test) and a g++ ThreadSanitizer
# build. Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh

jobs=$(nproc)
run() {
  local name=$1; shift
  local start=${SECONDS}
  echo "=== ${name} build"
  cmake -S . -B "build/${name}" -G Ninja "$@" >/dev/null
  cmake --build "build/${name}" -j "${jobs}"
  echo "=== ${name} build took $((SECONDS - start)) s"
  start=${SECONDS}
  echo "=== ${name} tests"
  (cd "build/${name}" && ctest --output-on-failure -j "${jobs}" --timeout 600)
  echo "=== ${name} tests took $((SECONDS - start)) s"
}

run normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMCORE_BENCH=ON
# CMake does not switch the compiler of a configured folder: one configured
# with another compiler is configured afresh.
if [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' build/asan/CMakeCache.txt; then
  rm -rf build/asan
fi
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DLOOMCORE_SANITIZE=address+undefined -DLOOMCORE_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" \
  run tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMCORE_SANITIZE=thread -DLOOMCORE_BENCH=OFF
echo "=== all builds passed in ${SECONDS} s"
