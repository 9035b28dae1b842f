#!/usr/bin/env bash
# Installs the tree into a scratch root and checks every installed systemd unit with
# `systemd-analyze verify --root`: unknown sections and keys, values it cannot parse, programs
# that are not there. The units' default dependencies (sysinit.target, ...) and the outside
# programs the units start are taken from this machine into the root.
#   units_test.sh <build dir>
set -euo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

DESTDIR="$root" cmake --install "$build" >"$root/install.log" 2>&1 || {
  cat "$root/install.log"; exit 1; }
mapfile -t units < <(find "$root" -path '*/lib/systemd/system/*' \
  \( -name 'corvex*.service' -o -name 'corvex*.target' \) | sort)
[ "${#units[@]}" -gt 2 ] || { echo "no units installed"; exit 1; }
grep -h '^Exec[A-Za-z]*=' "${units[@]}" | sed 's/^[^=]*=[-@!+:]*//; s/ .*//' | sort -u | while read -r program; do
  [ -e "$root$program" ] && continue
  # Not installed by the tree: a program of the system (dbus-daemon, kill).
  [ -x "$program" ] || { echo "a unit starts $program, which is neither installed nor here"; exit 1; }
  mkdir -p "$root$(dirname "$program")"
  cp "$(readlink -f "$program")" "$root$program"
done
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"

echo "verifying ${#units[@]} units: ${units[*]##*/}"
out="$(systemd-analyze verify --root="$root" "${units[@]}" 2>&1)" && status=0 || status=$?
# A clean unit gives no output at all; a key it ignores is only a warning, still a fault.
if [ "$status" != 0 ] || [ -n "$out" ]; then
  echo "$out"; exit 1
fi
