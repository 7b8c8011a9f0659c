#!/usr/bin/env bash
# Builds the service and runs it on port 8080 (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target loomcore-dpk
export TDW_AGENT_DATA_DIR="${TDW_AGENT_DATA_DIR:-$PWD/build/demo-data}"
exec ./build/normal/src/loomcore-dpk
