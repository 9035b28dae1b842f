#!/usr/bin/env bash
# `./gateway.sh run` as an operator meets it: it refuses a bus socket folder that other users
# can write to, keeps its run data owner-only and its logs single, and brings every program
# back after the bus daemon is killed; `status` shows one line per program (bus name, pid,
# memory, last watchdog feed, restarts), no program's end is missed however many end at once,
# each one comes back after its own pause, and `stop` ends every process it started. The gateway
# listens on free loopback ports, so that it can run beside another one.
# Usage: gateway_run_test.sh <source dir> <bin dir>
set -euo pipefail
ROOT="$1"
export CORVEX_BIN_DIR="$2"
tmp="$(mktemp -d /tmp/gateway-run-test.XXXXXX)"
export CORVEX_RUN_DIR="$tmp/run" CORVEX_BUS_ADDRESS="unix:path=$tmp/bus/socket"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
for v in MODBUS CLOUD_API SIMULATOR FNHOST REGSCOPE_LOG MQTT; do
  export "CORVEX_PORT_$v=$(free_port)"
done
run_pid=""
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    "$ROOT/gateway.sh" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; cat "$tmp/run.txt" 2>/dev/null >&2 || true; exit 1; }

# The names the built programs take, in start order, and the programs that keep running.
names=()
programs=()
while read -r program name _; do
  case "$program" in ''|'#'*) continue ;; esac
  [ -x "$CORVEX_BIN_DIR/$program" ] && [ "$name" != "!" ] && programs+=("$program")
  [ -x "$CORVEX_BIN_DIR/$program" ] && [ "$name" != "-" ] && [ "$name" != "!" ] && names+=("$name")
done <"$ROOT/scripts/services.list"
[ ${#names[@]} -gt 0 ] || fail "no program is built in $CORVEX_BIN_DIR"

wait_all_names() {
  local n
  for n in "${names[@]}"; do
    "$CORVEX_BIN_DIR/gwbus" wait-name "$n" 120000 >/dev/null || fail "$n did not come $1"
  done
}

# A socket folder another user could write to (and so replace the socket in) is refused.
mkdir -p "$tmp/bus"
chmod 0777 "$tmp/bus"
if "$ROOT/gateway.sh" run >"$tmp/refused.txt" 2>&1; then fail "run used a folder others can write"; fi
grep -q "can be written by other users" "$tmp/refused.txt" || fail "no reason given: $(cat "$tmp/refused.txt")"
rm -rf "$tmp/bus" "$CORVEX_RUN_DIR"

"$ROOT/gateway.sh" run >"$tmp/run.txt" 2>&1 &
run_pid=$!
wait_all_names up
[ "$(stat -c %a "$tmp/bus")" = 700 ] || fail "socket folder is not 0700"
# The run folder can be passed through (functions reach their own folders in it), no more.
[ "$(stat -c %a "$CORVEX_RUN_DIR")" = 711 ] || fail "$CORVEX_RUN_DIR is not 0711"
[ "$(stat -c %a "$CORVEX_RUN_DIR/log")" = 700 ] || fail "$CORVEX_RUN_DIR/log is not 0700"
for f in "$CORVEX_RUN_DIR"/log/*; do
  [ $(( 8#$(stat -c %a "$f") & 8#077 )) = 0 ] || fail "$f can be read by others"
done
if grep -l "\[INFO\]\|\[NOTICE\]" "$CORVEX_RUN_DIR"/log/*.out; then fail "log lines copied to .out"; fi

# The one table run prints, and status prints the same: a line per program with its bus name,
# a live pid, its resident memory, its last watchdog feed and its restarts.
# run prints its table just after the last name is taken.
for _ in $(seq 1 300); do
  grep -Eq '^program +bus name +pid +memory +fed +restarts$' "$tmp/run.txt" && break
  sleep 0.2
done
grep -Eq '^program +bus name +pid +memory +fed +restarts$' "$tmp/run.txt" || fail "run printed no table"
"$ROOT/gateway.sh" status >"$tmp/status.txt" || fail "status failed"
for p in dbus-daemon "${programs[@]}"; do
  line="$(grep -E "^$p " "$tmp/status.txt")" || fail "status has no line for $p: $(cat "$tmp/status.txt")"
  read -r _ name pid mem _ <<<"$line"
  kill -0 "$pid" 2>/dev/null || fail "status shows $p with pid $pid, which does not run"
  [[ $mem =~ ^[0-9]+\.[0-9]MB$ ]] || fail "no memory for $p: $line"
  grep -qx "$pid" "$CORVEX_RUN_DIR"/pids/[0-9]*-"$p" || fail "$p: pid $pid is not the recorded one"
done
# Every loopback port is the one its setting names.
for v in MODBUS CLOUD_API SIMULATOR FNHOST MQTT; do
  port="$(printenv "CORVEX_PORT_$v")"
  python3 -c 'import socket, sys; socket.create_connection(("localhost", int(sys.argv[1])), 5)' \
    "$port" || fail "nothing listens on CORVEX_PORT_$v ($port)"
done
# The device manager feeds the watchdog every 5 s; an idle gateway shows it as fed recently.
grep -Eq '^devicehub +iot\.dmp\.voda +[0-9]+ +[0-9.]+MB +[0-9]+s ago +0$' "$tmp/status.txt" ||
  fail "no watchdog feed of the device manager: $(cat "$tmp/status.txt")"

pid_of() { cat "$CORVEX_RUN_DIR"/pids/[0-9]*-"$1"; }
# Programs that end together, and more while run is busy starting them again, all come back:
# no end is missed.
[ ${#programs[@]} -ge 8 ] || fail "too few programs built: ${programs[*]}"
first=("${programs[@]:0:4}") more=("${programs[@]: -2}")
declare -A old=()
for p in "${first[@]}" "${more[@]}"; do old[$p]="$(pid_of "$p")"; done
for p in "${first[@]}"; do kill -KILL "${old[$p]}"; done
until [ -e "$CORVEX_RUN_DIR/restarts/${first[0]}" ]; do sleep 0.1; done
for p in "${more[@]}"; do kill -KILL "${old[$p]}"; done
wait_all_names back
for p in "${first[@]}" "${more[@]}"; do
  pid="$(pid_of "$p")"
  [ "$pid" != "${old[$p]}" ] && kill -0 "$pid" 2>/dev/null || fail "$p did not come back"
done

# Each program waits its own pause: one that failed twice in a row waits 4 s, the others 1 s,
# also when the bus daemon dies and takes them all down.
twice="${programs[4]}" once="${programs[5]}"
for _ in 1 2; do
  pid="$(pid_of "$twice")"
  kill -KILL "$pid"
  until p="$(pid_of "$twice")" && [ -n "$p" ] && [ "$p" != "$pid" ]; do sleep 0.1; done
  wait_all_names back
done
mark="$(wc -l <"$tmp/run.txt")"
# The bus daemon dies: it comes back first, then every program with it.
kill -KILL "$(cat "$CORVEX_RUN_DIR/pids/00-dbus-daemon")"
wait_all_names back
tail -n +"$((mark + 1))" "$tmp/run.txt" >"$tmp/bus-restart.txt"
grep -Eq "^$twice (exited|stopped).*starting again in 4s$" "$tmp/bus-restart.txt" ||
  fail "$twice did not wait its own pause: $(cat "$tmp/bus-restart.txt")"
grep -Eq "^$once (exited|stopped).*starting again in 1s$" "$tmp/bus-restart.txt" ||
  fail "$once did not wait its own pause: $(cat "$tmp/bus-restart.txt")"
"$ROOT/gateway.sh" status >"$tmp/status.txt" || fail "status failed"
grep -Eq '^dbus-daemon +org\.freedesktop\.DBus +[0-9]+ +[0-9.]+MB +- +[1-9]' "$tmp/status.txt" ||
  fail "status shows no restart of the bus daemon: $(cat "$tmp/status.txt")"

# stop ends every process of this gateway: the recorded ones and what they started (function
# runtimes, the broker, programs the bus daemon started on demand), all of which inherited the
# run folder's setting.
recorded="$(cat "$CORVEX_RUN_DIR"/pids/*)"
"$ROOT/gateway.sh" stop >/dev/null
wait "$run_pid" || true
for f in "$CORVEX_RUN_DIR"/pids/*; do
  [ -e "$f" ] && fail "still recorded after stop: $f"
done
for pid in $recorded; do
  kill -0 "$pid" 2>/dev/null && fail "pid $pid still runs after stop"
done
left="$(env -u CORVEX_RUN_DIR grep -lsz "^CORVEX_RUN_DIR=$CORVEX_RUN_DIR\$" /proc/[0-9]*/environ || true)"
[ -z "$left" ] || fail "still running after stop: $(for e in $left; do tr '\0' ' ' <"${e%environ}cmdline"; echo; done)"
echo "1 passed, 0 failed"
