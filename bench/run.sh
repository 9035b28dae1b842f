#!/usr/bin/env bash
# Runs every benchmark program of a build (its bench/ folder) and prints one table.
# Figures are machine-dependent; each benchmark measures its own baseline in the same run and
# prints the ratio to it, which is the figure to compare across machines.
set -uo pipefail
build="${1:?usage: bench/run.sh <build dir>}"
printf '%-52s | %14s | %-10s | %s\n' "benchmark" "value" "unit" "ratio to baseline"
printf '%s\n' "-----------------------------------------------------+----------------+------------+------------------"
status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  if ! "$b"; then
    echo "$(basename "$b") failed" >&2
    status=1
  fi
done
exit $status
