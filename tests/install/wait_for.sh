# shellcheck shell=bash
# wait_for DESCRIPTION COMMAND...: polls until COMMAND succeeds, for up to
# $wait_s seconds, then fails the sourcing test with `fail`, which it
# defines, as "no DESCRIPTION within N s".
wait_for() {
  local description=$1 deadline=$((SECONDS + wait_s))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || fail "no $description within ${wait_s} s"
    sleep 0.1
  done
}
