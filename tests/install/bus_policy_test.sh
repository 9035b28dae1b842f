#!/usr/bin/env bash
# The installed bus policy refuses a service's name to every user but the service's own. The
# policy as installed (<build>/packaging/etc) runs in a private dbus-daemon, with the user
# running the test in place of the device manager's user and of the drivers' group; that user
# then asks for names, and the daemon grants or refuses each as the table says. Needs no
# privileges; run as root, it also checks that a user outside the gateway cannot connect.
#   bus_policy_test.sh <build dir>
set -euo pipefail
build="$1"
gwbus="$build/bin/gwbus"
tmp="$(mktemp -d)"
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

me="$(id -un)" group="$(id -gn)"
mkdir -p "$tmp/bus.d"
cp "$build/packaging/etc/bus.d/"*.conf "$tmp/bus.d/"
# The daemon runs as the test user: it cannot switch to the bus user, and only users the
# policy admits may connect (the test user is not in group "corvex").
sed -e "s|<listen>.*</listen>|<listen>unix:path=$tmp/socket</listen>|" \
    -e "/<user>/d" -e "/<syslog\/>/d" \
    -e "s|<allow group=\"corvex\"/>|<allow user=\"$me\"/>|" \
    -e "s|user=\"corvex-devicehub\"|user=\"$me\"|" \
    -e "s|group=\"corvex-driver\"|group=\"$group\"|" \
    "$build/packaging/etc/bus.conf" >"$tmp/bus.conf"
grep -q "user=\"$me\"" "$tmp/bus.conf" || { echo "no policy for the device manager's user"; exit 1; }

# Returns when the bus is ready: the address is written once the daemon listens.
dbus-daemon --config-file="$tmp/bus.conf" --fork --print-address=3 --print-pid=4 \
  3>"$tmp/address" 4>"$tmp/pid" 2>"$tmp/daemon.log" || { cat "$tmp/daemon.log"; exit 1; }
pid="$(cat "$tmp/pid")"
export CORVEX_BUS_ADDRESS
CORVEX_BUS_ADDRESS="$(cat "$tmp/address")"

request_name() {
  "$gwbus" call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus RequestName \
    "s:$1" u:4 2>&1
}

failures=0
# name                              | granted? | why
while read -r name expect why; do
  [ -n "$name" ] || continue
  out="$(request_name "$name")" && got=granted || got=refused
  if [ "$got" = granted ] && [ "$out" != 1 ]; then got="answered $out"; fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL $name: $got, expected $expect ($why)"; echo "$out"; failures=$((failures + 1))
  elif [ "$got" = refused ] && ! grep -q AccessDenied <<<"$out"; then
    echo "FAIL $name: refused for another reason: $out"; failures=$((failures + 1))
  else
    echo "ok   $name $got"
  fi
done <<'CASES'
iot.dmp.voda                        granted  the device manager's own name
iot.dmp.datastore                   refused  the data manager's name
iot.gateway.fnhost                  refused  the function host's name
iot.job.manager                     refused  the task dispatcher's name
iot.gateway.watchdog                refused  a stand-in's name
iot.driver.exampledriver            granted  a driver's name, for the drivers' group
iot.device.ida1B2c3D4e5F_lamp1      granted  an online device's name, for the drivers' group
iot.driver.gwagent                  refused  the gateway monitor's name, kept from other drivers
iot.driver.modbus.debugger.proxy    refused  the Modbus debugger proxy's name
iot.dmp.elsewhere                   refused  a name no policy grants
CASES

if [ "$(id -u)" = 0 ]; then
  # A user outside the gateway's group is not let onto the bus at all: nobody, and the first
  # user the function host runs a function as.
  for uid in 65534 61000; do
    if out="$(setpriv --reuid=$uid --regid=$uid --clear-groups "$gwbus" call org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus GetId 2>&1)"; then
      echo "FAIL user $uid outside the gateway connected: $out"; failures=$((failures + 1))
    else
      echo "ok   user $uid cannot connect"
    fi
  done
fi
[ "$failures" = 0 ]
