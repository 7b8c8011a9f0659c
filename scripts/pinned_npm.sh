# Sourced by the scripts that install one pinned npm package for the tests
# (pi-agent.sh, browser-driver.sh).
#
#   pinned_npm_install NAME PINNED DIR PACKAGE
#       Installs exactly the packages of PINNED/package-lock.json into DIR
#       with npm ci and says so on stdout as NAME, with PACKAGE's version.
#       Idempotent: does nothing while DIR holds an install of the same lock
#       file (its digest is kept in DIR/.pinned-lock-sha256, written only
#       once npm ci has succeeded) with PACKAGE in it. Takes packages from
#       npm's cache when they are there (--prefer-offline), so a warm cache
#       needs no registry. No install scripts run: neither package needs its
#       dependencies' (native add-ons for other platforms, no-ops), and they
#       could reach beyond the registry.

pinned_npm_install() {
  local name="$1" pinned="$2" dir="$3" package="$4"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  local stamp="$dir/.pinned-lock-sha256" manifest="$dir/node_modules/$package/package.json" want
  want="$(sha256sum "$pinned/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$manifest" ]; then
    return 0
  fi
  rm -f "$stamp"
  cp "$pinned/package.json" "$pinned/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
  echo "$name: installed $package $(node -p 'require(process.argv[1]).version' "$manifest") into $dir"
}
