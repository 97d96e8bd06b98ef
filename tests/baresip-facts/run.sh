#!/bin/sh
# Every experiment of this folder against one baresip: the facts of
# docs/baresip-1.0.md that vevo-sip relies on, measured again. Each prints
# what it saw, with "ok" or "FAIL" for each fact; the status is 1 when one
# no longer holds.
# Usage: tests/baresip-facts/run.sh [BARESIP]   (default: baresip on PATH)
baresip=${1:-baresip}
here=$(dirname "$0")
status=0
for experiment in "$here"/*.py; do
  [ "$(basename "$experiment")" = facts.py ] && continue
  echo "== $(basename "$experiment")"
  python3 "$experiment" "$baresip" || status=1
done
exit "$status"
