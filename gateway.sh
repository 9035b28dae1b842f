#!/usr/bin/env bash
# The gateway's one entry point: run, stop, status, demo, soak, test, bench, fuzz, package.
#   ./gateway.sh run [--example-driver]
#                        install what is missing, build, start the whole gateway on a private bus
#   ./gateway.sh stop    stop a gateway started by `run` (Ctrl-C in `run` does the same)
#   ./gateway.sh status  what `run` started: bus name, pid, memory, last watchdog feed, restarts
#   ./gateway.sh demo    a guided tour of a gateway started with `run --example-driver`
#   ./gateway.sh soak [minutes]   start a gateway, load it and kill its programs at random
#                        (default 10 min, at most 60); fails when acknowledged state is lost
#   ./gateway.sh test    install, build with ASan+UBSan and warnings as errors, run every test
#                        through ctest, then the unit and bus tests under ThreadSanitizer
#   ./gateway.sh bench   build optimised and run the benchmarks
#   ./gateway.sh fuzz [seconds]   run every fuzz target for the given time (default 60 s each)
#   ./gateway.sh package build the Debian packages (corvex, corvex-platform-sim) from an
#                        optimised tree for /usr, into build-package/packages/
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"
JOBS="$(nproc 2>/dev/null || echo 2)"

export CORVEX_RUN_DIR="${CORVEX_RUN_DIR:-$ROOT/run}"
export CORVEX_BUS_ADDRESS="${CORVEX_BUS_ADDRESS:-unix:path=/tmp/var/run/mbusd/mbusd_socket}"
# The loopback ports `run` listens on; another gateway on the same machine sets other ones.
# scripts/services.list names them as ${CORVEX_PORT_...:-default}. The MQTT broker takes a free
# port unless CORVEX_PORT_MQTT names one.
export CORVEX_PORT_MODBUS="${CORVEX_PORT_MODBUS:-1502}"
export CORVEX_PORT_CLOUD_API="${CORVEX_PORT_CLOUD_API:-8443}"
export CORVEX_PORT_SIMULATOR="${CORVEX_PORT_SIMULATOR:-9000}"
export CORVEX_PORT_FNHOST="${CORVEX_PORT_FNHOST:-8089}"
export CORVEX_PORT_REGSCOPE_LOG="${CORVEX_PORT_REGSCOPE_LOG:-12345}"
# What the broker's set-up step and simctl read for the same ports.
export MQTT_BROKER_PROBE_PORT="$CORVEX_PORT_SIMULATOR"
[ -z "${CORVEX_PORT_MQTT:-}" ] || export MQTT_BROKER_PORT="$CORVEX_PORT_MQTT"
export CORVEX_SIMULATOR_ADDRESS="${CORVEX_SIMULATOR_ADDRESS:-localhost:$CORVEX_PORT_SIMULATOR}"

install_deps() { "$ROOT/scripts/install-deps.sh"; }

# Compiler launcher arguments: ccache when it is installed (rebuilds of unchanged sources, and
# the same sources in several trees or clones, then cost little). Paths inside the checkout are
# hashed relative to it, so a fresh clone elsewhere finds what an earlier one compiled.
launcher_args() {
  if command -v ccache >/dev/null 2>&1; then
    echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# Ninja when it is installed: it starts compiling at once, rebuilds only what changed and keeps
# each step's time in <tree>/.ninja_log.
generator_args() {
  if command -v ninja >/dev/null 2>&1; then echo "-G Ninja"; fi
}

# configure <dir> <cmake args...>: CC and CXX from the environment choose the compiler. A tree
# made with another compiler or generator is made anew (CMake cannot switch either in place).
configure() {
  local dir="$1"; shift
  local generator="Unix Makefiles" cxx
  command -v ninja >/dev/null 2>&1 && generator="Ninja"
  cxx="$(command -v "${CXX:-c++}" || true)"
  if [ -f "$dir/CMakeCache.txt" ] &&
     { ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt" ||
       ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$dir/CMakeCache.txt"; }; then
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  # shellcheck disable=SC2046
  cmake -S "$ROOT" -B "$dir" $(generator_args) $(launcher_args) "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
}

# configure_and_build <dir> <cmake args...>
configure_and_build() {
  local dir="$1"; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j"$JOBS"
}

pid_dir() { echo "$CORVEX_RUN_DIR/pids"; }
restart_dir() { echo "$CORVEX_RUN_DIR/restarts"; }
supervisor_pid_file() { echo "$CORVEX_RUN_DIR/supervisor.pid"; }
stop_request_file() { echo "$CORVEX_RUN_DIR/stop-requested"; }
# <run dir>/names/<program>: the bus name the program holds, for `status`.
name_dir() { echo "$CORVEX_RUN_DIR/names"; }

# Where the binaries are: build/bin, or CORVEX_BIN_DIR for a tree built elsewhere (the tests of
# `run` use the test build and skip building).
bin_dir() { echo "${CORVEX_BIN_DIR:-$ROOT/build/bin}"; }

# stop_pid <pid>: asks the program to stop (TERM), gives it 5 s, then kills it; then whatever
# is left of its process group (what it started: function runtimes, the broker, programs the
# bus daemon started on demand) gets the same. Every program of `run` leads its own group.
stop_pid() {
  local pid="$1"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  kill_group "$pid"
}

# kill_group <pgid>: what is left of a process group whose leader has ended: TERM, up to 2 s,
# then KILL.
kill_group() {
  local pgid="$1"
  kill -0 -- "-$pgid" 2>/dev/null || return 0
  kill -TERM -- "-$pgid" 2>/dev/null || true
  for _ in $(seq 1 20); do kill -0 -- "-$pgid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- "-$pgid" 2>/dev/null || true
}

stop_all() {
  local dir; dir="$(pid_dir)"
  [ -d "$dir" ] || return 0
  # Stop in the reverse order of starting: programs first, the bus daemon last.
  local f
  for f in $(ls -1r "$dir" 2>/dev/null); do
    local pid; pid="$(cat "$dir/$f" 2>/dev/null || true)"
    if [ -n "$pid" ]; then
      if kill -0 "$pid" 2>/dev/null; then echo "stopped ${f#*-} ($pid)"; fi
      stop_pid "$pid"
    fi
    rm -f "$dir/$f" "$(name_dir)/${f#*-}"
  done
}

# `stop`: a supervising `run` is asked to stop what it started (otherwise it would start the
# programs again); without one, the recorded programs are stopped here.
# The request file also tells the supervisor to stop (it looks before every start), so that
# it starts nothing again even where the signal reaches it late; one that still runs after a
# minute is killed, so that it cannot start programs while they are stopped here.
cmd_stop() {
  local sup; sup="$(cat "$(supervisor_pid_file)" 2>/dev/null || true)"
  if [ -n "$sup" ] && kill -0 "$sup" 2>/dev/null; then
    : >"$(stop_request_file)"
    kill -TERM "$sup"
    for _ in $(seq 1 600); do kill -0 "$sup" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$sup" 2>/dev/null; then
      echo "run ($sup) did not stop; stopping its programs here" >&2
      kill -KILL "$sup" 2>/dev/null || true
    fi
  fi
  stop_all
  rm -f "$(stop_request_file)" "$(supervisor_pid_file)"
}

# secure_dir <dir>: creates the folder and its missing parents owner-only (0700), and refuses
# (non-zero) a folder on the way that another user owns or can write to, except a sticky
# folder of root's such as /tmp: another user could otherwise replace what is put there.
secure_dir() {
  local dir="$1" me p="" part owner mode
  me="$(id -u)"
  local -a parts
  IFS='/' read -ra parts <<<"$dir"
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    p="$p/$part"
    [ -e "$p" ] || mkdir -m 0700 "$p" 2>/dev/null || [ -d "$p" ] || {
      echo "cannot create $p" >&2; return 1; }
    owner="$(stat -Lc %u "$p")"
    mode="$(stat -Lc %a "$p")"
    if [ "$owner" != "$me" ] && [ "$owner" != 0 ]; then
      echo "refusing $dir: $p belongs to user $owner" >&2; return 1
    fi
    if (( (8#$mode & 8#022) != 0 )) && ! { (( (8#$mode & 8#1000) != 0 )) && [ "$owner" = 0 ] &&
        [ "$p" != "$dir" ]; }; then
      echo "refusing $dir: $p can be written by other users (mode $mode)" >&2; return 1
    fi
  done
  [ "$(stat -Lc %u "$dir")" = "$me" ] || { echo "refusing $dir: not owned by user $me" >&2; return 1; }
  chmod 0700 "$dir"
}

bus_socket() {
  local sock="${CORVEX_BUS_ADDRESS#unix:path=}"
  echo "${sock%%,*}"
}

# The supervisor's event channel: every program run starts has a waiter (see spawn) that writes
# one line "<program> <pid> <exit status>" here when the program ends. A pipe held open for
# reading and writing by run alone (its name is removed at once), so that no exit is missed
# while run is busy and reading never sees an end of file.
open_events() {
  local fifo="$CORVEX_RUN_DIR/supervisor.events"
  rm -f "$fifo"
  mkfifo -m 0600 "$fifo"
  exec {EVENTS}<>"$fifo"
  rm -f "$fifo"
}

# spawn <program> <log file> <command...>: starts the command in the background, leading its own
# process group (setsid: the waiter's background jobs are no group leaders, so it does not fork),
# with its output appended to the log file; sets SPAWNED to its pid. A waiter process waits for
# exactly this child and reports its end on the event channel, so an exit is never reaped where
# the supervisor cannot see it. The waiter hands the pid over through a pipe, so it is known
# before spawn returns.
spawn() {
  local program="$1" log="$2" rd; shift 2
  exec {rd}< <(
    CORVEX_LOG_STDERR=0 setsid "$@" >>"$log" 2>&1 {EVENTS}>&- </dev/null &
    child=$!
    echo "$child"
    exec >&-
    status=0
    wait "$child" || status=$?
    echo "$program $child $status" >&"$EVENTS"
  )
  read -r SPAWNED <&"$rd"
  exec {rd}<&-
}

# Starts the bus daemon (in the background) and waits for it to answer.
launch_bus() {
  case "$CORVEX_BUS_ADDRESS" in
    unix:path=*) ;;
    *) echo "run needs a unix:path= bus address, not $CORVEX_BUS_ADDRESS" >&2; return 1 ;;
  esac
  local sock; sock="$(bus_socket)"
  secure_dir "$(dirname "$sock")" || return 1
  rm -f "$sock"
  sed "s|@LISTEN@|unix:path=$sock|" "$ROOT/platform/bus/gateway-bus.conf.in" >"$CORVEX_RUN_DIR/bus.conf"
  # The rule-engine runtime is started by the daemon when it is first asked for.
  mkdir -p "$CORVEX_RUN_DIR/services"
  printf '[D-BUS Service]\nName=iot.runtime.js\nExec=%s\n' "$(bin_dir)/rule-engine" \
    >"$CORVEX_RUN_DIR/services/iot.runtime.js.service"
  # Several hundred clients need as many descriptors in the daemon.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  # Programs the daemon starts on demand inherit its environment: their log lines stay in their
  # own log files. Its own process group, so that `stop` also ends what it started on demand.
  spawn dbus-daemon "$CORVEX_RUN_DIR/log/bus.out" dbus-daemon \
    --config-file="$CORVEX_RUN_DIR/bus.conf" --nofork --nopidfile
  echo "$SPAWNED" >"$(pid_dir)/00-dbus-daemon"
  echo org.freedesktop.DBus >"$(name_dir)/dbus-daemon"
  "$(bin_dir)/gwbus" wait-name org.freedesktop.DBus 15000 >/dev/null
}

# launch_program <n> <program> <name> <args>: starts it in the background and, when it has a
# bus name, waits until it holds the name.
launch_program() {
  local n="$1" program="$2" name="$3" args="$4"
  # Log lines go to the program's own log file once; the .out file keeps what is not logged
  # (crash reports, sanitizer output). Its own process group, so that stopping it also ends
  # what it started.
  # shellcheck disable=SC2086
  spawn "$program" "$CORVEX_RUN_DIR/log/$program.out" "$(bin_dir)/$program" $args
  echo "$SPAWNED" >"$(pid_dir)/$n-$program"
  echo "$name" >"$(name_dir)/$program"
  if [ "$name" != "-" ] && ! "$(bin_dir)/gwbus" wait-name "$name" 15000 >/dev/null; then
    echo "$program did not take $name; see $CORVEX_RUN_DIR/log/$program.out" >&2
    return 1
  fi
}

# expand_settings <text>: the text with each ${NAME:-default} replaced by the environment
# variable NAME, or by the default when NAME is unset or empty. Nothing else is expanded.
expand_settings() {
  local s="$1" out="" name re='^([^$]*)\$\{([A-Za-z_][A-Za-z0-9_]*):-([^}]*)\}(.*)$'
  while [[ $s =~ $re ]]; do
    name="${BASH_REMATCH[2]}"
    out+="${BASH_REMATCH[1]}${!name:-${BASH_REMATCH[3]}}"
    s="${BASH_REMATCH[4]}"
  done
  printf '%s\n' "$out$s"
}

# The programs of scripts/services.list that have been built, one "n program name args" line
# each, numbered in start order, settings in the arguments expanded.
service_lines() {
  local n=10 program name args
  while read -r program name args; do
    case "$program" in ''|'#'*) continue ;; esac
    [ -x "$(bin_dir)/$program" ] || continue
    echo "$n $program $name $(expand_settings "$args")"
    n=$((n + 1))
  done <"$ROOT/scripts/services.list"
}

start_bus() {
  launch_bus || { stop_all; exit 1; }
}

# Starts every program of scripts/services.list that has been built, in the listed order,
# each once its predecessor holds its bus name; a set-up step (name "!") runs to its end first.
start_services() {
  local n program name args
  while read -r n program name args; do
    if [ "$name" = "!" ]; then
      # shellcheck disable=SC2086
      CORVEX_LOG_STDERR=0 "$(bin_dir)/$program" $args >>"$CORVEX_RUN_DIR/log/$program.out" 2>&1 ||
        { echo "$program $args failed; see $CORVEX_RUN_DIR/log/$program.out" >&2; stop_all; exit 1; }
      continue
    fi
    launch_program "$n" "$program" "$name" "$args" || { stop_all; exit 1; }
  done < <(service_lines)
}

# now_ms: the wall clock in milliseconds.
now_ms() { local t="${EPOCHREALTIME//[.,]/}"; echo $((t / 1000)); }

# pid_file_of <program>: the pid file run keeps for it, empty when there is none.
pid_file_of() {
  local f
  for f in "$(pid_dir)"/[0-9]*-"$1"; do [ -e "$f" ] && echo "$f" && return; done
}

# Keeps what run started running. Every program's end arrives on the event channel (see spawn);
# a program that ended is started again after its own pause, which doubles with each quick exit
# (1 s up to 60 s; back to 1 s once the program ran for a minute). While the bus daemon is down
# nothing else starts: it comes back first, and the programs that were still running on the old
# bus are stopped and started again on the new one after their own pauses (not doubled: they
# did not fail). Restarts are counted in <run dir>/restarts/<program> for `status`; each exit
# and its pause is one line on standard error.
supervise() {
  # Per program: the pause before its next start (ms), when it last started, when it is due.
  local -A delay=() since=() due=()
  local key pid status now wait_ms next n program name args
  local -a order=(dbus-daemon)
  # What this loop starts again: the bus daemon and the programs of the list. Another one (the
  # example driver) is recorded for `status` and `stop` only.
  while read -r n program name args; do
    [ "$name" = "!" ] || order+=("$program")
  done < <(service_lines)
  now="$(now_ms)"
  for key in "${order[@]}"; do since[$key]=$now; done
  while :; do
    if [ -e "$(stop_request_file)" ]; then stop_all; rm -f "$(supervisor_pid_file)"; exit 0; fi
    # Start what is due, the bus daemon first and the others in their start order; nothing
    # while the bus daemon waits for its own turn.
    for key in "${order[@]}"; do
      [ -n "${due[$key]:-}" ] || continue
      if [ "$key" != dbus-daemon ]; then
        [ -z "${due[dbus-daemon]:-}" ] || break
        # A bus daemon that just died reports it next; nothing starts on a dead bus.
        kill -0 "$(cat "$(pid_dir)/00-dbus-daemon" 2>/dev/null)" 2>/dev/null || break
      fi
      [ "${due[$key]}" -le "$(now_ms)" ] || continue
      [ ! -e "$(stop_request_file)" ] || break
      unset "due[$key]"
      echo $(( $(cat "$(restart_dir)/$key" 2>/dev/null || echo 0) + 1 )) >"$(restart_dir)/$key"
      since[$key]="$(now_ms)"
      if [ "$key" = dbus-daemon ]; then
        launch_bus || true
      else
        while read -r n program name args; do
          if [ "$program" = "$key" ] && [ "$name" != "!" ]; then
            launch_program "$n" "$program" "$name" "$args" || true
          fi
        done < <(service_lines)
      fi
    done
    # Wait for the next end, or until the next start is due. While the bus daemon is down and
    # not yet due, its end is what comes next.
    next="${due[dbus-daemon]:-}"
    if [ -z "$next" ] && kill -0 "$(cat "$(pid_dir)/00-dbus-daemon" 2>/dev/null)" 2>/dev/null; then
      for key in "${!due[@]}"; do
        if [ -z "$next" ] || [ "${due[$key]}" -lt "$next" ]; then next="${due[$key]}"; fi
      done
    fi
    local -a timeout=()
    if [ -n "$next" ]; then
      wait_ms=$(( next - $(now_ms) ))
      [ "$wait_ms" -gt 0 ] || continue
      timeout=(-t "$((wait_ms / 1000)).$(printf '%03d' $((wait_ms % 1000)))")
    fi
    read -r "${timeout[@]}" key pid status <&"$EVENTS" || continue
    on_exit "$key" "$pid" "$status"
    # Every end already reported is taken in before anything starts again: the bus daemon's
    # end may wait behind those of the programs that lost it.
    while read -r -t 0 <&"$EVENTS"; do
      read -r key pid status <&"$EVENTS"
      on_exit "$key" "$pid" "$status"
    done
  done
}

# on_exit <program> <pid> <exit status>: schedules the start of a program that ended; works on
# supervise's variables (order, delay, since, due).
on_exit() {
  local key="$1" pid="$2" status="$3" file now
  file="$(pid_file_of "$key")"
  # An end run caused itself (a stop, a restart after the bus daemon) is not the program's.
  [ -n "$file" ] && [ "$(cat "$file" 2>/dev/null)" = "$pid" ] || return 0
  # What the program started (its process group) ends with it.
  kill_group "$pid"
  now="$(now_ms)"
  if [ $((now - ${since[$key]:-0})) -ge 60000 ]; then delay[$key]=1000; fi
  due[$key]=$((now + ${delay[$key]:-1000}))
  echo "$key exited (status $status); starting again in $(( ${delay[$key]:-1000} / 1000 ))s" >&2
  delay[$key]=$(( ${delay[$key]:-1000} * 2 > 60000 ? 60000 : ${delay[$key]:-1000} * 2 ))
  [ "$key" = dbus-daemon ] || return 0
  # Every connection died with the bus: programs that did not end with it are stopped, and
  # start again on the new bus after their own pauses.
  for key in "${order[@]:1}"; do
    [ -z "${due[$key]:-}" ] || continue
    file="$(pid_file_of "$key")"
    [ -n "$file" ] || continue
    pid="$(cat "$file" 2>/dev/null || true)"
    : >"$file"
    [ -z "$pid" ] || stop_pid "$pid"
    due[$key]=$((now + ${delay[$key]:-1000}))
    echo "$key stopped with the bus; starting again in $(( ${delay[$key]:-1000} / 1000 ))s" >&2
  done
}

# watchdog_feeds: one "service epoch-ms" line per service, its latest feed of any thread, from
# the watchdog's "getStatus"; nothing when the watchdog does not answer.
watchdog_feeds() {
  "$(bin_dir)/gwbus" call --timeout 2000 iot.gateway.watchdog /iot/gateway/watchdog \
    iot.gateway.watchdog getStatus 2>/dev/null | python3 -c '
import json, sys
try:
    latest = {}
    for t in json.load(sys.stdin).get("threads", []):
        latest[t["service"]] = max(latest.get(t["service"], 0), int(t["lastFeed"]))
    for service, ms in latest.items():
        print(service, ms)
except Exception:
    pass
' 2>/dev/null || true
}

# status_table: one line per program that run started (the bus daemon first, then the start
# order): program, bus name, pid, resident memory, last watchdog feed, restarts.
status_table() {
  local dir; dir="$(pid_dir)"
  local -A fed=()
  local service ms now f key pid name rss ago
  while read -r service ms; do [ -n "$service" ] && fed[$service]="$ms"; done < <(watchdog_feeds)
  now="$(date +%s%3N)"
  printf '%-17s %-34s %8s %9s %8s %s\n' program "bus name" pid memory fed restarts
  for f in $(ls -1 "$dir"); do
    key="${f#*-}"
    pid="$(cat "$dir/$f" 2>/dev/null || true)"
    name="$(cat "$(name_dir)/$key" 2>/dev/null || echo -)"
    rss=stopped
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      rss="$(awk '/^VmRSS:/ { printf "%.1fMB", $2 / 1024 }' "/proc/$pid/status" 2>/dev/null)"
      rss="${rss:-?}"
    fi
    ago=-
    if [ -n "${fed[$name]:-}" ]; then ago="$(( (now - fed[$name]) / 1000 ))s ago"; fi
    printf '%-17s %-34s %8s %9s %8s %s\n' "$key" "$name" "${pid:--}" "$rss" "$ago" \
      "$(cat "$(restart_dir)/$key" 2>/dev/null || echo 0)"
  done
}

# `status`: the table of what run started.
cmd_status() {
  local dir; dir="$(pid_dir)"
  { [ -d "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; } || { echo "not running"; return 1; }
  local sup; sup="$(cat "$(supervisor_pid_file)" 2>/dev/null || true)"
  if [ -n "$sup" ] && kill -0 "$sup" 2>/dev/null; then
    echo "supervised by run (pid $sup)"
  fi
  status_table
}

cmd_run() {
  local example_driver=0
  [ "${1:-}" = "--example-driver" ] && example_driver=1
  if [ -z "${CORVEX_BIN_DIR:-}" ]; then
    install_deps
    mkdir -p build
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=OFF
  fi
  # Everything run writes (logs, pids, the bus configuration) is for this user only.
  umask 077
  secure_dir "$CORVEX_RUN_DIR" || exit 1
  # Functions run as users of their own and pass through the run folder to their private ones
  # under the function host's folder: others may enter it, never list or change it, and
  # everything run and its programs create in it is owner-only (umask above).
  chmod 0711 "$CORVEX_RUN_DIR"
  mkdir -p "$CORVEX_RUN_DIR/log" "$(pid_dir)" "$(restart_dir)" "$(name_dir)"
  chmod 0700 "$CORVEX_RUN_DIR/log" "$(pid_dir)" "$(restart_dir)" "$(name_dir)"
  stop_all
  rm -f "$(restart_dir)"/*
  rm -f "$(stop_request_file)"
  echo $$ >"$(supervisor_pid_file)"
  open_events
  trap 'trap "" INT TERM; echo; stop_all; rm -f "$(supervisor_pid_file)"; exit 0' INT TERM
  start_bus
  start_services
  if [ "$example_driver" = 1 ]; then
    # From the tree run uses; a driver that cannot be built leaves the gateway running.
    if "$ROOT/examples/driver-c/run-example.sh" "$(dirname "$(bin_dir)")" "$(pid_dir)" >/dev/null; then
      echo iot.driver.sensor_demo >"$(name_dir)/sensor_driver"
    else
      echo "the example driver did not start (see above)" >&2
    fi
  fi
  status_table
  cat <<EOF

Run data and logs: $CORVEX_RUN_DIR. Talk to it with build/bin/gwbus, cfgctl, simctl after
  export CORVEX_BUS_ADDRESS=$CORVEX_BUS_ADDRESS CORVEX_RUN_DIR=$CORVEX_RUN_DIR
A program that exits is started again. ./gateway.sh status, ./gateway.sh stop (or Ctrl-C).
EOF
  supervise
}

# `soak [minutes]`: starts a gateway as `run` does (the example driver too, on a tree built
# here), loads it and kills its programs at random for the given minutes (scripts/soak.py), then
# stops it. Fails when a write the gateway acknowledged was lost or it did not come back whole.
cmd_soak() {
  local minutes="${1:-10}"
  [[ $minutes =~ ^[0-9]+$ ]] && [ "$minutes" -ge 1 ] && [ "$minutes" -le 60 ] ||
    { echo "soak takes 1 to 60 minutes, not $minutes" >&2; return 2; }
  local sup; sup="$(cat "$(supervisor_pid_file)" 2>/dev/null || true)"
  if [ -n "$sup" ] && kill -0 "$sup" 2>/dev/null; then
    echo "a gateway runs in $CORVEX_RUN_DIR already (run, pid $sup); stop it or pick another" \
      "CORVEX_RUN_DIR and CORVEX_BUS_ADDRESS" >&2
    return 1
  fi
  local -a run_args=()
  if [ -z "${CORVEX_BIN_DIR:-}" ]; then
    install_deps
    mkdir -p build
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=OFF
    export CORVEX_BIN_DIR="$ROOT/build/bin"
  fi
  # The example driver's devices stay online through it all, on a tree it can be built from
  # with its plain Makefile (not one built with sanitizers).
  if ! grep -Eq '^CORVEX_(SANITIZE|TSAN):BOOL=ON' "$(dirname "$(bin_dir)")/CMakeCache.txt" 2>/dev/null; then
    run_args=(--example-driver)
  fi
  # Jobs a killed task dispatcher took and never answered come again soon.
  export CORVEX_BRIDGE_REDELIVER_MS="${CORVEX_BRIDGE_REDELIVER_MS:-10000}"
  local out; out="$(mktemp "${TMPDIR:-/tmp}/gateway-soak-run.XXXXXX")"
  "$ROOT/gateway.sh" run "${run_args[@]}" >"$out" 2>&1 &
  local run_pid=$! status=0
  # run prints its table once every program is up.
  until grep -q '^Run data and logs' "$out" 2>/dev/null; do
    kill -0 "$run_pid" 2>/dev/null || { cat "$out" >&2; rm -f "$out"; return 1; }
    sleep 0.5
  done
  python3 "$ROOT/scripts/soak.py" "$minutes" "$ROOT" "$(bin_dir)" || status=$?
  cmd_stop >/dev/null
  wait "$run_pid" 2>/dev/null || true
  rm -f "$out"
  return "$status"
}

# The test binaries that run under ThreadSanitizer: the unit tests of the threaded code and the
# bus tests (which also build, instrumented, the programs they start).
TSAN_TESTS="common_bus_test common_service_test slog_test cfgclient_test dbus_internal_handle_test
  datastore_test wsserver_test devicehub_unit_test devicehub_bus_test fnhost_core_test fnhost_test fnctl_test
  jobrelay_unit_test jobrelay_bus_test"

# The test tree: clang with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors
# (clang also checks the lock annotations), the tests, and the libFuzzer targets, whose coverage
# instrumentation the tests carry along unused. One tree serves the tests and the fuzzing, so
# no source is compiled twice for them.
# The test trees keep line tables only: a sanitizer's report and a backtrace need no more, and
# full debug information only adds to compile and link time and to the trees' size.
configure_test_tree() {
  CC=clang CXX=clang++ configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON \
    -DCORVEX_FUZZ=ON -DCORVEX_TESTS=ON -DCORVEX_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
}

cmd_test() {
  install_deps
  local t0=$SECONDS
  configure_test_tree
  cmake --build build-asan -j"$JOBS"
  local t1=$SECONDS
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  # Each fuzz target runs briefly on every test run (`./gateway.sh fuzz` runs longer).
  local fuzz_status=0 tsan_status=0
  fuzz_targets "${CORVEX_FUZZ_SECONDS:-8}" || fuzz_status=1
  local t2=$SECONDS
  # The ThreadSanitizer tree holds only the tests named above and what they need; gcc builds
  # it, so that gcc's warnings are checked too.
  configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVEX_TSAN=ON -DCORVEX_TESTS=ON -DCORVEX_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  # shellcheck disable=SC2086
  cmake --build build-tsan -j"$JOBS" --target $TSAN_TESTS
  local t3=$SECONDS
  echo "ThreadSanitizer run of the unit and bus tests"
  # Every test case carries its binary's name as a label.
  # shellcheck disable=SC2086
  ctest --test-dir build-tsan -j"$JOBS" --output-on-failure --timeout 300 \
    -L "^($(echo $TSAN_TESTS | tr ' ' '|'))\$" || tsan_status=1
  local t4=$SECONDS
  # The full run goes last so that its summary closes the output.
  local status=0
  ctest --test-dir build-asan -j"$JOBS" --output-on-failure --timeout 300 || status=1
  local t5=$SECONDS
  echo "time: test tree build $((t1 - t0)) s, fuzzing $((t2 - t1)) s, TSan build $((t3 - t2)) s," \
    "TSan tests $((t4 - t3)) s, tests $((t5 - t4)) s, in all $((t5 - t0)) s"
  [ "$status" = 0 ] || return 1
  [ "$fuzz_status" = 0 ] || { echo "a fuzz target failed (see above)"; return 1; }
  [ "$tsan_status" = 0 ] || { echo "the ThreadSanitizer run failed (see above)"; return 1; }
}

cmd_bench() {
  install_deps
  mkdir -p build-bench
  configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DCORVEX_TESTS=OFF -DCORVEX_BENCH=ON
  "$ROOT/bench/run.sh" "$ROOT/build-bench"
}

# fuzz_targets <seconds-each>: runs each libFuzzer target of the test tree (built by clang
# there), after building it when `./gateway.sh fuzz` runs alone.
fuzz_targets() {
  local seconds="$1"
  [ -s build-asan/fuzz-targets.txt ] || { echo "no fuzz targets"; return 0; }
  local targets; targets="$(tr '\n' ' ' <build-asan/fuzz-targets.txt)"
  # shellcheck disable=SC2086
  cmake --build build-asan -j"$JOBS" --target $targets
  # One target per core at a time: each is single-threaded. The summaries follow in order.
  local t status=0
  for t in $targets; do mkdir -p "build-asan/corpus/$t"; rm -f "build-asan/$t.status"; done
  # shellcheck disable=SC2016
  printf '%s\n' $targets | xargs -P "$JOBS" -I{} sh -c \
    'build-asan/fuzz/$1 -max_total_time="$2" -print_final_stats=0 build-asan/corpus/$1 \
       >build-asan/$1.log 2>&1; echo $? >build-asan/$1.status' _ {} "$seconds"
  for t in $targets; do
    echo "fuzzing $t for ${seconds}s"
    if [ "$(cat "build-asan/$t.status" 2>/dev/null)" != 0 ]; then
      tail -40 "build-asan/$t.log"; status=1
    else
      grep -E '^Done|#[0-9]+.*DONE' "build-asan/$t.log" | tail -1
    fi
  done
  return $status
}

cmd_fuzz() {
  install_deps
  configure_test_tree
  fuzz_targets "${1:-60}"
}

# The Debian packages from a Release tree configured for a system install (/usr, /etc).
cmd_package() {
  install_deps
  mkdir -p build-package
  configure_and_build build-package -DCMAKE_BUILD_TYPE=Release -DCORVEX_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr
  (cd build-package && cpack -G DEB -B "$ROOT/build-package/packages") >build-package/cpack.log 2>&1 ||
    { cat build-package/cpack.log; exit 1; }
  ls -1 "$ROOT"/build-package/packages/*.deb
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  demo) CORVEX_BIN_DIR="$(bin_dir)" "$ROOT/scripts/demo.sh" ;;
  soak) shift; cmd_soak "$@" ;;
  test) cmd_test ;;
  bench) cmd_bench ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  package) cmd_package ;;
  install) install_deps ;;
  *) sed -n '2,/^set -euo/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
