#!/usr/bin/env bash
# Starts the example driver inside a gateway that `./gateway.sh run --example-driver` started:
# installs the SDK of <build> into <build>/sdk, builds the driver from that installation alone,
# gives the sensors' product a pool of device names (once), and starts the driver.
#   run-example.sh <build dir> <pid dir>
set -euo pipefail
build="$1"
pids="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$build/sdk"
out="$build/example-driver"

cmake --install "$build" --component sdk --prefix "$prefix" >/dev/null
mkdir -p "$out"
cp "$here/sensor_driver.c" "$here/Makefile" "$out/"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$out" >/dev/null

ds=(iot.dmp.datastore /iot/dmp/datastore iot.dmp.datastore)
pool="__VODA_UnusedDeviceNamePool_SensorDemo1"
code="$("$build/bin/gwbus" call "${ds[@]}" get_data "s:$pool" 2>/dev/null | head -1)"
if [ "$code" != "0" ]; then
  "$build/bin/gwbus" call "${ds[@]}" set_data "s:$pool" \
    'ay:["sensor0001","sensor0002","sensor0003"]' >/dev/null
fi

"$out/sensor_driver" >>"$CORVEX_RUN_DIR/log/sensor_driver.out" 2>&1 &
echo $! >"$pids/90-sensor_driver"
printf '%-11s %s (pid %s)\n' "sensor_driver:" "iot.driver.sensor_demo" "$!"
