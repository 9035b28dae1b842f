#!/usr/bin/env bash
# gwagent-provision: gives a gateway started by `./gateway.sh run` its own identity, once: the
# gateway's product key and device name (from <program dir>/config/gateway_config.ini), a device
# secret and its IP in the configuration service, and the gateway's device name in the device
# manager's name pool so that its "connect" is authorized. Entries that exist are left alone.
set -u
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
INI="$BIN/../config/gateway_config.ini"
ini_value() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$INI" | head -1; }
PK="$(ini_value product_key)"
DN="$(ini_value device_name)"
IP="$(ini_value ip)"

"$BIN/gwbus" wait-name iot.dmp.configmanager 15000 >/dev/null || exit 1
ensure() {
  "$BIN/cfgctl" get "$1" >/dev/null 2>&1 || "$BIN/cfgctl" set "$1" "$2" >/dev/null
}
ensure gw_system_productkey "$PK"
ensure gw_system_devicename "$DN"
ensure gateway_ip "${IP:-127.0.0.1}"
ensure gw_system_devicesecret "$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
# The identity the gateway has now (an earlier set-up step may have stored another one than the
# file's): the device manager must find its device name in that product's pool.
PK="$("$BIN/cfgctl" get gw_system_productkey)" || exit 1
DN="$("$BIN/cfgctl" get gw_system_devicename)" || exit 1

"$BIN/gwbus" wait-name iot.dmp.datastore 15000 >/dev/null || exit 1
DS=(iot.dmp.datastore /iot/dmp/datastore iot.dmp.datastore)
POOL="__VODA_UnusedDeviceNamePool_$PK"
code="$("$BIN/gwbus" call "${DS[@]}" get_data "s:$POOL" 2>/dev/null | head -1)"
if [ "$code" != "0" ]; then
  "$BIN/gwbus" call "${DS[@]}" set_data "s:$POOL" "ay:[\"$DN\"]" >/dev/null
fi
echo "gateway $PK/$DN provisioned"
