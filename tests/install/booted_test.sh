#!/usr/bin/env bash
# The Debian packages on a booted Debian 12: a minimal root made with
# debootstrap (cached between runs, keyed by its package list), the
# packages of `make deb` installed with apt, booted with systemd-nspawn on
# a network of its own (loopback only), with kamailio as the registrar and
# sip-phone as the flat inside (kamailio takes TLS too, with a certificate
# from a CA of the test's). The steps of docs/installing.md ("A first
# call on Debian 12") run as they are written; the cases after them build
# on what they set up, in the order of `cases` below:
#   docs_walkthrough  the documented steps: bus activation, a press rings the flat
#   hang_up           the next press hangs up, and the flat sees it
#   trace             --trace as a member of the caller group: no monitor, no noise
#   stranger          a user outside the caller group: refused, told to join it, exit 9
#   password_hint     a password file the hint mends, as the service's user reads it
#   wrong_password    a refused registration at warning in the journal, a press told why
#   filter            vevo-sip-filter enabled: loaded before a bus-started vevo-sip,
#                     reloaded in one transaction, stopped with it; without control=
#                     no vevo-sip, and a press refused at once with why
#   control_port      a local user's insmod of its own library: refused by the filter;
#                     without it, never run in the sandbox (it is outside it); private
#                     /tmp and /dev/shm
#   relay             a registrar over TLS through stunnel inside the sandbox: registered,
#                     the flat rung
#   bad_config        a client's call fails within 2 s, naming the journal; err in it
#   upgrade           an upgrade during a call restarts the service only after it
#   purge             purge removes the state folder; the admin's files and users stay
# A new case is a function case_NAME and a line in `cases`.
# Needs root, debootstrap and systemd-nspawn; exit 77 without them or
# without the packages. Debian's archive is reached for the root only.
# Usage: booted_test.sh SOURCE_DIR BUILD_DIR FOREIGN_MODULE (tests/install/foreign_module.c)
# Environment: SIPCALL_BED_CACHE, the cache folder (/var/cache/sipcall-bed).
set -euo pipefail

source_dir=$1
build=$2
foreign_module=$3
debs=$build/deb
cache=${SIPCALL_BED_CACHE:-/var/cache/sipcall-bed}
readonly mirror=http://deb.debian.org/debian suite=bookworm
readonly registrar_port=5060 registrar_tls_port=5061 door_port=5070 flat_port=5080 control_port=5090
readonly host_user=door-bell stranger=guest wait_s=30

skip() {
  echo "skipped: $*"
  exit 77
}
(($(id -u) == 0)) || skip "not root (debootstrap and systemd-nspawn need it)"
command -v debootstrap >/dev/null || skip "no debootstrap (Debian: debootstrap)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian: systemd-container)"
# The packages the documented steps install.
installed=()
for package in sipcall-plugin vevo-sip sipcall-runner; do
  deb=$(compgen -G "$debs/${package}_*.deb") || skip "no $package in $debs: run make deb first"
  installed+=("$deb")
done

started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/var/tmp}/sipcall-booted.XXXXXX")
root=$work/root
nspawn_pid=
pids=()

cleanup() {
  local status=$? pid deadline
  trap - EXIT INT TERM
  # What runs inside was started through nsenter, whose end the container's
  # shutdown would otherwise wait for: each ends first.
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if [[ -n $nspawn_pid ]]; then
    # nspawn shuts a booted container down on SIGTERM, and ends it at once
    # on a second one.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    deadline=$((SECONDS + 20))
    while kill -0 "$nspawn_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo "booted test: $*"; }

fail() {
  echo "booted test: FAILED: $*" >&2
  for log in "$work"/*.log; do
    [[ -f $log ]] || continue
    echo "--- ${log##*/}:" >&2
    tail -n 60 "$log" >&2
  done
  if [[ -n ${leader:-} ]]; then
    echo "--- journal:" >&2
    inside journalctl -b --no-pager -n 80 >&2 || true
  fi
  exit 1
}

# shellcheck source=wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"
# shellcheck source=../../testing/registrar_files.sh
source "$source_dir/testing/registrar_files.sh"

# -- the root, from the cache ----------------------------------------------------------

# What the root holds beside minbase: systemd and dbus to boot, man-db for
# the manual pages, kamailio (with its TLS module) and baresip for the
# calls, nftables for the packet filter, and every package the packages
# installed depend on or recommend, so that apt installs them with no
# archive (and asks nothing).
package_list() {
  local deb
  {
    printf '%s\n' systemd systemd-sysv dbus man-db kamailio kamailio-tls-modules baresip-core nftables
    for deb in "${installed[@]}"; do
      dpkg-deb -f "$deb" Pre-Depends Depends Recommends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
        sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g'
    done
  } | grep -v -e '^$' -e '^sipcall' -e '^vevo-sip' -e '^\${' | sort -u
}

# A finished root per package list; made once (about a minute from the
# archive), then copied for each run.
cached_root() {
  local packages key made
  packages=$(package_list | paste -sd, -)
  key=$(printf '%s %s minbase %s\n' "$suite" "$mirror" "$packages" | sha256sum | cut -c1-16)
  made=$cache/$suite-$key
  mkdir -p "$cache"
  (
    flock 9
    if [[ ! -e $made/.complete ]]; then
      say "making the root ($suite, minbase + $packages)"
      rm -rf "$made.new"
      debootstrap --variant=minbase --include="$packages" "$suite" "$made.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || fail "debootstrap failed"
      # The registrar is the test's own, on the port the test picks.
      ln -sf /dev/null "$made.new/etc/systemd/system/kamailio.service"
      rm -rf "$made"
      mv "$made.new" "$made"
      touch "$made/.complete"
    fi
  ) 9>"$cache/lock"
  say "root $made ready after $((SECONDS - started)) s"
  cp -a --reflink=auto "$made" "$root"
  rm "$root/.complete"
}

# -- the booted system -----------------------------------------------------------------------

boot() {
  systemd-nspawn -q -b --register=no --keep-unit --private-network -D "$root" --console=passive \
    >"$work/boot.log" 2>&1 &
  nspawn_pid=$!
  # Its init: the child of nspawn that runs systemd.
  local deadline=$((SECONDS + wait_s))
  until leader=$(pgrep -P "$nspawn_pid" -x systemd); do
    ((SECONDS < deadline)) && kill -0 "$nspawn_pid" 2>/dev/null || fail "the container did not start"
    sleep 0.1
  done
  # systemctl can wait for the boot once the manager's socket is there.
  wait_for "system manager" test -S "/proc/$leader/root/run/systemd/private"
  inside systemctl is-system-running --wait >"$work/running.log" 2>&1 || true
  grep -qxE 'running|degraded' "$work/running.log" || fail "the system did not boot: $(cat "$work/running.log")"
  say "booted in $((SECONDS - started)) s since the start"
}

# inside COMMAND...: runs in the booted system, as root, with a plain environment.
inside() {
  nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
# as USER COMMAND...: the same as USER, with USER's groups as of now.
as() {
  local user=$1
  shift
  inside runuser -u "$user" -- "$@"
}

# The door-bell press through the runner, as USER, with more runner options;
# stdin gives the presses.
press() {
  local user=$1
  shift
  as "$user" sipcall-runner --no-timestamps --wait-service \
    --config /usr/share/doc/sipcall-runner/examples/door-bell.xml \
    --param "sip_uri=sip:flat@127.0.0.1:$registrar_port" --param sip_account_id=door-account "$@"
}

state() {
  inside busctl get-property com.velk.SIPCall /com/velk/SIPCall com.velk.SIPCall State 2>/dev/null | tr -d '"'
}
is_state() { [[ $(state) == "s $1" ]]; }
main_pid() { inside systemctl show -P MainPID vevo-sip.service; }
journal() { inside journalctl -b -u vevo-sip --no-pager -o cat "$@"; }
# The lines of the service's current run only.
journal_now() {
  inside journalctl --no-pager -o cat "_SYSTEMD_INVOCATION_ID=$(inside systemctl show -P InvocationID vevo-sip)" "$@"
}
registered() { journal_now | grep -q 'is registered'; }
refused_at_warning() { journal_now -p warning | grep -q 'failed to register (401'; }
count() { grep -c "$1" "$work/flat.log" || true; }

# -- kamailio and the flat ---------------------------------------------------------------------

start_registrar() {
  local dir=$root/etc/registrar
  mkdir -p "$dir/db"
  printf 'Sesame-4711\n' >"$work/door.password"
  printf 'Flat-0815\n' >"$work/flat.password"
  {
    echo 'id(int,auto) username(str) domain(str) password(str)'
    echo "1:door:127.0.0.1:$(cat "$work/door.password")"
    echo "2:flat:127.0.0.1:$(cat "$work/flat.password")"
  } >"$dir/db/subscriber"
  printf 'table_name(str) table_version(int)\nsubscriber:7\nlocation:9\n' >"$dir/db/version"
  # Over TLS too, with a certificate for 127.0.0.1 from a CA of its own.
  registrar_tls "$dir/tls" 127.0.0.1 "" /etc/registrar/tls || fail "openssl could not make the registrar's certificate"
  registrar_config 127.0.0.1 "$registrar_port" /etc/registrar/db "$registrar_tls_port" /etc/registrar/tls/tls.cfg \
    "$(dirname "$(inside dpkg -L kamailio | grep -m1 '/modules/tm\.so$')")" >"$dir/kamailio.cfg"
  inside systemd-run -q --unit=registrar -p RuntimeDirectory=registrar \
    kamailio -f /etc/registrar/kamailio.cfg -A WITH_TLS -DD -E -Y /run/registrar -w /etc/registrar ||
    fail "the registrar did not start"
  wait_for "registrar on port $registrar_port" \
    grep -q " 0100007F:$(printf '%04X' "$registrar_port") " "/proc/$leader/net/udp"
  wait_for "registrar on TLS port $registrar_tls_port" \
    grep -q " 0100007F:$(printf '%04X' "$registrar_tls_port") 00000000:0000 0A " "/proc/$leader/net/tcp"
}

# The flat: sip-phone, registered as flat, a unit of the booted system's
# own (so that its shutdown ends it), steered through the pipe flat.in.
start_flat() {
  cp "$build/bin/sip-phone" "$root/usr/local/bin/sip-phone"
  install -m 0600 "$work/flat.password" "$root/root/flat.password"
  mkfifo "$root/root/flat.in"
  # Read and write, so that neither end waits for the other to open.
  exec 4<>"$root/root/flat.in"
  inside systemd-run -q --unit=flat -p StandardInput=file:/root/flat.in -p StandardOutput=file:/root/flat.log \
    -p StandardError=inherit sip-phone --listen "127.0.0.1:$flat_port" --aor "sip:flat@127.0.0.1:$registrar_port" \
    --registrar "sip:127.0.0.1:$registrar_port" --password-file /root/flat.password || fail "the flat did not start"
  ln -s "$root/root/flat.log" "$work/flat.log"
  wait_for "flat registered" grep -q 'registered (200' "$work/flat.log"
}
flat() { echo "$*" >&4; }
flat_saw() { (($(count "$1") >= ${2:-1})); }

# -- the cases ---------------------------------------------------------------------------------

# The blocks of docs/installing.md's "A first call on Debian 12", as
# written, but the block of the reader's own values ("# Your values"),
# whose place the test's values take.
docs_steps() {
  awk '/^## A first call on Debian 12/ { on = 1; next }
       on && /^## / { exit }
       on && /^ *```sh$/ { block = 1; first = 1; match($0, /^ */); indent = RLENGTH; next }
       block && /^ *```$/ { block = 0; next }
       block && first { first = 0; values = substr($0, indent + 1) == "# Your values" }
       block && !values { print substr($0, indent + 1) }' "$source_dir/docs/installing.md"
}

case_docs_walkthrough() {
  local steps=$work/steps.sh
  {
    echo 'set -e'
    echo "pbx=127.0.0.1:$registrar_port door=door flat=sip:flat@127.0.0.1:$registrar_port"
    echo "listen=127.0.0.1:$door_port host_user=$host_user"
    echo 'cd /root/debs'
    docs_steps
  } >"$steps"
  grep -q '^apt install ' "$steps" || fail "docs/installing.md has no install step"
  cp "$steps" "$root/root/steps.sh"
  inside useradd -m "$host_user"
  inside useradd -m "$stranger"
  mkdir "$root/root/debs"
  cp "${installed[@]}" "$root/root/debs/"
  # The password, typed where the steps read it.
  inside bash /root/steps.sh <"$work/door.password" >"$work/steps.log" 2>&1 || fail "a documented step failed"
  ! grep -qE 'Unknown (username|group)' "$work/steps.log" || fail "dbus did not know the policy's users"
  ! inside journalctl -b -u dbus --no-pager | grep -E 'Unknown (username|group)' || fail "dbus did not know the policy's users"
  grep -q '] outcome 1: called sip:flat@' "$work/steps.log" || fail "the documented press did not call the flat"
  wait_for "ringing flat" flat_saw 'incoming call from sip:door@'
  [[ $(inside systemctl show -P ActiveState vevo-sip.service) == active ]] || fail "vevo-sip was not started by the bus"
  inside man -P cat 5 vevo-sip.conf >"$work/man.log" 2>&1 || fail "man 5 vevo-sip.conf"
  say "the documented steps installed, configured and rang the flat: $(grep -m1 'incoming call' "$work/flat.log")"
}

case_hang_up() {
  echo | press "$host_user" --strict >"$work/hang-up.log" 2>&1 || fail "the hang-up press failed"
  grep -qx 'outcome 1: hung up' "$work/hang-up.log" || fail "the press did not hang up"
  wait_for "flat's hang-up" flat_saw 'closed with'
  wait_for "idle service" is_state idle
  say "the next press hung up: $(grep -m1 'closed with' "$work/flat.log")"
}

case_trace() {
  printf '\n\n' | press "$host_user" --strict --trace >"$work/trace.log" 2>&1 || fail "the traced presses failed"
  grep -q '^trace: state calling' "$work/trace.log" || fail "the trace shows no call"
  grep -q '^trace: ended (' "$work/trace.log" || fail "the trace shows no hang-up"
  ! grep -q '^note:' "$work/trace.log" || fail "the trace has notes: $(grep '^note:' "$work/trace.log")"
  wait_for "idle service" is_state idle
  say "--trace as $host_user: $(grep -c '^trace:' "$work/trace.log") trace lines, no notes"
}

case_stranger() {
  local status=0
  echo | press "$stranger" --strict >"$work/stranger.log" 2>&1 || status=$?
  ((status == 9)) || fail "a stranger's press exited $status, not 9"
  grep -q '^outcome 1: failed: .*AccessDenied' "$work/stranger.log" || fail "the stranger's press did not fail"
  grep -qx "hint: .*run: usermod -aG sipcall $stranger, then log in again.*" "$work/stranger.log" ||
    fail "no hint to join the group"
  say "a stranger: exit 9, $(grep -m1 '^hint:' "$work/stranger.log")"
}

# A password file that only root may read is what a careful admin writes
# first: the check as root says what the service's user would meet, and
# its fix makes the service work.
case_password_hint() {
  local file=/etc/vevo-sip/door-account.password fix
  inside chown root:root "$file"
  inside chmod 0600 "$file"
  ! inside /usr/libexec/vevo-sip --check >"$work/hint.log" 2>&1 || fail "--check as root took a file vevo cannot read"
  fix=$(sed -n 's/.*; run: //p' "$work/hint.log")
  [[ $fix == "chown root:vevo $file && chmod 640 $file" ]] || fail "the hint: $(cat "$work/hint.log")"
  inside sh -c "$fix"
  as vevo /usr/libexec/vevo-sip --check || fail "the hint's fix left vevo unable to read the file"
  say "--check as root: $(cat "$work/hint.log")"
}

case_wrong_password() {
  local file=/etc/vevo-sip/door-account.password status=0
  inside sh -c "printf 'wrong\n' >$file"
  inside systemctl restart vevo-sip.service
  wait_for "refused registration at warning" refused_at_warning
  echo | press "$host_user" --strict >"$work/wrong-password.log" 2>&1 || status=$?
  ((status == 9)) || fail "a press on an unregistered account exited $status"
  grep -q '^hint: .*journalctl -u vevo-sip -p warning' "$work/wrong-password.log" || fail "no hint to the journal"
  ! journal -p warning | grep -q 'SIP stack ready' || fail "info lines are at warning"
  inside sh -c "cat >$file" <"$work/door.password"
  inside systemctl restart vevo-sip.service
  say "a wrong password: $(journal -p warning | grep -m1 'failed to register')"
}

# A client's call with a configuration vevo-sip refuses, and with none:
# an error within 2 s that says where the reason is.
case_bad_config() {
  local conf=/etc/vevo-sip/vevo-sip.conf took status=0
  inside systemctl stop vevo-sip.service
  inside cp -p "$conf" /root/vevo-sip.conf.good
  inside sh -c "echo 'regint=soon' >>$conf"
  for what in refused missing; do
    [[ $what == missing ]] && inside rm "$conf"
    inside systemctl stop vevo-sip.service
    inside systemctl reset-failed vevo-sip.service 2>/dev/null || true
    local begin=${EPOCHREALTIME/./}
    ! as "$host_user" busctl call com.velk.SIPCall /com/velk/SIPCall com.velk.SIPCall Call ss \
      "sip:flat@127.0.0.1:$registrar_port" door-account >"$work/bad-$what.log" 2>&1 || fail "a call went through"
    took=$(((${EPOCHREALTIME/./} - begin) / 1000))
    grep -q 'journalctl -u vevo-sip' "$work/bad-$what.log" || fail "the $what configuration's error: $(cat "$work/bad-$what.log")"
    ((took < 2000)) || fail "the call with a $what configuration failed after $took ms"
    say "a $what configuration: a call failed after $took ms: $(cat "$work/bad-$what.log")"
  done
  echo | press "$host_user" --strict >"$work/bad-press.log" 2>&1 || status=$?
  ((status == 9)) || fail "a press with no configuration exited $status"
  grep -q '^outcome 1: failed: .*journalctl -u vevo-sip' "$work/bad-press.log" || fail "the press was not told why"
  # A press before the service is on the bus (no --wait-service) is pointed at its journal.
  inside systemctl stop vevo-sip.service
  echo | as "$host_user" sipcall-runner --no-timestamps --config /usr/share/doc/sipcall-runner/examples/door-bell.xml \
    --param "sip_uri=sip:flat@127.0.0.1:$registrar_port" >"$work/absent-press.log" 2>&1 || true
  grep -qx 'hint: the call service is not on the system bus; why is in: journalctl -u vevo-sip -b' \
    "$work/absent-press.log" || fail "a press refused for want of the service was not pointed at the journal"
  journal -p err | grep -q "vevo-sip.conf:[0-9]*: regint must be" || fail "the refused configuration is not at err"
  # The last press's refusing service goes; the next call finds the mended file.
  inside systemctl stop vevo-sip.service
  inside cp -p /root/vevo-sip.conf.good "$conf"
  inside systemctl reset-failed vevo-sip.service 2>/dev/null || true
}

# -- the packet filter and the sandbox --------------------------------------------------------

edit_config() { inside sed -i "$@" /etc/vevo-sip/vevo-sip.conf; }
# put FILE: stdin into FILE of the booted system (its /run is its own).
put() { inside sh -c "cat >$1"; }
monotonic() { inside systemctl show -P "$2" "$1"; }
filter_table() { inside nft list table inet vevo-sip 2>/dev/null; }
# True once nft monitor, started as the unit nft-monitor, reports a change.
monitoring() {
  inside nft add table inet booted-mark && inside nft delete table inet booted-mark &&
    grep -q 'booted-mark' "$root/root/nft-monitor.log"
}
# The attacker's libraries: in /tmp, as the attack goes, and in a folder
# every user may write in that the service's private /tmp does not cover.
readonly libraries=(/tmp/x /srv/drop/y)
# attack NAME: the stranger's attack on the service user's ports, into attack-NAME.log.
attack() { as "$stranger" control-attack vevo "${libraries[@]}" >"$work/attack-$1.log" 2>&1 || true; }
# ran ROOT: what the attacker's libraries wrote when they ran, as seen
# through ROOT ("" for the system's own view, /proc/PID/root for a process's).
ran() { inside sh -c "cat $1/tmp/x.so.ran $1/tmp/y.so.ran $1/srv/drop/y.so.ran 2>/dev/null" || true; }

# The filter enabled, with [sip] control=: the press that starts vevo-sip
# through the bus loads the table first; a reload replaces it in one
# transaction; a stop deletes it and stops the service; a configuration
# it cannot filter keeps the service from starting, and the press is told why at once.
case_filter() {
  local before pid rings status=0 took begin
  inside cp -p /etc/vevo-sip/vevo-sip.conf /root/vevo-sip.conf.docs
  edit_config "/^listen=/a control=127.0.0.1:$control_port"
  inside systemctl stop vevo-sip
  inside systemctl -q enable vevo-sip-filter
  rings=$(count 'incoming call from')
  echo | press "$host_user" --strict >"$work/filter-press.log" 2>&1 || fail "the press with the filter failed"
  wait_for "ringing flat" flat_saw 'incoming call from' $((rings + 1))
  (($(monotonic vevo-sip-filter ActiveEnterTimestampMonotonic) <= $(monotonic vevo-sip ExecMainStartTimestampMonotonic))) ||
    fail "vevo-sip started before its filter was loaded"
  filter_table >"$work/filter-table.log" || fail "no table once the bus started vevo-sip"
  grep -q 'ip saddr 127\.0\.0\.1 accept' "$work/filter-table.log" &&
    grep -q "tcp dport $control_port meta skuid != $(inside id -u vevo) .*reject" "$work/filter-table.log" ||
    fail "the table lacks the registrar or the control port: $(cat "$work/filter-table.log")"
  echo | press "$host_user" --strict >"$work/filter-hang-up.log" 2>&1 || fail "the hang-up with the filter failed"
  grep -qx 'outcome 1: hung up' "$work/filter-hang-up.log" || fail "the press did not hang up"
  wait_for "idle service" is_state idle

  # The reload's deletion of the old table and its new rules are one
  # transaction (a generation of nft monitor's), and the service runs on.
  pid=$(main_pid)
  edit_config "/^registrar=/a sip_sources=127.0.0.9"
  inside systemd-run -q --unit=nft-monitor -p StandardOutput=file:/root/nft-monitor.log nft monitor ||
    fail "nft monitor did not start"
  wait_for "nft monitor" monitoring
  inside systemctl reload vevo-sip-filter || fail "the reload failed"
  wait_for "the reload's transaction" grep -q '127\.0\.0\.9' "$root/root/nft-monitor.log"
  inside systemctl stop nft-monitor
  awk '/^# new generation/ { if (added && deleted) whole = 1; added = deleted = 0; next }
       /^delete table inet vevo-sip$/ { deleted = 1 }
       /^add rule inet vevo-sip .*127\.0\.0\.9/ { added = 1 }
       END { exit !whole }' "$root/root/nft-monitor.log" ||
    fail "the reload was not one transaction: $(cat "$root/root/nft-monitor.log")"
  filter_table | grep -q '127\.0\.0\.9' || fail "the reload did not load the new configuration"
  [[ $(main_pid) == "$pid" ]] || fail "the reload restarted vevo-sip"
  edit_config '/^sip_sources=/d'

  inside systemctl stop vevo-sip-filter
  ! filter_table >/dev/null || fail "the table outlived its filter"
  [[ $(inside systemctl show -P ActiveState vevo-sip) == inactive ]] || fail "vevo-sip outlived its filter"

  # Without control=: no table and no vevo-sip, but a refusal at once,
  # from the filter's check, which owns the service's name for a while.
  edit_config '/^control=/d'
  before=$(monotonic vevo-sip ExecMainStartTimestampMonotonic)
  begin=${EPOCHREALTIME/./}
  echo | press "$host_user" --strict >"$work/filter-refused.log" 2>&1 || status=$?
  took=$(((${EPOCHREALTIME/./} - begin) / 1000))
  ((status == 9)) || fail "a press with a configuration the filter cannot use exited $status"
  grep -q '^outcome 1: failed: .*Code14: vevo-sip cannot take calls: /etc/vevo-sip/vevo-sip.conf: the filter guards .* give \[sip\] control=.*journalctl -u vevo-sip-filter)$' \
    "$work/filter-refused.log" || fail "the press was not told why"
  ((took < 2000)) || fail "the refusal came after $took ms"
  inside journalctl -b -u vevo-sip-filter -p err --no-pager -o cat | grep -q 'give \[sip\] control=' ||
    fail "the filter's refusal is not at err in its journal"
  inside systemctl stop vevo-sip-filter
  [[ $(monotonic vevo-sip ExecMainStartTimestampMonotonic) == "$before" ]] || fail "vevo-sip started unfiltered"
  ! filter_table >/dev/null || fail "a table was loaded"
  edit_config "/^listen=/a control=127.0.0.1:$control_port"
  inside systemctl reset-failed vevo-sip-filter vevo-sip 2>/dev/null || true
  say "the filter: loaded before vevo-sip, reloaded in one transaction, gone with it;" \
    "a configuration it cannot use refused after $took ms: $(grep -o 'the filter guards [^;]*' "$work/filter-refused.log" | head -n1)"
}

# A local user outside the caller group tries the control port
# (control_attack.sh) with a library of its own in /tmp, as the attack
# goes, and in a folder that every user may write in, which the private
# /tmp does not cover. Outside the sandbox, a baresip of the service's user
# runs both; under the unit the filter refuses the connect, and without it
# nothing the attacker wrote is run: not the first, which is in a /tmp of
# the attacker's own, nor the second, which lies on a path ExecPaths=
# leaves out (and runs once NoExecPaths= and ExecPaths= are lifted).
case_control_port() {
  local pid vevo_uid
  vevo_uid=$(inside id -u vevo)
  install -m 0755 "$source_dir/tests/install/control_attack.sh" "$root/usr/local/bin/control-attack"
  install -m 0644 "$foreign_module" "$root/usr/local/share/foreign.so"
  inside mkdir -m 1777 /srv/drop
  as "$stranger" sh -c 'cp /usr/local/share/foreign.so /tmp/x.so && cp /usr/local/share/foreign.so /dev/shm/x.so &&
    cp /usr/local/share/foreign.so /srv/drop/y.so' || fail "the attacker could not write its library"

  inside mkdir -m 0700 /run/plain-baresip
  printf 'module_path /usr/lib/baresip/modules\nmodule ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:%s\n' \
    $((control_port + 9)) | put /run/plain-baresip/config
  put /run/plain-baresip/accounts </dev/null
  inside chown -R vevo: /run/plain-baresip
  inside systemd-run -q --unit=plain-baresip -p User=vevo baresip -f /run/plain-baresip || fail "no plain baresip"
  wait_for "the plain baresip's control port" \
    grep -q " 0100007F:$(printf '%04X' $((control_port + 9))) 00000000:0000 0A " "/proc/$leader/net/tcp"
  attack plain
  inside systemctl stop plain-baresip
  [[ $(ran "") == "uid $vevo_uid"$'\n'"uid $vevo_uid" ]] || fail "outside the sandbox the libraries did not both run: $(ran "")"
  inside rm -f /tmp/x.so.ran /srv/drop/y.so.ran

  inside systemctl start vevo-sip
  attack filtered
  grep -qx "port $control_port refused" "$work/attack-filtered.log" ||
    fail "the filtered control port took the connect: $(cat "$work/attack-filtered.log")"
  [[ -z $(ran "/proc/$(main_pid)/root") ]] || fail "a library ran behind the filter"

  # Disabled, the filter no longer comes with the service.
  inside systemctl stop vevo-sip
  inside systemctl -q disable vevo-sip-filter
  inside systemctl start vevo-sip
  ! filter_table >/dev/null || fail "the disabled filter was loaded"
  attack unfiltered
  pid=$(main_pid)
  for library in "${libraries[@]}"; do
    grep -q "^port $control_port insmod $library: .*could not load module" "$work/attack-unfiltered.log" ||
      fail "baresip did not answer the insmod of $library: $(cat "$work/attack-unfiltered.log")"
  done
  [[ -z $(ran "/proc/$pid/root") ]] || fail "a library ran in the sandbox: $(ran "/proc/$pid/root")"
  inside test -r "/proc/$pid/root/srv/drop/y.so" || fail "the sandbox hid /srv/drop/y.so, which shows nothing of ExecPaths="
  inside test ! -e "/proc/$pid/root/tmp/x.so" -a ! -e "/proc/$pid/root/dev/shm/x.so" ||
    fail "the attacker's /tmp or /dev/shm is the service's"
  [[ $(inside stat -c %d:%i /tmp /dev/shm) != $(inside stat -c %d:%i "/proc/$pid/root/tmp" "/proc/$pid/root/dev/shm") ]] ||
    fail "the service has the system's /tmp and /dev/shm"

  inside mkdir -p /run/systemd/system/vevo-sip.service.d
  printf '[Service]\nNoExecPaths=\nExecPaths=\n' | put /run/systemd/system/vevo-sip.service.d/exec.conf
  inside systemctl daemon-reload
  inside systemctl restart vevo-sip
  attack lifted
  pid=$(main_pid)
  [[ $(ran "/proc/$pid/root") == "uid $vevo_uid" ]] ||
    fail "with NoExecPaths= lifted the library in /srv/drop did not run: $(ran "/proc/$pid/root")"
  inside rm -r /run/systemd/system/vevo-sip.service.d
  inside systemctl daemon-reload
  inside systemctl stop vevo-sip
  say "the control port: outside the sandbox both libraries ran as vevo; under the unit the filter refused the" \
    "connect, and without it: $(sed -n 's|^port [0-9]* insmod /srv/drop/y: .*"data":"\([^"]*\)\\n".*|\1|p' \
      "$work/attack-unfiltered.log" | sed 's|\\/|/|g')" \
    "(and ran with NoExecPaths= lifted); /tmp and /dev/shm are the service's own"
}

# A registrar reached over TLS, through the account's relay (stunnel, in
# the service's cgroup and sandbox, its port guarded by the filter as the
# control port is), which checks its certificate against the CA given: the
# door registers and a press rings the flat.
case_relay() {
  local relay rings
  inside install -m 0644 /etc/registrar/tls/ca.pem /etc/vevo-sip/registrar-ca.pem
  edit_config -e "/^control=/a ca_file=/etc/vevo-sip/registrar-ca.pem" -e 's|^aor=.*|&;transport=tls|' \
    -e "s|^registrar=.*|registrar=sip:127.0.0.1:$registrar_tls_port;transport=tls|"
  inside systemctl -q enable vevo-sip-filter
  inside systemctl start vevo-sip
  wait_for "registered door" registered
  filter_table | grep -q "tcp dport $control_port-$((control_port + 1)) meta skuid != $(inside id -u vevo) " ||
    fail "the filter does not guard the relay's port: $(filter_table)"
  relay=$(journal_now | sed -n "s/.*TLS relay to 127.0.0.1:$registrar_tls_port started (pid \([0-9]*\)).*/\1/p")
  [[ -n $relay ]] || fail "no TLS relay was started"
  inside grep -q '/vevo-sip\.service$' "/proc/$relay/cgroup" && [[ $(inside stat -c %U "/proc/$relay") == vevo ]] ||
    fail "the relay is not the service's: $(inside cat "/proc/$relay/cgroup")"
  inside sh -c 'cat /run/vevo-sip/vevo-sip-baresip-*/tls-relay-0.conf' >"$work/relay.conf"
  grep -qx 'verifyChain = yes' "$work/relay.conf" && grep -qx 'CAfile = /etc/vevo-sip/registrar-ca.pem' "$work/relay.conf" ||
    fail "the relay does not check the registrar: $(cat "$work/relay.conf")"
  # Its connection to the registrar's TLS port, established and the service user's.
  awk -v to="0100007F:$(printf '%04X' "$registrar_tls_port")" -v uid="$(inside id -u vevo)" \
    '$3 == to && $4 == "01" && $8 == uid { found = 1 } END { exit !found }' "/proc/$leader/net/tcp" ||
    fail "no connection of the service's to the registrar's TLS port"
  rings=$(count 'incoming call from')
  echo | press "$host_user" --strict >"$work/relay-press.log" 2>&1 || fail "the press over TLS failed"
  wait_for "ringing flat" flat_saw 'incoming call from' $((rings + 1))
  echo | press "$host_user" --strict >"$work/relay-hang-up.log" 2>&1 || fail "the hang-up over TLS failed"
  grep -qx 'outcome 1: hung up' "$work/relay-hang-up.log" || fail "the press did not hang up"
  wait_for "idle service" is_state idle
  inside systemctl stop vevo-sip
  inside systemctl -q disable vevo-sip-filter
  inside cp -p /root/vevo-sip.conf.docs /etc/vevo-sip/vevo-sip.conf
  say "the relay: registered through stunnel (pid $relay) in the sandbox, and the flat rang over TLS"
}

# The second version of the packages: the same tree, its changelog one
# version on; built while the system boots.
build_next_version() {
  local tree=$work/next/sipcall
  mkdir -p "$tree"
  # As make deb takes it: the tracked files as they are, changes included.
  local stash
  stash=$(cd "$source_dir" && git stash create)
  (cd "$source_dir" && git archive "${stash:-HEAD}") | tar -xf - -C "$tree"
  local version
  version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
  {
    printf 'sipcall (%s+1) unstable; urgency=medium\n\n  * The next version, for the upgrade test.\n\n' "$version"
    printf ' -- sipcall developers <sipcall@example.org>  %s\n\n' "$(date -R)"
    cat "$tree/debian/changelog"
  } >"$tree/debian/changelog.new"
  mv "$tree/debian/changelog.new" "$tree/debian/changelog"
  (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b -Pnocheck)
}

case_upgrade() {
  wait "$next_build" || fail "the next version did not build"
  cp "$work"/next/vevo-sip_*+1_*.deb "$root/root/debs/"
  inside systemctl start vevo-sip.service
  wait_for "registered door" registered
  local before rings closed
  rings=$(count 'incoming call from') closed=$(count 'closed with')
  echo | press "$host_user" --strict >"$work/upgrade-call.log" 2>&1 || fail "the call before the upgrade failed"
  wait_for "ringing flat" flat_saw 'incoming call from' $((rings + 1))
  flat accept
  wait_for "active service" is_state active
  before=$(main_pid)
  inside sh -c 'cd /root/debs && apt-get install -y ./vevo-sip_*+1_*.deb' >"$work/upgrade.log" 2>&1 &
  local upgrade=$!
  pids+=("$upgrade")
  wait_for "the postinst's wait" grep -q 'a call is held; restarting into the new version once it ends' "$work/upgrade.log"
  sleep 2
  [[ $(main_pid) == "$before" ]] || fail "the upgrade restarted vevo-sip during the call"
  is_state active || fail "the call did not survive the upgrade's start"
  ((closed == $(count 'closed with'))) || fail "the flat's call was closed by the upgrade"
  echo | press "$host_user" --strict >"$work/upgrade-hang-up.log" 2>&1 || fail "the hang-up after the upgrade failed"
  grep -qx 'outcome 1: hung up' "$work/upgrade-hang-up.log" || fail "the press did not hang up"
  wait "$upgrade" || fail "the upgrade failed"
  [[ $(main_pid) != "$before" ]] || fail "the upgrade never restarted vevo-sip"
  [[ $(inside dpkg-query -W -f '${Version}' vevo-sip) == *+1 ]] || fail "the new version is not installed"
  say "an upgrade during a call: vevo-sip $before ran on until the hang-up, then $(main_pid)"
}

case_purge() {
  inside mkdir -p /var/lib/vevo-sip/calls
  inside apt-get purge -y vevo-sip >"$work/purge.log" 2>&1 || fail "purge failed"
  [[ ! -e $root/var/lib/vevo-sip ]] || fail "purge left /var/lib/vevo-sip"
  [[ -e $root/etc/vevo-sip/vevo-sip.conf && -e $root/etc/vevo-sip/door-account.password ]] ||
    fail "purge removed the admin's files"
  inside getent passwd vevo >/dev/null && inside getent group sipcall >/dev/null || fail "purge removed the users"
  say "purge: the state folder is gone; the admin's files and the users stay"
}

# The filter's cases come before bad_config, whose last press leaves the bus
# waiting, for its activation timeout, on a start that systemd cancelled:
# a press meanwhile would not start vevo-sip.
cases=(docs_walkthrough hang_up trace stranger password_hint wrong_password filter control_port relay bad_config upgrade purge)

# -- the run -----------------------------------------------------------------------------------

build_next_version >"$work/next-build.log" 2>&1 &
next_build=$!
cached_root
boot
start_registrar
start_flat
for name in "${cases[@]}"; do
  say "-- $name"
  case_started=$SECONDS
  "case_$name"
  say "$name took $((SECONDS - case_started)) s"
done
say "passed in $((SECONDS - started)) s"
