#!/usr/bin/env bash
# make soak: a long run of presses through several host runners at once, on
# a private dbus-daemon with the call service's stand-in, judged as it goes.
#
# What a device meets: the stand-in runs without --accept-all, so presses
# alternate between placing a call and hanging up (code 2, then
# TerminateActiveCalls); a call rings every quarter second, so some presses
# answer it (code 4, then Answer); every SOAK_AWAY_EVERY seconds the service
# gives up its name for SOAK_AWAY_MS and takes it back.
#
# The soak fails (exit 1), and says why, when a press is ABORTED without
# cause (only "vevo not started" while the service is away, or before the
# instance has seen it come back, has one), when a press lacks its final
# report (none for SOAK_STALL seconds, or missing at the end), when a
# runner fails, or when a runner's anonymous resident size (RssAnon) grows
# by more than SOAK_GROWTH_KIB after the warm-up. It stops at the first
# fault. Exit 2: something to run is missing or would not start.
#
# Knobs, from the environment:
#   SOAK_PLUGIN       the plugin to soak (BUILD_DIR/lib/libsipcall.so)
#   SOAK_ACTIONS      presses in all, shared among the instances (500000)
#   SOAK_SECONDS      press for this long instead, then interrupt the runners as Ctrl-C does
#   SOAK_INSTANCES    runner processes, one instance each, pressing at once (4)
#   SOAK_INTERVAL     ms between one press's report and the next press (1)
#   SOAK_WARMUP       seconds before the anonymous size is taken as the baseline (10)
#   SOAK_GROWTH_KIB   growth of the anonymous size allowed after the warm-up (512)
#   SOAK_STALL        seconds a press may wait for its final report (10)
#   SOAK_AWAY_EVERY   seconds between the service's absences; 0: never (10)
#   SOAK_AWAY_MS      how long each absence lasts (300)
#   SOAK_APPEAR_GRACE seconds an instance may take to see the service come (2)
#   SOAK_STATS_EVERY  seconds between progress lines (5)
#   SOAK_CSV          where the samples go (BUILD_DIR/soak/soak.csv)
#   SOAK_SVG          the plot of resident size over the soak (BUILD_DIR/soak/soak.svg; needs gnuplot)
# Usage: bench/soak.sh [BUILD_DIR]   (default build; builds nothing)
# Errors are handled where they happen: no -e, whose exceptions inside
# functions and loops would make a failed comparison end the soak.
set -uo pipefail

build=${1:-build}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../testing/bed.sh
source "$here/../testing/bed.sh"
runner=$build/bin/sipcall-runner
vevo=$build/bin/vevo-standin
plugin=${SOAK_PLUGIN:-$build/lib/libsipcall.so}
instances=${SOAK_INSTANCES:-4}
interval=${SOAK_INTERVAL:-1}
warmup_s=${SOAK_WARMUP:-10}
growth_bound=${SOAK_GROWTH_KIB:-512}
stall_s=${SOAK_STALL:-10}
away_every_s=${SOAK_AWAY_EVERY:-10}
away_ms=${SOAK_AWAY_MS:-300}
grace_s=${SOAK_APPEAR_GRACE:-2}
stats_every_s=${SOAK_STATS_EVERY:-5}
csv=${SOAK_CSV:-$build/soak/soak.csv}
svg=${SOAK_SVG:-$build/soak/soak.svg}
# shellcheck source=/dev/null
source "$build/contract.sh"
readonly tick_ms=250 service=$SIPCALL_BUS_NAME

say() { echo "soak: $*"; }
die() { echo "soak: $*" >&2; exit 2; }

for knob in instances interval warmup_s growth_bound stall_s away_every_s away_ms grace_s stats_every_s; do
  [[ ${!knob} =~ ^[0-9]+$ ]] || die "$knob must be a whole number, not \"${!knob}\""
done
((instances > 0)) || die "SOAK_INSTANCES must be at least 1"
((stats_every_s > 0)) || die "SOAK_STATS_EVERY must be at least 1"
if [[ -n ${SOAK_SECONDS:-} ]]; then
  [[ $SOAK_SECONDS =~ ^[0-9]+$ ]] || die "SOAK_SECONDS must be a whole number"
  presses_each=2147483647
  total=
else
  total=${SOAK_ACTIONS:-500000}
  [[ $total =~ ^[0-9]+$ ]] && ((total >= instances)) || die "SOAK_ACTIONS must be at least SOAK_INSTANCES"
  presses_each=$(((total + instances - 1) / instances))
  total=$((presses_each * instances))
fi
for file in "$runner" "$vevo" "$plugin"; do
  [[ -e $file ]] || die "$file is missing: run make first"
done
plugin=$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/sipcall-soak.XXXXXX")
bus_pid=
vevo_pid=
runner_pids=()
judge_pids=()
cleanup() {
  local status=$?
  trap - EXIT
  for ((i = 0; i < instances; i++)); do eval "exec $((10 + i))>&-" 2>/dev/null || true; done
  for pid in "${runner_pids[@]}" "${judge_pids[@]}" $vevo_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A judge that ended early must not end the soak as it writes a marker: the
# missing verdict of that judge fails it instead.
trap '' PIPE

now_ms() { local us=${EPOCHREALTIME/./}; echo $((us / 1000)); }
# 1234567 as 1,234,567
grouped() { local n=$1 out=""; while ((n >= 1000)); do out=$(printf ',%03d%s' $((n % 1000)) "$out"); n=$((n / 1000)); done; echo "$n$out"; }
duration() { local s=$1; ((s >= 60)) && echo "$((s / 60)) min $((s % 60)) s" || echo "$s s"; }

# -- the bus and the service ----------------------------------------------------

# The daemon's complaint that it may not raise its file limit is harmless
# and goes to the log.
wait_s=10
if ! run_bus "$tmp" "$here/bus.conf"; then
  cat "$tmp/bus.log" >&2
  die "dbus-daemon did not start"
fi

bus_call() {  # destination path interface.method [args...]
  dbus-send --bus="$address" --print-reply=literal --dest="$1" "$2" "$3" "${@:4}"
}
"$vevo" --address "$address" --quiet >"$tmp/vevo.log" 2>&1 &
vevo_pid=$!
for ((tries = 0; ; tries++)); do
  # The stand-in's unique name: Appear must reach it while it owns no other.
  vevo_name=$(bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner \
    string:$service 2>/dev/null | tr -d ' ') && break
  if ((tries > 200)) || ! kill -0 "$vevo_pid" 2>/dev/null; then
    cat "$tmp/vevo.log" >&2
    die "vevo-standin did not come to own $service"
  fi
  sleep 0.05
done
control() { bus_call "$vevo_name" "$SIPCALL_OBJECT_PATH/Control" "$service.Control.$1" >/dev/null; }

# -- the instances, each judged on its own ------------------------------------------

cat >"$tmp/action.xml" <<XML
<action><plugin>sipcall</plugin><sofile>$plugin</sofile></action>
XML
grace_ticks=$((grace_s * 1000 / tick_ms))
# mawk fills its whole input buffer before it reads a line, unless told to
# read standard input line by line: the judge must keep up with a quiet
# transcript too.
judge=(awk)
awk -W version 2>&1 | grep -q mawk && judge=(awk -W interactive)
for ((i = 0; i < instances; i++)); do
  mkfifo "$tmp/feed.$i"
  "${judge[@]}" -v progress="$tmp/progress.$i" -v fault="$tmp/fault.$i" -v result="$tmp/result.$i" \
    -v grace_ticks="$grace_ticks" -f "$here/soak_judge.awk" <"$tmp/feed.$i" &
  judge_pids+=($!)
  # This script writes its markers into the same pipe as the runner: the
  # judge reads both in the order they happened.
  eval "exec $((10 + i))>\"\$tmp/feed.\$i\""
  echo 0 0 >"$tmp/progress.$i"
done
mark() { for ((i = 0; i < instances; i++)); do echo "soak: $1" >&$((10 + i)); done; }

if [[ -n $total ]]; then
  say "$(grouped "$total") presses on $instances instances of $plugin"
else
  say "pressing for $SOAK_SECONDS s on $instances instances of $plugin"
fi
say "fails on a press ABORTED without cause, a press without its final report for $stall_s s," \
  "or anonymous resident size growing by more than $growth_bound KiB after $warmup_s s"
mkdir -p "$(dirname "$csv")"
echo "seconds,instance,presses,reports_per_second,rss_kib,rss_anon_kib" >"$csv"

started_ms=$(now_ms)
for ((i = 0; i < instances; i++)); do
  # The first press waits half a second, time for the instance to see the
  # service appear.
  "$runner" --config "$tmp/action.xml" --plugin "$plugin" --bus "$address" \
    --param sip_uri=sip:door@example.org --param sip_account_id=door-account \
    --fire "$presses_each" --start-after 500 --interval "$interval" --wait-each --no-timestamps \
    >"$tmp/feed.$i" 2>"$tmp/runner.$i.log" &
  runner_pids+=($!)
done

# -- watching -----------------------------------------------------------------------

faults=()
rss=() anon=() baseline=() progress_presses=() progress_finals=() last_change_ms=() csv_finals=() exits=()
for ((i = 0; i < instances; i++)); do
  baseline[i]=; progress_presses[i]=0; progress_finals[i]=0; last_change_ms[i]=$started_ms; csv_finals[i]=0; exits[i]=
done
read_memory() {  # instance: fills rss[i], anon[i]; false once the process is gone
  local status
  rss[$1]=0 anon[$1]=0
  # Read whole, at once: read line by line, bash seeks back after each
  # line, and /proc makes the file anew at each read, so a value that has
  # changed its length in between shifts the rest.
  status=$(cat "/proc/${runner_pids[$1]}/status" 2>/dev/null) || return 1
  [[ $status =~ VmRSS:[[:space:]]+([0-9]+) ]] && rss[$1]=${BASH_REMATCH[1]}
  [[ $status =~ RssAnon:[[:space:]]+([0-9]+) ]] && anon[$1]=${BASH_REMATCH[1]}
  ((rss[$1] > 0 && anon[$1] > 0))
}
# Reaps the runners that have ended; true while any still runs.
runners_left() {
  local left=0
  for ((i = 0; i < instances; i++)); do
    [[ -n ${exits[i]} ]] && continue
    local state=
    # An ended runner stays a zombie until it is waited for.
    read -r _ _ state _ 2>/dev/null <"/proc/${runner_pids[i]}/stat"
    if [[ -n $state && $state != Z ]]; then
      left=1
    else
      local status=0
      wait "${runner_pids[i]}" || status=$?
      exits[i]=$status
    fi
  done
  ((left))
}
stop_runners() {
  for ((i = 0; i < instances; i++)); do [[ -n ${exits[i]} ]] || kill -INT "${runner_pids[i]}" 2>/dev/null || true; done
  # The runner allows 2 s for DESTROYED after a signal (--grace).
  for ((tries = 0; tries < 100; tries++)); do runners_left || return 0; sleep 0.05; done
  for ((i = 0; i < instances; i++)); do [[ -n ${exits[i]} ]] || kill -KILL "${runner_pids[i]}" 2>/dev/null || true; done
  runners_left || true
}

away_until_ms=0
next_away_ms=$((started_ms + away_every_s * 1000))
last_csv_ms=$started_ms
last_progress_ms=$started_ms
max_growth=
while runners_left; do
  sleep 0.25
  now=$(now_ms)
  elapsed_ms=$((now - started_ms))
  mark tick
  # Ringing: the next press answers it, or first hangs up the call that is
  # active beside it.
  control Ring || true
  if ((away_every_s > 0)); then
    if ((away_until_ms == 0 && now >= next_away_ms)); then
      mark away
      control Vanish || true
      away_until_ms=$((now + away_ms))
    elif ((away_until_ms != 0 && now >= away_until_ms)); then
      control Appear || true
      # What the service remembers goes with it, as a restarted one forgets.
      control Reset || true
      mark back
      away_until_ms=0
      next_away_ms=$((now + away_every_s * 1000))
    fi
  fi

  finals_sum=0 presses_sum=0 rss_max=0 anon_max=0 growth_max=
  for ((i = 0; i < instances; i++)); do
    # The judge rewrites the file as this reads it: an empty read keeps the
    # counts of the last tick.
    if ! read -r p f 2>/dev/null <"$tmp/progress.$i" || [[ -z ${f:-} ]]; then
      p=${progress_presses[i]} f=${progress_finals[i]}
    fi
    progress_presses[i]=$p
    presses_sum=$((presses_sum + p)) finals_sum=$((finals_sum + f))
    if ((f != progress_finals[i])); then
      progress_finals[i]=$f last_change_ms[i]=$now
    elif [[ -z ${exits[i]} ]] && ((now - last_change_ms[i] > stall_s * 1000)); then
      faults+=("instance $((i + 1)): press $((p)) has had no final report for $stall_s s")
    fi
    [[ -s $tmp/fault.$i ]] && faults+=("instance $((i + 1)): $(cat "$tmp/fault.$i")")
    read_memory "$i" || continue
    ((rss[i] > rss_max)) && rss_max=${rss[i]}
    ((anon[i] > anon_max)) && anon_max=${anon[i]}
    if ((elapsed_ms >= warmup_s * 1000)); then
      [[ -n ${baseline[i]} ]] || baseline[i]=${anon[i]}
      growth=$((anon[i] - baseline[i]))
      [[ -z $growth_max ]] || ((growth > growth_max)) && growth_max=$growth
      if ((growth > growth_bound)); then
        faults+=("instance $((i + 1)): anonymous resident size grew by $growth KiB after the warm-up, to ${anon[i]} KiB (bound $growth_bound KiB)")
      fi
    fi
  done
  if [[ -n $growth_max ]] && { [[ -z $max_growth ]] || ((growth_max > max_growth)); }; then max_growth=$growth_max; fi

  if ((now - last_csv_ms >= 1000)); then
    seconds=$(printf '%d.%03d' $((elapsed_ms / 1000)) $((elapsed_ms % 1000)))
    for ((i = 0; i < instances; i++)); do
      [[ -n ${exits[i]} ]] && continue
      ((rss[i] > 0)) || continue
      rate=$(((progress_finals[i] - csv_finals[i]) * 1000 / (now - last_csv_ms)))
      echo "$seconds,$((i + 1)),${progress_finals[i]},$rate,${rss[i]},${anon[i]}" >>"$csv"
      csv_finals[i]=${progress_finals[i]}
    done
    last_csv_ms=$now
  fi

  if ((now - last_progress_ms >= stats_every_s * 1000)); then
    last_progress_ms=$now
    rate=$((elapsed_ms > 0 ? finals_sum * 1000 / elapsed_ms : 0))
    if [[ -n $total ]]; then
      left_s=$((rate > 0 ? (total - finals_sum) / rate : 0))
      of="$(grouped $finals_sum) of $(grouped "$total") presses"
    else
      left_s=$((SOAK_SECONDS - elapsed_ms / 1000))
      of="$(grouped $finals_sum) presses"
    fi
    ((left_s < 0)) && left_s=0
    growth_text=${growth_max:+, $(printf '%+d' "$growth_max") KiB since the warm-up}
    say "$of, $(grouped $rate)/s, $(duration $((elapsed_ms / 1000))) elapsed, about $(duration $left_s) left;" \
      "resident $(grouped $rss_max) KiB, anonymous $(grouped $anon_max) KiB${growth_text:-, warming up}"
  fi

  if ((${#faults[@]} > 0)); then
    break
  fi
  if [[ -n ${SOAK_SECONDS:-} ]] && ((elapsed_ms >= SOAK_SECONDS * 1000)); then
    break
  fi
done
elapsed_s=$((($(now_ms) - started_ms) / 1000))
stop_runners
for ((i = 0; i < instances; i++)); do eval "exec $((10 + i))>&-"; done
for pid in "${judge_pids[@]}"; do wait "$pid" || true; done
judge_pids=()

# -- the verdict --------------------------------------------------------------------

sum=(0 0 0 0 0 0 0 0)
for ((i = 0; i < instances; i++)); do
  [[ -s $tmp/fault.$i ]] && faults+=("instance $((i + 1)): $(cat "$tmp/fault.$i")")
  if [[ ${exits[i]} != 0 ]]; then
    faults+=("instance $((i + 1)): the runner exited with status ${exits[i]}: $(tail -n 3 "$tmp/runner.$i.log" | tr '\n' ' ')")
  fi
  if ! read -r -a counts 2>/dev/null <"$tmp/result.$i"; then
    faults+=("instance $((i + 1)): its judge ended before the transcript did")
    counts=(0 0 0 0 0 0 0 0)
  fi
  for ((k = 0; k < 8; k++)); do sum[k]=$((sum[k] + ${counts[k]:-0})); done
done
say "samples: $csv"
"$here/plot.sh" soak.gp "$csv" "$svg" "instances=$instances" | sed 's/^plot.sh: /soak: plot: /'

# presses finals done done_errors caused uncaused destroyed warnings
say "$(grouped "${sum[0]}") presses on $instances instances in $(duration $elapsed_s):" \
  "DONE $(grouped "${sum[2]}") ($(grouped "${sum[3]}") carrying a follow-up's error)," \
  "ABORTED $(grouped $((sum[4] + sum[5]))) ($(grouped "${sum[5]}") without cause), $(grouped "${sum[7]}") warnings logged"
if ((${#faults[@]} > 0)); then
  # The same fault may have been seen at several ticks.
  printf '%s\n' "${faults[@]}" | awk '!seen[$0]++' | sed 's/^/soak: FAIL: /'
  exit 1
fi
if [[ -z $max_growth ]]; then
  say "PASS, but the run ended within the $warmup_s s warm-up: anonymous resident size not judged"
else
  say "PASS: every press had its final report, none was ABORTED without cause," \
    "anonymous resident size grew by at most $max_growth KiB after $warmup_s s (bound $growth_bound KiB)"
fi
