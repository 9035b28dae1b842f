#!/usr/bin/env bash
# gwagent-provision: gives a gateway started by `./gateway.sh run` its own identity, once: the
# gateway's product key and device name (from <program dir>/config/gateway_config.ini), a device
# secret and its IP in the configuration service, and the gateway's device name in the device
# manager's name pool so that its "connect" is authorized. Entries that exist are left alone.
#
# usage: gwagent-provision [--secret-file FILE]
#   --secret-file FILE  the device secret to store when the gateway has none: the first line of
#                       FILE, or of standard input for "-". Without it a random secret is made.
# The secret never appears on a command line (which every user of the machine can read): it
# goes to cfgctl on its standard input. Exit status: 0 done, 1 a failure, 2 bad usage.
set -u
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
INI="$BIN/../config/gateway_config.ini"

usage() { echo "usage: gwagent-provision [--secret-file FILE|-]" >&2; exit 2; }
SECRET_FILE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --secret-file) [ $# -ge 2 ] || usage; SECRET_FILE="$2"; shift 2 ;;
    -h|--help) echo "usage: gwagent-provision [--secret-file FILE|-]"; exit 0 ;;
    *) usage ;;
  esac
done
SECRET=""
if [ -n "$SECRET_FILE" ]; then
  if [ "$SECRET_FILE" = "-" ]; then
    IFS= read -r SECRET || true
  elif [ -r "$SECRET_FILE" ]; then
    IFS= read -r SECRET <"$SECRET_FILE" || true
  else
    echo "gwagent-provision: cannot read $SECRET_FILE" >&2
    exit 1
  fi
  SECRET="${SECRET%$'\r'}"
  [ -n "$SECRET" ] || { echo "gwagent-provision: no secret in $SECRET_FILE" >&2; exit 1; }
fi

ini_value() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$INI" | head -1; }
PK="$(ini_value product_key)"
DN="$(ini_value device_name)"
IP="$(ini_value ip)"

"$BIN/gwbus" wait-name iot.dmp.configmanager 15000 >/dev/null || exit 1
has() { "$BIN/cfgctl" get "$1" >/dev/null 2>&1; }
ensure() {
  has "$1" || "$BIN/cfgctl" set "$1" "$2" >/dev/null
}
ensure gw_system_productkey "$PK"
ensure gw_system_devicename "$DN"
ensure gateway_ip "${IP:-127.0.0.1}"
if ! has gw_system_devicesecret; then
  # printf is a shell builtin: the secret reaches cfgctl through a pipe only.
  if [ -n "$SECRET" ]; then
    printf '%s' "$SECRET" | "$BIN/cfgctl" set --stdin gw_system_devicesecret >/dev/null
  else
    od -An -tx1 -N16 /dev/urandom | tr -d ' \n' |
      "$BIN/cfgctl" set --stdin gw_system_devicesecret >/dev/null
  fi || exit 1
fi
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
