# Helpers of the demos and their tests (sourced, bash): stopping a process,
# waiting for lines in a log, and a private dbus-daemon. `wait_s` bounds
# every wait.

stop_process() {  # pid: SIGTERM, then SIGKILL if it is still there after 3 s
  local pid=$1 tries=60
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}

count() {  # FILE REGEX: matching lines, 0 while FILE does not exist yet
  local n
  n=$(grep -cE -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

# await FILE REGEX N: until FILE holds N lines matching REGEX, at most $wait_s.
await() {
  local deadline=$((SECONDS + wait_s))
  while (($(count "$1" "$2") < $3)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

# start_bus WORK [SERVICE_DIR]: a dbus-daemon listening in WORK, its output
# in WORK/bus.log (a service it starts on demand writes there too); sets
# bus_pid and address. False if it does not come up.
start_bus() {
  local work=$1 servicedir=
  [[ -z ${2:-} ]] || servicedir="<servicedir>$2</servicedir>"
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work</listen>
  $servicedir
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=5 5>"$work/address" >"$work/bus.log" 2>&1 &
  bus_pid=$!
  local deadline=$((SECONDS + wait_s))
  until [[ -s $work/address ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
  address=$(head -n1 "$work/address")
}
