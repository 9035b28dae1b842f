#!/usr/bin/env bash
# The gateway's one entry point: run, stop, test, bench, fuzz.
#   ./gateway.sh run     install what is missing, build, start the whole gateway on a private bus
#                        (--example-driver: also the example C driver of examples/driver-c)
#   ./gateway.sh stop    stop a gateway started by `run` (Ctrl-C in `run` does the same)
#   ./gateway.sh test    install, build with ASan+UBSan and warnings as errors, run every test
#                        through ctest, then the unit and bus tests under ThreadSanitizer
#   ./gateway.sh bench   build optimised and run the benchmarks
#   ./gateway.sh fuzz [seconds]   run every fuzz target for the given time (default 60 s each)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"
JOBS="$(nproc 2>/dev/null || echo 2)"

export CORVEX_RUN_DIR="${CORVEX_RUN_DIR:-$ROOT/run}"
export CORVEX_BUS_ADDRESS="${CORVEX_BUS_ADDRESS:-unix:path=/tmp/var/run/mbusd/mbusd_socket}"

install_deps() { "$ROOT/scripts/install-deps.sh"; }

# Compiler launcher arguments: ccache when it is installed (rebuilds of unchanged sources, and
# the same sources in several trees, then cost little).
launcher_args() {
  if command -v ccache >/dev/null 2>&1; then
    echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}

# configure <dir> <cmake args...>
configure() {
  local dir="$1"; shift
  # shellcheck disable=SC2046
  cmake -S "$ROOT" -B "$dir" $(launcher_args) "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
}

# configure_and_build <dir> <cmake args...>
configure_and_build() {
  local dir="$1"; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j"$JOBS"
}

pid_dir() { echo "$CORVEX_RUN_DIR/pids"; }

stop_all() {
  local dir; dir="$(pid_dir)"
  [ -d "$dir" ] || return 0
  # Stop in the reverse order of starting: programs first, the bus daemon last.
  local f
  for f in $(ls -1r "$dir" 2>/dev/null); do
    local pid; pid="$(cat "$dir/$f" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      echo "stopped ${f#*-} ($pid)"
    fi
    rm -f "$dir/$f"
  done
}

start_bus() {
  case "$CORVEX_BUS_ADDRESS" in
    unix:path=*) ;;
    *) echo "run needs a unix:path= bus address, not $CORVEX_BUS_ADDRESS" >&2; exit 1 ;;
  esac
  local sock="${CORVEX_BUS_ADDRESS#unix:path=}"
  sock="${sock%%,*}"
  mkdir -p "$(dirname "$sock")"
  rm -f "$sock"
  sed "s|@LISTEN@|unix:path=$sock|" "$ROOT/platform/bus/gateway-bus.conf.in" >"$CORVEX_RUN_DIR/bus.conf"
  # The rule-engine runtime is started by the daemon when it is first asked for.
  mkdir -p "$CORVEX_RUN_DIR/services"
  printf '[D-BUS Service]\nName=iot.runtime.js\nExec=%s\n' "$ROOT/build/bin/rule-engine" \
    >"$CORVEX_RUN_DIR/services/iot.runtime.js.service"
  dbus-daemon --config-file="$CORVEX_RUN_DIR/bus.conf" --nofork --nopidfile \
    >>"$CORVEX_RUN_DIR/log/bus.out" 2>&1 &
  echo $! >"$(pid_dir)/00-dbus-daemon"
  "$ROOT/build/bin/gwbus" wait-name org.freedesktop.DBus 5000 >/dev/null
  echo "bus:        $CORVEX_BUS_ADDRESS (dbus-daemon $(cat "$(pid_dir)/00-dbus-daemon"))"
}

# Starts every program of scripts/services.list that has been built, in the listed order,
# each once its predecessor holds its bus name.
start_services() {
  local n=10 program name args
  while read -r program name args; do
    case "$program" in ''|'#'*) continue ;; esac
    [ -x "$ROOT/build/bin/$program" ] || continue
    if [ "$name" = "!" ]; then
      # shellcheck disable=SC2086
      "$ROOT/build/bin/$program" $args >>"$CORVEX_RUN_DIR/log/$program.out" 2>&1 ||
        { echo "$program $args failed; see $CORVEX_RUN_DIR/log/$program.out" >&2; stop_all; exit 1; }
      printf '%-11s %s done\n' "$program:" "$args"
      continue
    fi
    # shellcheck disable=SC2086
    "$ROOT/build/bin/$program" $args >>"$CORVEX_RUN_DIR/log/$program.out" 2>&1 &
    local pid=$!
    echo "$pid" >"$(pid_dir)/$n-$program"
    n=$((n + 1))
    if [ "$name" != "-" ]; then
      if ! "$ROOT/build/bin/gwbus" wait-name "$name" 15000 >/dev/null; then
        echo "$program did not take $name; see $CORVEX_RUN_DIR/log/$program.out" >&2
        stop_all; exit 1
      fi
    fi
    printf '%-11s %s (pid %s)\n' "$program:" "${name/#-/no bus name}" "$pid"
  done <"$ROOT/scripts/services.list"
}

cmd_run() {
  local example_driver=0
  [ "${1:-}" = "--example-driver" ] && example_driver=1
  install_deps
  mkdir -p build
  configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=OFF
  mkdir -p "$CORVEX_RUN_DIR/log" "$(pid_dir)"
  stop_all
  trap 'echo; stop_all; exit 0' INT TERM
  start_bus
  start_services
  [ "$example_driver" = 0 ] || "$ROOT/examples/driver-c/run-example.sh" "$ROOT/build" "$(pid_dir)"
  cat <<EOF

The gateway runs. Run data: $CORVEX_RUN_DIR, logs: $CORVEX_RUN_DIR/log
Talk to it with:
  export CORVEX_BUS_ADDRESS=$CORVEX_BUS_ADDRESS CORVEX_RUN_DIR=$CORVEX_RUN_DIR
  build/bin/gwbus call <name> <path> <interface> <member> [s:text|i:int|t:uint64]...
  build/bin/cfgctl set <key> <value> / get <key> / list <pattern>
Stop with Ctrl-C or ./gateway.sh stop.
EOF
  wait
}

# The test binaries that run under ThreadSanitizer: the unit tests of the threaded code and the
# bus tests (which also build, instrumented, the programs they start).
TSAN_TESTS="common_bus_test common_service_test slog_test cfgclient_test dbus_internal_handle_test
  datastore_test wsserver_test devicehub_unit_test devicehub_bus_test"

cmd_test() {
  install_deps
  mkdir -p build-asan build-tsan
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON -DCORVEX_TESTS=ON \
    -DCORVEX_WERROR=ON
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  # Each fuzz target runs briefly on every test run (`./gateway.sh fuzz` runs longer).
  local fuzz_status=0 tsan_status=0
  fuzz_targets 20 || fuzz_status=1
  # The ThreadSanitizer tree holds only the tests named above and what they need.
  configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVEX_TSAN=ON -DCORVEX_TESTS=ON -DCORVEX_WERROR=ON
  # shellcheck disable=SC2086
  cmake --build build-tsan -j"$JOBS" --target $TSAN_TESTS
  echo "ThreadSanitizer run of the unit and bus tests"
  # Every test case carries its binary's name as a label.
  # shellcheck disable=SC2086
  ctest --test-dir build-tsan -j"$JOBS" --output-on-failure --timeout 300 \
    -L "^($(echo $TSAN_TESTS | tr ' ' '|'))\$" || tsan_status=1
  # The full run goes last so that its summary closes the output.
  ctest --test-dir build-asan -j"$JOBS" --output-on-failure --timeout 300
  [ "$fuzz_status" = 0 ] || { echo "a fuzz target failed (see above)"; return 1; }
  [ "$tsan_status" = 0 ] || { echo "the ThreadSanitizer run failed (see above)"; return 1; }
}

cmd_bench() {
  install_deps
  mkdir -p build-bench
  configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DCORVEX_TESTS=OFF -DCORVEX_BENCH=ON
  "$ROOT/bench/run.sh" "$ROOT/build-bench"
}

# fuzz_targets <seconds-each>: builds the libFuzzer targets with clang and runs each one.
fuzz_targets() {
  local seconds="$1"
  mkdir -p build-fuzz
  # shellcheck disable=SC2046
  CC=clang CXX=clang++ cmake -S "$ROOT" -B build-fuzz $(launcher_args) -DCMAKE_BUILD_TYPE=Debug \
    -DCORVEX_TESTS=OFF -DCORVEX_FUZZ=ON -DCORVEX_WERROR=ON >build-fuzz.configure.log 2>&1 ||
    { cat build-fuzz.configure.log; return 1; }
  rm -f build-fuzz/fuzz-targets.txt
  cmake -S "$ROOT" -B build-fuzz >/dev/null
  [ -s build-fuzz/fuzz-targets.txt ] || { echo "no fuzz targets"; return 0; }
  local targets; targets="$(tr '\n' ' ' <build-fuzz/fuzz-targets.txt)"
  # shellcheck disable=SC2086
  cmake --build build-fuzz -j"$JOBS" --target $targets
  local t status=0
  for t in $targets; do
    mkdir -p "build-fuzz/corpus/$t"
    echo "fuzzing $t for ${seconds}s"
    if ! "build-fuzz/fuzz/$t" -max_total_time="$seconds" -print_final_stats=0 "build-fuzz/corpus/$t" \
        >"build-fuzz/$t.log" 2>&1; then
      tail -40 "build-fuzz/$t.log"; status=1
    else
      grep -E '^Done|#[0-9]+.*DONE' "build-fuzz/$t.log" | tail -1
    fi
  done
  return $status
}

cmd_fuzz() {
  install_deps
  fuzz_targets "${1:-60}"
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  stop) stop_all ;;
  test) cmd_test ;;
  bench) cmd_bench ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  install) install_deps ;;
  *) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
