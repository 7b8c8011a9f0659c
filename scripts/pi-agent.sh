#!/usr/bin/env bash
# The coding agent pi (npm package @mariozechner/pi-coding-agent), pinned in
# tests/pi-agent/package-lock.json, for the end-to-end test that runs the real
# agent against the simulator's model API with the configuration the service
# hands out.
#
#   pi-agent.sh install [DIR]
#       Installs exactly the pinned packages into DIR (default build/pi-agent)
#       with npm ci. Idempotent: does nothing while DIR holds an install of the
#       same lock file. Takes packages from npm's cache when they are there
#       (--prefer-offline), so a warm cache needs no registry.
#   pi-agent.sh run HOME PROVIDER MODEL PROMPT
#       Runs pi once, non-interactively (print mode), as if HOME were the home
#       folder: it reads HOME/.pi/agent/models.json and keeps its other files
#       there too. Prints the model's answer on stdout and exits 0; a failed
#       request exits non-zero with pi's message on stderr. The run is given
#       PI_AGENT_TIMEOUT seconds (default 120) and exits 124 when they pass.
#       pi is started with every startup network operation (update check,
#       install telemetry, package sync) switched off, so the only connection
#       it makes is to the model API named in models.json. DIR is taken from
#       PI_AGENT_INSTALL_DIR (default build/pi-agent).
#   pi-agent.sh list HOME
#       Lists the models pi finds in HOME/.pi/agent/models.json (pi
#       --list-models), under the same rules as run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
pinned="$root/tests/pi-agent"
. "$root/scripts/pinned_npm.sh"
min_node_major=20 min_node_minor=6  # the pinned pi's "engines" field

die() { echo "pi-agent: $*" >&2; exit 2; }

need_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    die "node and npm are needed (scripts/bootstrap.sh installs them)"
  fi
  local v major minor
  v="$(node -p 'process.versions.node')"
  IFS=. read -r major minor _ <<<"$v"
  if (( major < min_node_major || (major == min_node_major && minor < min_node_minor) )); then
    die "the pinned pi needs Node.js >= $min_node_major.$min_node_minor, this is $v"
  fi
}

install() {
  need_node
  pinned_npm_install pi-agent "$pinned" "${1:-$root/build/pi-agent}" @mariozechner/pi-coding-agent
}

# Runs pi with ARGS as if HOME were the home folder, standard input passed on.
pi_in_home() {
  local home="$1"; shift
  local dir="${PI_AGENT_INSTALL_DIR:-$root/build/pi-agent}"
  need_node
  [ -x "$dir/node_modules/.bin/pi" ] || die "pi is not installed in $dir (run: pi-agent.sh install $dir)"
  local pi
  pi="$(cd "$dir" && pwd)/node_modules/.bin/pi"
  [ -d "$home" ] || die "no such folder: $home"
  home="$(cd "$home" && pwd)"
  [ -f "$home/.pi/agent/models.json" ] || die "no $home/.pi/agent/models.json"
  # pi runs in HOME so that no project's context files (AGENTS.md) are
  # picked up; the agent folder is the one under HOME, whatever the caller's
  # environment names.
  cd "$home"
  env -u PI_CODING_AGENT_DIR -u PI_CODING_AGENT_SESSION_DIR -u PI_PACKAGE_DIR \
    HOME="$home" PI_OFFLINE=1 PI_TELEMETRY=0 \
    timeout --kill-after=10 "${PI_AGENT_TIMEOUT:-120}" \
    "$pi" --offline --no-session --no-extensions --no-skills --no-prompt-templates --no-themes \
    --no-context-files "$@" ||
    {
      local rc=$?
      [ "$rc" -ne 124 ] || echo "pi-agent: pi did not finish within ${PI_AGENT_TIMEOUT:-120} s" >&2
      return "$rc"
    }
}

run() {
  [ $# -eq 4 ] || die "usage: pi-agent.sh run HOME PROVIDER MODEL PROMPT"
  local home="$1" provider="$2" model="$3" prompt="$4"
  # The prompt goes in on standard input, which print mode takes as the
  # message: as an argument, a prompt starting with "-" or "@" would be read
  # as an option or a file.
  printf '%s' "$prompt" | pi_in_home "$home" --print --provider "$provider" --model "$model"
}

list() {
  [ $# -eq 1 ] || die "usage: pi-agent.sh list HOME"
  pi_in_home "$1" --list-models </dev/null
}

case "${1:-}" in
  install) shift; [ $# -le 1 ] || die "usage: pi-agent.sh install [DIR]"; install "$@" ;;
  run) shift; run "$@" ;;
  list) shift; list "$@" ;;
  *) die "usage: pi-agent.sh install [DIR] | run HOME PROVIDER MODEL PROMPT | list HOME" ;;
esac
