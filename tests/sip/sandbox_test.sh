#!/usr/bin/env bash
# The unit's sandbox against what vevo-sip, its baresips and their TLS
# relays (stunnel) really do. A few end-to-end cases run with vevo-sip
# under strace (registering and calling both ways over TLS through the
# relay, a registrar's certificate refused by it, baresip killed and
# replaced, an orderly stop, the control link taken, a DTLS-SRTP call
# played from a file and recorded, and a call through baresip's alsa
# module), and so does --print-filter, which vevo-sip-filter.service runs
# in the same sandbox; then
#   - every system call made is one that the unit's SystemCallFilter= lets
#     through (systemd-analyze expands its groups);
#   - every socket is of an address family in RestrictAddressFamilies=;
#   - no mapping is made writable and executable, nor made executable
#     later (MemoryDenyWriteExecute=), no namespace is made
#     (RestrictNamespaces=), no other personality taken (LockPersonality=)
#     and no real-time scheduling asked for (RestrictRealtime=);
#   - every file written is in $RUNTIME_DIRECTORY (RuntimeDirectory=), the
#     media case's record= folder (on a device below StateDirectory=) or
#     /dev;
#   - every program run and every file mapped executable is in a folder of
#     ExecPaths= (beside NoExecPaths=/), or is the build's vevo-sip, which a
#     device has in the folder the install adds there.
# A baresip that needs more than the unit grants fails here, not on a
# device. It prints what it saw: the evidence docs/installing.md's table names.
# Exit 77 without strace or systemd-analyze.
# Usage: sandbox_test.sh BUILD_DIR UNIT
set -euo pipefail

build=$(cd "${1:?usage: sandbox_test.sh BUILD_DIR UNIT}" && pwd)
unit=${2:?usage: sandbox_test.sh BUILD_DIR UNIT}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in strace systemd-analyze; do
  command -v "$tool" >/dev/null || {
    echo "skipped: no $tool here"
    exit 77
  }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/sipcall-sandbox.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
fail() {
  echo "sandbox test: FAILED: $*" >&2
  exit 1
}

# -- the cases, traced ---------------------------------------------------------

mkdir "$work/tmp" "$work/trace"
mkdir -m 0700 "$work/run"
# run_traced SCRIPT ARGUMENTS...: each process's trace in a file of its own,
# named by the run and the pid (a pid may come again in a later run).
runs=0
run_traced() {
  runs=$((runs + 1))
  TMPDIR=$work/tmp RUNTIME_DIRECTORY=$work/run VEVO_SIP_WRAPPER="strace -D -f -q -y -ff -o $work/trace/$runs" \
    "$@" >"$work/case.log" 2>&1 || fail "${*##*/} under strace: $(cat "$work/case.log")"
}
for case in registrar-tls registrar-tls-self-signed baresip-killed-mid-call stopped-mid-call control-link-taken; do
  run_traced "$here/e2e_test.sh" "$case" "$build"
done
run_traced "$here/media_test.sh" voice-dtls "$build"
run_traced "$here/alsa_call.sh" "$build"
# A next hop by name, resolved through the system's resolver (/etc/hosts).
printf '[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5080\n[account door]\naor=sip:door@localhost\nregistrar=sip:localhost:5060\n' \
  >"$work/filter.conf"
strace -f -q -y -ff -o "$work/trace/filter" "$build/bin/vevo-sip" --print-filter --config "$work/filter.conf" \
  >"$work/filter.nft" 2>"$work/case.log" || fail "--print-filter under strace: $(cat "$work/case.log")"

# strace runs detached: each process's file is whole once it ends with the
# line of that process's end.
traces=("$work/trace"/*)
deadline=$((SECONDS + 15))
for trace in "${traces[@]}"; do
  until tail -n1 "$trace" | grep -qE '^\+\+\+ (exited|killed)'; do
    ((SECONDS < deadline)) || fail "strace did not finish ${trace##*/}"
    sleep 0.05
  done
done
for program in baresip stunnel4; do
  grep -l "execve(\"[^\"]*/$program\", .* = 0" "${traces[@]}" >/dev/null || fail "no $program was traced"
done

# The calls of the processes, one a line: "NAME(ARGUMENTS...".
calls() { cat "${traces[@]}" | grep -E '^[a-z0-9_]+\(' || true; }

# -- system calls --------------------------------------------------------------

groups=$(systemd-analyze syscall-filter 2>/dev/null)
# members NAME...: the system calls that the names stand for, groups expanded.
members() {
  awk -v names="$*" '
    function expand(name,   list, n, i) {
      if (name !~ /^@/) { print name; return }
      n = split(member[name], list, " ")
      for (i = 1; i <= n; i++) expand(list[i])
    }
    /^@/ { group = $1; next }
    /^ +[^ #]/ { member[group] = member[group] " " $1 }
    END { n = split(names, wanted, " "); for (i = 1; i <= n; i++) expand(wanted[i]) }
  ' <<<"$groups" | sort -u
}
# What the filter lets through: its lines in order, each adding to the
# allow-list or, with ~, taking from it; and what systemd always allows.
allowed=$(members execve exit exit_group getrlimit rt_sigreturn sigreturn)
first=1
while IFS= read -r filter; do
  if [[ $filter == "~"* ]]; then
    ((first == 0)) || allowed=$(members @known)
    allowed=$(comm -23 <(echo "$allowed") <(members "${filter#\~}"))
  else
    allowed=$(sort -u <(echo "$allowed") <(members "$filter"))
  fi
  first=0
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
((first == 0)) || fail "the unit has no SystemCallFilter="

used=$(calls | sed -E 's/\(.*//' | sort -u)
echo "system calls used: $(paste -sd' ' <<<"$used")"
blocked=$(comm -23 <(echo "$used") <(echo "$allowed"))
[[ -z $blocked ]] || fail "the unit's SystemCallFilter= blocks what was used: $(paste -sd' ' <<<"$blocked")"

# -- address families ----------------------------------------------------------

families=$(calls | sed -nE 's/^socket(pair)?\((AF_[A-Z0-9]+),.*/\2/p' | sort -u)
echo "address families used: $(paste -sd' ' <<<"$families")"
granted=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr ' ' '\n' | sort -u)
[[ -n $granted ]] || fail "the unit has no RestrictAddressFamilies="
refused=$(comm -23 <(echo "$families") <(echo "$granted"))
[[ -z $refused ]] || fail "RestrictAddressFamilies= leaves out what was used: $(paste -sd' ' <<<"$refused")"

# -- memory, namespaces, personality, scheduling -------------------------------

unit_says() { grep -qx "$1=yes" "$unit"; }
if unit_says MemoryDenyWriteExecute; then
  wx=$(calls | grep -E '^mmap\(.*PROT_WRITE\|PROT_EXEC|^mmap\(.*PROT_EXEC\|PROT_WRITE|^(pkey_)?mprotect\(.*PROT_EXEC|^shmat\(.*SHM_EXEC' |
    head -n3) || true
  [[ -z $wx ]] || fail "MemoryDenyWriteExecute= refuses what was done: $wx"
fi
if unit_says RestrictNamespaces; then
  namespaces=$(calls | grep -E '^(clone3?|unshare)\(.*CLONE_NEW|^setns\(' | head -n3) || true
  [[ -z $namespaces ]] || fail "RestrictNamespaces= refuses what was done: $namespaces"
fi
if unit_says LockPersonality; then
  personality=$(calls | grep -E '^personality\(' | grep -vE '^personality\((0xffffffff|PER_LINUX)\)' | head -n3) || true
  [[ -z $personality ]] || fail "LockPersonality= refuses what was done: $personality"
fi
if unit_says RestrictRealtime; then
  realtime=$(calls | grep -E '^sched_set(scheduler|attr)\(.*SCHED_(FIFO|RR|DEADLINE)' | head -n3) || true
  [[ -z $realtime ]] || fail "RestrictRealtime= refuses what was done: $realtime"
fi

# -- files written -------------------------------------------------------------

# Every path a call creates, changes or removes, made whole from its folder
# (strace -y prints a descriptor's path as FD</PATH>).
written=$(calls | grep -E '^(open|openat)\([^"]*"[^"]*", [A-Z_|]*O_(WRONLY|RDWR|CREAT|TRUNC)|^(creat|truncate|mkdir|mkdirat|rmdir|unlink|unlinkat|rename|renameat2?|link|linkat|symlink|symlinkat|chmod|fchmodat|mknod|mknodat)\(' || true)
paths=$(sed -E 's/^[a-z0-9_]+\(//' <<<"$written" |
  grep -oE '([A-Z_0-9]+<[^>]*>, )?"[^"]*"' |
  sed -E 's/^[A-Z_0-9]+<([^>]*)>, "([^/"][^"]*)"$/\1\/\2/; s/^.*"(\/[^"]*)"$/\1/' | sort -u)
outside=$(grep -vE "^($work/run/|$work/tmp/sipcall-sip\.[^/]+/door/|/dev/)" <<<"$paths" || true)
shown=$(sed -E "s|^$work/run/|\$RUNTIME_DIRECTORY/|; s|^$work/tmp/sipcall-sip\.[^/]+/door/dump-.*|RECORD_FOLDER/dump-*.wav|" <<<"$paths" |
  sed -E 's/-[0-9a-f]{8}(\/|$)/-*\1/' | sort -u)
echo "files written: $(paste -sd' ' <<<"$shown")"
[[ -z $outside ]] || fail "written outside the runtime directory, the record folder and /dev: $(paste -sd' ' <<<"$outside")"
# -- code run ------------------------------------------------------------------

if grep -qx 'NoExecPaths=/' "$unit"; then
  roots=$(sed -n 's/^ExecPaths=//p' "$unit" | tr ' ' '\n' | sed 's/^-//' | grep '^/' | sort -u)
  [[ -n $roots ]] || fail "the unit has NoExecPaths=/ and no ExecPaths="
  # Programs run, and the files of executable mappings (FD</PATH>).
  code=$({
    calls | sed -nE 's/^execve\("([^"]*)".* = 0$/\1/p'
    calls | grep -E '^mmap\(.*PROT_EXEC' | sed -nE 's/.*, [0-9]+<([^>]*)>, .*/\1/p'
  } | sort -u)
  under() { local root; for root in $roots; do [[ $1 == "$root"/* ]] && return 0; done; return 1; }
  outside=
  while IFS= read -r file; do
    [[ -z $file || $file == "$build/bin/vevo-sip" ]] || under "$file" || outside+=" $file"
  done <<<"$code"
  echo "code run: $(wc -l <<<"$code") files: the build's vevo-sip and the rest from" \
    "$(grep -vx "$build/bin/vevo-sip" <<<"$code" | sed -E 's|^(/[^/]+/[^/]+)/.*|\1|' | sort -u | paste -sd' ')"
  [[ -z $outside ]] || fail "run from outside ExecPaths= ($(paste -sd' ' <<<"$roots")):$outside"
fi
# TemporaryFileSystem=/dev/shm gives the service a /dev/shm of its own: what it opens there.
shm=$(calls | { grep -oE '"/dev/shm/[^"]*"' || true; } | sort -u | paste -sd' ')
echo "files opened in /dev/shm: ${shm:-none}"
echo "sandbox test: passed"
