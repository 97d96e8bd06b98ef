#!/bin/sh
# Every program of the project exits with the runner's status for a bad
# command line when given an option it does not know, and says so on
# stderr before doing anything else.
# Usage: bad_option_test.sh RUNNER PROGRAM...
set -u
runner=$1
shift
"$runner" --no-such-option </dev/null >/dev/null 2>&1
expected=$?
[ "$expected" -ne 0 ] || { echo "the runner accepted --no-such-option" >&2; exit 1; }
failed=0
for program in "$@"; do
  err=$("$program" --no-such-option </dev/null 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne "$expected" ] || [ -z "$err" ]; then
    echo "$(basename "$program"): status $status (expected $expected), stderr: $err" >&2
    failed=1
  fi
done
exit "$failed"
