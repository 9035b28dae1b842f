#!/bin/sh
# Starts the stand-in execution engine in the background and returns at once; the host passes
# "-d <address>:<task port> -l <address>:<log port>". stop-ea.sh stops the engine.
dir=$(dirname "$0")
run=${CORVEX_RUN_DIR:-/corvex/run}
mkdir -p "$run/fnhost" || exit 1
python3 "$dir/exec-engine/exec_engine.py" "$@" &
echo $! >"$run/fnhost/exec-engine.pid"
