#!/usr/bin/env bash
# `./gateway.sh run` as an operator meets it: it refuses a bus socket folder that other users
# can write to, keeps its run data owner-only and its logs single, and brings every program
# back after the bus daemon is killed; `status` shows the restarts and `stop` ends it all.
# Usage: gateway_run_test.sh <source dir> <bin dir>
set -euo pipefail
ROOT="$1"
export CORVEX_BIN_DIR="$2"
tmp="$(mktemp -d /tmp/gateway-run-test.XXXXXX)"
export CORVEX_RUN_DIR="$tmp/run" CORVEX_BUS_ADDRESS="unix:path=$tmp/bus/socket"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    "$ROOT/gateway.sh" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; cat "$tmp/run.txt" 2>/dev/null >&2 || true; exit 1; }

# The names the built programs take, in start order.
names=()
while read -r program name _; do
  case "$program" in ''|'#'*) continue ;; esac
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
for d in "$CORVEX_RUN_DIR" "$CORVEX_RUN_DIR/log"; do
  [ "$(stat -c %a "$d")" = 700 ] || fail "$d is not 0700"
done
for f in "$CORVEX_RUN_DIR"/log/*; do
  [ $(( 8#$(stat -c %a "$f") & 8#077 )) = 0 ] || fail "$f can be read by others"
done
if grep -l "\[INFO\]\|\[NOTICE\]" "$CORVEX_RUN_DIR"/log/*.out; then fail "log lines copied to .out"; fi

# The bus daemon dies: it comes back first, then every program with it.
kill -KILL "$(cat "$CORVEX_RUN_DIR/pids/00-dbus-daemon")"
wait_all_names back
"$ROOT/gateway.sh" status >"$tmp/status.txt" || fail "status failed"
grep -Eq '^dbus-daemon +[0-9]+ +running +[1-9]' "$tmp/status.txt" ||
  fail "status shows no restart of the bus daemon: $(cat "$tmp/status.txt")"

"$ROOT/gateway.sh" stop >/dev/null
wait "$run_pid" || true
for f in "$CORVEX_RUN_DIR"/pids/*; do
  [ -e "$f" ] && fail "still recorded after stop: $f"
done
echo "1 passed, 0 failed"
