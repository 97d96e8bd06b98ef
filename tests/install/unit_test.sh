#!/bin/sh
# The systemd units as an install stages them, the service and its packet
# filter: systemd accepts them, their sandboxes rate at most 2.0 on
# systemd-analyze's exposure scale (a change that weakens one fails here),
# the filter is ordered before the service, which it is required by once
# enabled, and a bad configuration makes vevo-sip exit with a status the
# unit does not restart on, so that it ends failed at once instead of
# looping to the start limit.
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
filter=$stage$(dir unitdir)/vevo-sip-filter.service
# The filter runs the system's sh and nft, which a device has and the stage
# lacks: verify looks for them there.
for program in /bin/sh "$(sed -n 's/^ExecStop=-+\([^ ]*\) .*/\1/p' "$filter")"; do
  mkdir -p "$stage$(dirname "$program")"
  printf '#!/bin/sh\n' >"$stage$program"
  chmod 0755 "$stage$program"
done

for checked in "$unit" "$filter"; do
  # Its dependencies are systemd's own and not in the stage; its man page is.
  MANPATH=$stage$prefix/$(dir mandir) systemd-analyze verify --recursive-errors=no --root="$stage" "$checked" ||
    fail "systemd-analyze does not accept ${checked##*/}"
  # The figure is printed in tenths: --threshold=20 is 2.0.
  security=$(systemd-analyze security --offline=yes --threshold=20 --root="$stage" "$checked" 2>&1) ||
    fail "the sandbox of ${checked##*/} rates above 2.0: $(printf '%s\n' "$security" | grep -v '✓')"
  printf '%s\n' "$security" | grep 'Overall exposure level'
done
grep -qx 'Before=vevo-sip.service' "$filter" && grep -qx 'RequiredBy=vevo-sip.service' "$filter" ||
  fail "the filter is not ordered before the service and required by it once enabled"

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
