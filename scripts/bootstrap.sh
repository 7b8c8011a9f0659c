#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo need. Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libre2-dev libhowardhinnant-date-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl wrk hyperfine valgrind python3 python3-yaml
  # The platform's gateway of the demo and the browser tests (gateway/), and
  # the command that makes its certificate; the benchmarks compare with it.
  nginx openssl
  chromium
  # A Chinese font, so that the pages' Chinese texts render in the browser
  # tests' pictures.
  fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm run the coding agent pi for the end-to-end test
# (scripts/pi-agent.sh). Debian's only where there is none: a Node.js that is
# already installed, likely newer, stays.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
