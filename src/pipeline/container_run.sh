#!/bin/sh
# Runs a command with the file system the model service's container gives
# its start command: <model> at /model, <cache> at /cache, and <bin> first
# on the search path (where a test puts its stand-in runtime program).
#
#   container_run.sh <root> <model> <cache> <bin> <command...>
#
# <root> is an empty folder of the caller's that becomes the new root: a
# tmpfs on it gets a bind of every top-level folder of the real root (the
# links among them copied), and the two volumes. The caller starts this
# inside a private mount namespace (`unshare --mount`, with --map-root-user
# when not root), so nothing of it is seen outside and all of it goes away
# with the process.
set -eu

root=$1 model=$2 cache=$3 bin=$4
shift 4

mount -t tmpfs -o mode=0755 container-root "$root"
for entry in /*; do
  name=${entry#/}
  case $name in model | cache) continue ;; esac
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$root/$name"
  elif [ -d "$entry" ]; then
    mkdir "$root/$name"
    mount --rbind "$entry" "$root/$name"
  fi
done
mkdir "$root/model" "$root/cache"
mount --bind "$model" "$root/model"
mount --bind "$cache" "$root/cache"

exec chroot "$root" /usr/bin/env PATH="$bin:/usr/local/bin:/usr/bin:/bin" "$@"
