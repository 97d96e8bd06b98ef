#!/usr/bin/env bash
# The call services' command lines as a user meets them: vevo-sip's
# configuration examples pass its --check, a line GKeyFile refuses is named
# by file and line, a registrar over TLS needs stunnel4, --help under a UTF-8 locale shows the short options and
# the default configuration, and --version the project's version.
# Usage: service_cli_test.sh VEVO_SIP VEVO_STANDIN CONFIG_GUIDE EXAMPLE DEFAULT_CONFIG VERSION
set -u
vevo_sip=$1 standin=$2 guide=$3 example=$4 default_config=$5 version=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The configuration guide's example, the first ini block, as a reader would copy it.
awk '/^```ini$/ { inside = 1; next } /^```/ { if (inside) exit } inside' "$guide" >"$work/guide.conf"
[[ -s $work/guide.conf ]] || fail "no \`\`\`ini block in $guide"
for config in "$work/guide.conf" "$example"; do
  err=$("$vevo_sip" --check --config "$config" 2>&1 >/dev/null)
  status=$?
  ((status == 0)) || fail "--check refuses $config (status $status): $err"
done

# An account whose keys a stranger could press is named by --check, which
# still passes; so is one whose keys are never announced.
printf '[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1\nkeys_without_encryption=yes\n' \
  >"$work/keys.conf"
out=$("$vevo_sip" --check --config "$work/keys.conf" 2>&1)
status=$?
((status == 0)) || fail "--check refuses keys_without_encryption=yes (status $status): $out"
[[ $out == "vevo-sip: account door: keys_without_encryption=yes: a key pressed in a call whose media is not encrypted is announced, and anyone who can send RTP to the door during such a call can press one" ]] ||
  fail "--check does not say what keys_without_encryption=yes exposes: $out"
printf '[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1\n' >"$work/plain.conf"
out=$("$vevo_sip" --check --config "$work/plain.conf" 2>&1)
[[ $out == *"account door: its media is not encrypted (media_encryption=none), so no key pressed in its calls is announced" ]] ||
  fail "--check does not say that a plain account's keys are not announced: $out"

# Its line and what is wrong with it, never the line itself.
printf '[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1\npassword:secret\n' >"$work/broken.conf"
chmod 0600 "$work/broken.conf"
err=$("$vevo_sip" -c "$work/broken.conf" --check 2>&1 >/dev/null)
status=$?
((status == 2)) || fail "a line GKeyFile refuses: status $status, not 2"
[[ $err == "vevo-sip: $work/broken.conf:5: "* ]] || fail "a line GKeyFile refuses is not named by file and line: $err"
[[ $err != *secret* ]] || fail "the message quotes the refused line: $err"

# A registrar over TLS is reached through a relay, stunnel4, which --check
# looks for on PATH.
printf -- '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n' >"$work/ca.pem"
printf '[sip]\nlisten=127.0.0.1:5070\nca_file=%s\n[account door]\naor=sip:door@127.0.0.1\nregistrar=sip:pbx.example.org;transport=tls\n' \
  "$work/ca.pem" >"$work/tls.conf"
if command -v stunnel4 >/dev/null; then
  err=$("$vevo_sip" --check -c "$work/tls.conf" 2>&1 >/dev/null) || fail "--check refuses a registrar over TLS: $err"
fi
err=$(PATH=/nonexistent "$vevo_sip" --check -c "$work/tls.conf" 2>&1 >/dev/null)
status=$?
((status == 2)) && [[ $err == "vevo-sip: $work/tls.conf: [account door] reaches its next hop over TLS, "*"not on PATH (Debian: stunnel4)" ]] ||
  fail "--check without stunnel4: status $status: $err"

# Without --config, the default path is the one read.
if [[ ! -e $default_config ]]; then
  err=$("$vevo_sip" --check 2>&1 >/dev/null)
  [[ $err == *"$default_config"* ]] || fail "--check without --config does not read $default_config: $err"
fi

# GOption's "[OPTION…]" needs a locale in which "…" can be shown.
help=$(LANG=C.UTF-8 LC_ALL= "$vevo_sip" --help)
for part in "[OPTION…]" "-c, --config=FILE" "-q, --quiet" "-V, --version" "($default_config)"; do
  [[ $help == *"$part"* ]] || fail "vevo-sip --help lacks \"$part\""
done
[[ $help != *"[OPTION?]"* ]] || fail "vevo-sip --help shows [OPTION?] under C.UTF-8"

for program in "$vevo_sip" "$standin"; do
  name=$(basename "$program")
  for option in --version -V; do
    out=$("$program" "$option" </dev/null)
    [[ $out == "$name $version" ]] || fail "$name $option printed \"$out\", not \"$name $version\""
  done
done
exit "$failed"
