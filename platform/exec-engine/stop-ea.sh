#!/bin/sh
# Stops the engine that start-ea.sh started (and only that process).
run=${CORVEX_RUN_DIR:-/corvex/run}
pidfile="$run/fnhost/exec-engine.pid"
[ -f "$pidfile" ] || exit 0
pid=$(cat "$pidfile")
rm -f "$pidfile"
case "$pid" in '' | *[!0-9]*) exit 0 ;; esac
if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q exec_engine.py; then
  kill -TERM "$pid"
fi
exit 0
