#!/usr/bin/env bash
# `./gateway.sh demo` as a newcomer meets it, on a gateway of its own (private bus, run folder
# and loopback ports): the tour passes on a fresh `run --example-driver`, passes again on the
# same gateway, says a command for every step, and names the step that fails; `stop` then
# leaves nothing running. The function host's cron timer runs every second here.
# Usage: gateway_demo_test.sh <source dir> <bin dir> <C compiler> [flags the build used]...
set -euo pipefail
ROOT="$1"
export CORVEX_BIN_DIR="$2"
# The example driver is built from the installed SDK, with the build's compiler and, for a
# sanitized SDK, its flags.
export CC="$3"
shift 3
export LDFLAGS="${*:-}"
tmp="$(mktemp -d /tmp/gateway-demo-test.XXXXXX)"
export CORVEX_RUN_DIR="$tmp/run" CORVEX_BUS_ADDRESS="unix:path=$tmp/bus/socket"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Every loopback port of the gateway is a setting: none of them collides with another gateway.
for v in MODBUS CLOUD_API SIMULATOR FNHOST REGSCOPE_LOG MQTT; do
  export "CORVEX_PORT_$v=$(free_port)"
done
export FNHOST_CRON_TICK_S=1
run_pid=""
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    "$ROOT/gateway.sh" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$tmp"/*.txt; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

# Without a gateway the tour says how to start one.
if "$ROOT/gateway.sh" demo >"$tmp/none.txt" 2>&1; then fail "demo passed without a gateway"; fi
grep -q "start one with ./gateway.sh run --example-driver" "$tmp/none.txt" || fail "no hint given"

"$ROOT/gateway.sh" run --example-driver >"$tmp/run.txt" 2>&1 &
run_pid=$!
"$CORVEX_BIN_DIR/gwbus" wait-name iot.driver.sensor_demo 180000 >/dev/null ||
  fail "the example driver did not come up"

# Twice: a second tour on the same gateway meets what the first one left (the deployed
# function, the device names, the register property) and passes as well.
for round in first second; do
  "$ROOT/gateway.sh" demo >"$tmp/demo-$round.txt" 2>&1 || fail "the $round tour failed"
  [ "$(grep -c '^== Step' "$tmp/demo-$round.txt")" = 7 ] || fail "the $round tour has not 7 steps"
  [ "$(grep -c '^  By hand' "$tmp/demo-$round.txt")" = 7 ] ||
    fail "a step of the $round tour gives no command to run by hand"
  # What the function published, once per trigger.
  for trigger in device cron; do
    grep -q "the function published: .*\"trigger\": \"$trigger\"" "$tmp/demo-$round.txt" ||
      fail "the $round tour shows no $trigger invocation"
  done
done

# The tour's device configuration replaces the device manager's provisioned set: the sensors
# keep their cloud names, and the new names wait in their pool.
G=("$CORVEX_BIN_DIR/gwbus" call iot.dmp.datastore /iot/dmp/datastore iot.dmp.datastore get_data)
assigned="$("${G[@]}" s:__VODA_registered_dict)"
for n in 1 2 3; do
  grep -q "\"SensorDemo1_sensor-$n\":\"SensorDemo1_sensor000$n\"" <<<"$assigned" ||
    fail "sensor-$n lost its cloud name: $assigned"
done
grep -q '"lamp0001","lamp0002"' <<<"$("${G[@]}" s:__VODA_UnusedDeviceNamePool_TourLamp001)" ||
  fail "the new names are not in their pool"

# Every process of the gateway, the example driver and the function's runtime among them.
pids=()
for f in "$CORVEX_RUN_DIR"/pids/*; do pids+=("$(cat "$f")"); done
runtime="$(sed -n 's/.*runs tour-greeter: running pid \([0-9]*\).*/\1/p' "$tmp/demo-second.txt")"
[ -n "$runtime" ] || fail "the tour did not show the function's process"
pids+=("$runtime")

# A step that fails is named, and the tour ends there with a non-zero status.
kill -TERM "$(cat "$CORVEX_RUN_DIR"/pids/*-sensor_driver)"
if "$ROOT/gateway.sh" demo >"$tmp/demo-broken.txt" 2>&1; then fail "the tour passed without a driver"; fi
grep -q "demo: step 1 (the example driver brings devices online) failed: " "$tmp/demo-broken.txt" ||
  fail "the failed step is not named"
if grep -q "^== Step 2" "$tmp/demo-broken.txt"; then fail "the tour went on after a failed step"; fi

"$ROOT/gateway.sh" stop >/dev/null
wait "$run_pid" || true
run_pid=""
for pid in "${pids[@]}"; do
  if kill -0 "$pid" 2>/dev/null; then fail "still running after stop: $(tr '\0' ' ' <"/proc/$pid/cmdline")"; fi
done
for f in "$CORVEX_RUN_DIR"/pids/*; do
  [ -e "$f" ] && fail "still recorded after stop: $f"
done
echo "1 passed, 0 failed"
