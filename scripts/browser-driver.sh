#!/usr/bin/env bash
# The browser driver (npm package playwright-core), pinned in
# tests/browser/package-lock.json, for the tests that run the store page in
# Debian's Chromium (/usr/bin/chromium, installed by scripts/bootstrap.sh)
# through the gateway. playwright-core never downloads a browser, and
# PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD is set besides: the tests drive the
# system's Chromium only.
#
#   browser-driver.sh install [DIR]
#       Installs exactly the pinned packages into DIR (default
#       build/browser-driver) with npm ci. Idempotent: does nothing while DIR
#       holds an install of the same lock file. Takes packages from npm's
#       cache when they are there (--prefer-offline), so a warm cache needs no
#       registry. The tests import the driver from DIR/node_modules
#       (NODE_PATH does not apply to ES modules; tests/browser/harness.mjs
#       finds it through BROWSER_DRIVER_DIR).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
pinned="$root/tests/browser"
. "$root/scripts/pinned_npm.sh"
min_node_major=20  # the pinned playwright-core's "engines" field

die() { echo "browser-driver: $*" >&2; exit 2; }

# Without Node.js there is nothing to drive a browser with: exit 77, which
# CTest counts as skipped, like the browser tests themselves.
need_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "browser-driver: node and npm are needed (scripts/bootstrap.sh installs them)" >&2
    exit 77
  fi
  local v major
  v="$(node -p 'process.versions.node')"
  major="${v%%.*}"
  (( major >= min_node_major )) || die "the pinned playwright-core needs Node.js >= $min_node_major, this is $v"
}

install() {
  need_node
  # playwright-core never downloads a browser; the variable says so besides.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 pinned_npm_install browser-driver "$pinned" \
    "${1:-$root/build/browser-driver}" playwright-core
}

case "${1:-}" in
  install) shift; [ $# -le 1 ] || die "usage: browser-driver.sh install [DIR]"; install "$@" ;;
  *) die "usage: browser-driver.sh install [DIR]" ;;
esac
