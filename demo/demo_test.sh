#!/usr/bin/env bash
# Runs the demo and reads its transcript on its own, so that a demo whose
# checks went wrong cannot pass: every step's press, the service's calls and
# the host's reports must appear in this order, and the plugin must log no
# warning.
# Usage: demo_test.sh RUN_DEMO BUILD_DIR
set -euo pipefail

transcript=$("$1" "$2") || { echo "$transcript"; echo "demo_test: the demo failed" >&2; exit 1; }
echo "$transcript"

expected=(
  "1. " "  host: press 1" '  vevo: Call("sip:door@example.org", "door-account")' "  host: status DONE"
  "2. " "  host: press 2" "  vevo: Call(" "  vevo: TerminateActiveCalls(" "  host: status DONE"
  "3. " "  vevo: incoming call" "  host: press 3" "  vevo: Call(" "  vevo: Answer(" "  host: status DONE"
  "4. " "  host: press 4" "  vevo: Call(" "  vevo: TerminateActiveCalls(" "  host: status DONE"
  "5. " "  host: press 5" "  host: status ABORTED error korvo-error-quark 4: vevo not started"
  "6. " "  host: press 6" "  vevo: Call(" "  host: status DONE"
  "  host: status DESTROYED"
  "  host: summary: presses 6, VALIDATED 1, INITIALIZED 1, DONE 5, STOPPED 0, ABORTED 1, DESTROYED 1"
)
next=0
while IFS= read -r line; do
  ((next < ${#expected[@]})) || break
  [[ $line == "${expected[next]}"* ]] && next=$((next + 1))
done <<<"$transcript"
if ((next < ${#expected[@]})); then
  echo "demo_test: missing, or out of order: '${expected[next]}'" >&2
  exit 1
fi
if grep -E '^  host: (log|status .* error)' <<<"$transcript" | grep -v 'vevo not started'; then
  echo "demo_test: unexpected plugin log lines or errors" >&2
  exit 1
fi
