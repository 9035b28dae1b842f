#!/usr/bin/env bash
# One minute of `./gateway.sh soak` on a private bus, run folder and free loopback ports: every
# kind of write is acknowledged at least once, several writers at a time, programs are killed
# and come back within their pause, every queued job finishes, nothing acknowledged is lost
# (soak exits non-zero otherwise) and nothing is left running.
# Usage: gateway_soak_test.sh <source dir> <bin dir>
set -euo pipefail
ROOT="$1"
export CORVEX_BIN_DIR="$2"
tmp="$(mktemp -d /tmp/gateway-soak-test.XXXXXX)"
export CORVEX_RUN_DIR="$tmp/run" CORVEX_BUS_ADDRESS="unix:path=$tmp/bus/socket"
cleanup() {
  "$ROOT/gateway.sh" stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
for v in MODBUS CLOUD_API SIMULATOR FNHOST REGSCOPE_LOG MQTT; do
  export "CORVEX_PORT_$v=$(free_port)"
done
fail() { echo "FAILED: $*" >&2; cat "$tmp/soak.txt" >&2; exit 1; }

"$ROOT/gateway.sh" soak 1 >"$tmp/soak.txt" 2>&1 || fail "soak failed"
cat "$tmp/soak.txt"
grep -Eq '^program +kB start +kB end +fd start +fd end +restarts$' "$tmp/soak.txt" ||
  fail "no memory and descriptor table"
grep -Eq '^kills: [1-9]' "$tmp/soak.txt" || fail "nothing was killed"
grep -Eq '^acknowledged: [1-9][0-9]* configuration entries, [1-9][0-9]* data manager keys, [1-9][0-9]* device assignments \([0-9]+ connects\), [1-9][0-9]* functions, [1-9][0-9]* jobs' \
  "$tmp/soak.txt" || fail "a kind of write was never acknowledged"
grep -qx 'lost: 0' "$tmp/soak.txt" || fail "state was lost"
grep -Eq '^writers at once: [2-9]; down past their pause: 0$' "$tmp/soak.txt" ||
  fail "no parallel writers, or a program stayed down"
grep -qx 'jobs without a final status: 0' "$tmp/soak.txt" || fail "a job never finished"
[ -z "$(ls -A "$CORVEX_RUN_DIR/pids")" ] || fail "soak left programs recorded"
# Nothing of it runs on: not the programs, nor what a killed program had started (the function
# host's runtimes), all of which inherited the run folder's setting.
left="$(env -u CORVEX_RUN_DIR grep -lsz "^CORVEX_RUN_DIR=$CORVEX_RUN_DIR\$" /proc/[0-9]*/environ || true)"
[ -z "$left" ] || fail "still running after soak: $(for e in $left; do tr '\0' ' ' <"${e%environ}cmdline"; echo; done)"
echo "1 passed, 0 failed"
