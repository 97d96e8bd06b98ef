#!/bin/sh
# The systemd unit as an install stages it: systemd accepts it, its sandbox
# rates at most 2.0 on systemd-analyze's exposure scale (a change that
# weakens it fails here), and a bad configuration makes vevo-sip exit with
# a status the unit does not restart on, so that it ends failed at once
# instead of looping to the start limit.
# Exit 77 without systemd-analyze.
# Usage: unit_test.sh BUILD_DIR PREFIX
set -eu
build=$1
prefix=$2
command -v systemd-analyze >/dev/null || {
  echo "skipped: no systemd-analyze here"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
  echo "unit test: $*" >&2
  exit 1
}
dir() { sed -n "s/^$1=//p" "$build/install-dirs"; }
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
unit=$stage$(dir unitdir)/vevo-sip.service

# Its dependencies are systemd's own and not in the stage; its man page is.
MANPATH=$stage$prefix/$(dir mandir) systemd-analyze verify --recursive-errors=no --root="$stage" "$unit" ||
  fail "systemd-analyze does not accept the unit"

# The figure is printed in tenths: --threshold=20 is 2.0.
security=$(systemd-analyze security --offline=yes --threshold=20 --root="$stage" "$unit" 2>&1) ||
  fail "the sandbox rates above 2.0: $(printf '%s\n' "$security" | grep -v '✓')"
printf '%s\n' "$security" | grep 'Overall exposure level'

prevented=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
[ -n "$prevented" ] || fail "the unit has no RestartPreventExitStatus="
printf '[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1:5070\nring=loud\n' >"$work/unknown-key.conf"
for config in "$work/missing.conf" "$work/unknown-key.conf"; do
  status=0
  "$stage$prefix/$(dir libexecdir)/vevo-sip" --config "$config" >"$work/vevo.log" 2>&1 || status=$?
  case " $prevented " in
  *" $status "*) ;;
  *) fail "vevo-sip exits $status on ${config##*/}, which RestartPreventExitStatus=$prevented restarts: $(cat "$work/vevo.log")" ;;
  esac
done
echo "unit test: passed"
