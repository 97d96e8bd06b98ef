#!/bin/sh
# make bench: prints the table of sipcall-bench from BUILD_DIR (default
# build). When valgrind is installed, first counts the instructions of one
# action under callgrind: the bench runs N plugin actions and then N bare
# calls, each in a function of its own, and two callgrind runs each collect
# one of the two functions (callgrind collects per thread, so the count is
# the host thread's). Builds nothing: make has done that.
#
# The rows are printed as they are measured, within 120 columns; into
# BUILD_DIR/bench/ go the whole table at full width (table.txt), the scale
# figures as CSV (scale.csv) and their plot (scale.svg, with gnuplot), and
# every row as CSV (bench.csv, or BENCH_CSV: make bench CSV=FILE), under the
# header section,figure,measured,baseline,ratio,against.
#   BENCH_CALLGRIND_ACTIONS  actions counted under callgrind (1000)
#   BENCH_CSV                where the rows go as CSV (BUILD_DIR/bench/bench.csv)
#   other BENCH_* knobs      see: BUILD_DIR/bin/sipcall-bench --help
set -eu

build=${1:-build}
bench=$build/bin/sipcall-bench
here=$(dirname "$0")
actions=${BENCH_CALLGRIND_ACTIONS:-1000}
if [ ! -x "$bench" ]; then
  echo "run.sh: $bench is missing: run make first" >&2
  exit 1
fi
out=$build/bench
csv=${BENCH_CSV:-$out/bench.csv}
mkdir -p "$out" "$(dirname "$csv")"
echo "section,figure,measured,baseline,ratio,against" >"$csv"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

set --
if command -v valgrind >/dev/null 2>&1; then
  for window in plugin bare; do
    echo "run.sh: counting instructions of $actions ${window} actions under callgrind" >&2
    if ! valgrind --tool=callgrind --collect-atstart=no --toggle-collect="*callgrind_${window}_window*" \
        --callgrind-out-file="$tmp/$window.out" "$bench" --callgrind-actions "$actions" \
        >"$tmp/$window.log" 2>&1; then
      cat "$tmp/$window.log" >&2
      exit 1
    fi
    awk -f "$here/callgrind_objects.awk" "$tmp/$window.out" >"$tmp/$window.objects"
  done
  per_action() { awk -v n="$actions" -v only="$1" '$2 ~ only { sum += $1 } END { printf "%.1f", sum / n }' "$2"; }
  set -- --instructions-own "$(per_action '/libsipcall[.]so$' "$tmp/plugin.objects")" \
         --instructions-plugin "$(per_action '' "$tmp/plugin.objects")" \
         --instructions-bare "$(per_action '' "$tmp/bare.objects")"
else
  echo "run.sh: valgrind is not installed: no instruction counts" >&2
fi

echo "run.sh: measuring (about two minutes)" >&2
"$bench" "$@" --csv "$csv" --table "$out/table.txt" --scale-csv "$out/scale.csv"

# Every further bench program appends its rows to the same CSV, in the
# same columns and without a header: PROGRAM --csv "$csv".

# Loading the plugin into a C host, each load a fresh process of its own.
echo
"$build/bin/sipcall-dlopen-bench" --csv "$csv"

# Real calls: a press over SIP on loopback, timed on the wire at a UDP far
# end and at the host, against a dial sent straight to baresip and a bare
# bus round trip (needs baresip); then over TLS, the TLS relay against
# baresip's own TLS (needs stunnel4 and openssl too).
sip_bench=$build/bin/sip-press-bench
if [ -x "$sip_bench" ] && command -v baresip >/dev/null 2>&1; then
  # As root, in a network namespace of its own, it also loads the packet
  # filter there, and measures it against the same without.
  if [ "$(id -u)" -eq 0 ] && command -v nft >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
    echo "run.sh: presses over real SIP on loopback, with and without the packet filter" >&2
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$sip_bench" --filter --csv "$csv" --plot-csv "$out/press.csv"
  else
    echo "run.sh: presses over real SIP on loopback (not root: no packet filter rows)" >&2
    "$sip_bench" --csv "$csv" --plot-csv "$out/press.csv"
  fi
  "$here/plot.sh" press.gp "$out/press.csv" "$out/press.svg" | sed 's/^plot.sh: /run.sh: plot: /'
else
  echo "run.sh: no sip-press-bench or no baresip: no real-call figures" >&2
fi

"$here/plot.sh" scale.gp "$out/scale.csv" "$out/scale.svg" | sed 's/^plot.sh: /run.sh: plot: /'
echo "run.sh: every row as CSV: $csv; the whole table: $out/table.txt"
