#!/bin/sh
# A short soak, judged: against a plugin broken on purpose it must fail for
# the reason the case names, against the real plugin it must pass.
# Usage: soak_test.sh SOAK_SH BUILD_DIR CASE FAULTS   (SOAK_PLUGIN in the environment)
set -u
soak=$1 build=$2 case=$3
export BROKEN_PLUGIN_FAULTS=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# What each case looks for, and the one knob that lets it show within the
# run: a short grace for the service to be seen, a short stall.
case $case in
  aborted) expected="ABORTED without cause" knob=SOAK_APPEAR_GRACE=1 ;;
  leak) expected="anonymous resident size grew" knob= ;;
  silent) expected="has had no final report" knob=SOAK_STALL=2 ;;
  passes) expected="soak: PASS" knob= ;;
esac

# Short and small, with one absence of the service in the middle.
env $knob SOAK_SECONDS=4 SOAK_INSTANCES=2 SOAK_WARMUP=1 SOAK_AWAY_EVERY=2 SOAK_STATS_EVERY=1 \
  SOAK_CSV="$out/soak.csv" SOAK_SVG="$out/soak.svg" "$soak" "$build" >"$out/log" 2>&1
status=$?
cat "$out/log"
if [ "$case" = passes ]; then
  [ "$status" -eq 0 ] || { echo "FAILED: the soak of the real plugin exited $status"; exit 1; }
  [ "$(wc -l <"$out/soak.csv")" -gt 2 ] || { echo "FAILED: no samples in the CSV"; exit 1; }
else
  [ "$status" -eq 1 ] || { echo "FAILED: the soak exited $status, not 1, against the broken plugin"; exit 1; }
fi
grep -q "$expected" "$out/log" || { echo "FAILED: the verdict does not say \"$expected\""; exit 1; }
echo "ok: $case"
