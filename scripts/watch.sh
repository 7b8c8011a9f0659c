#!/usr/bin/env bash
# Follows the deployments of the service: polls GET /api/v1/deployments and
# redraws one line per record in place: a progress bar, the percentage, the
# status and stage, bytes done of the total, speed, time left, the current
# file and the file counts, cut to the terminal's width; a failed record's
# error on a line of its own. Ctrl-C ends it.
#
# Environment: LOOMCORE_URL (default http://localhost:8080), WATCH_USER (the
# X-TW-User-ID to send; the demo's users are u-alice and u-bob; none is
# needed where the service has TIDEWELL_USER_ID), WATCH_INTERVAL (default 1 s).
set -euo pipefail
url="${LOOMCORE_URL:-http://localhost:8080}/api/v1/deployments"
interval="${WATCH_INTERVAL:-1}"
header=()
[ -n "${WATCH_USER:-}" ] && header=(-H "X-TW-User-ID: ${WATCH_USER}")

lines=0
while true; do
  body="$(curl -fsS --max-time 5 "${header[@]}" "$url" 2>&1)" || body="{\"error\": \"$(echo "$body" | tr -d '"')\"}"
  # The terminal's width now (it may have been resized); lines never wrap.
  cols=$(tput cols 2>/dev/null || echo 120)
  out="$(printf '%s' "$body" | COLUMNS="$cols" python3 "$(dirname "$0")/watch_render.py")"
  # Move back over the previous drawing and clear it before drawing again.
  for ((i = 0; i < lines; i++)); do printf '\033[1A\033[2K'; done
  printf '%s\n' "$out"
  lines=$(printf '%s\n' "$out" | wc -l)
  sleep "$interval"
done
