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

# The lock file's digest, kept beside the install to tell whether it is the
# pinned one.
lock_digest() { sha256sum "$pinned/package-lock.json" | cut -d' ' -f1; }

install() {
  local dir="${1:-$root/build/browser-driver}"
  need_node
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  local stamp="$dir/.pinned-lock-sha256" want
  want="$(lock_digest)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
    [ -f "$dir/node_modules/playwright-core/package.json" ]; then
    return 0
  fi
  rm -f "$stamp"
  cp "$pinned/package.json" "$pinned/package-lock.json" "$dir/"
  # No install scripts: playwright-core has none that the tests need, and
  # they could reach beyond the registry.
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
    npm ci --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
  echo "browser-driver: installed playwright-core $(node -p 'require(process.argv[1]).version' \
    "$dir/node_modules/playwright-core/package.json") into $dir"
}

case "${1:-}" in
  install) shift; [ $# -le 1 ] || die "usage: browser-driver.sh install [DIR]"; install "$@" ;;
  *) die "usage: browser-driver.sh install [DIR]" ;;
esac
