#!/usr/bin/env bash
# The guided tour of a running gateway (`./gateway.sh demo`): one function per step, each saying
# what happens and the command that does it again by hand. It needs a gateway started with
# `./gateway.sh run --example-driver` and reads the same settings (CORVEX_BUS_ADDRESS,
# CORVEX_RUN_DIR, CORVEX_BIN_DIR). It changes the gateway only the way its cloud or a console
# would: a job that deploys a function and provisions device names, a Modbus register property,
# a diagnosis login. Exit status 0 when every step passed, 1 (naming the step) when one failed.
#
# It waits on events where there are some (a bus name appearing, a reply) and otherwise repeats
# a query with a short pause, for a bounded time: nothing announces a report reaching the cloud,
# a job's outcome or a function's invocation.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${CORVEX_BIN_DIR:-$ROOT/build/bin}"
export CORVEX_RUN_DIR="${CORVEX_RUN_DIR:-$ROOT/run}"
export CORVEX_BUS_ADDRESS="${CORVEX_BUS_ADDRESS:-unix:path=/tmp/var/run/mbusd/mbusd_socket}"

# The example driver's product and bus name (examples/driver-c/sensor_driver.c).
SENSOR_PK=SensorDemo1
DRIVER_BUS_NAME=iot.driver.sensor_demo
# The tour's function. Its id is letters and digits only: a triggering signal's member carries
# it between "FC" and the first "_", and a member is at least 32 characters long.
FN_ID=demoTourFunction0000000000000001
FN_NAME=tour-greeter
# The device names the tour's job provisions: a product of the cloud with two new devices.
NEW_PK=TourLamp001
NEW_NAMES=(lamp0001 lamp0002)
WORK="$CORVEX_RUN_DIR/demo"
FAILED=""

# ----- helpers -----

# The bin folder as the user types it: relative to the current folder when it lies inside.
if [[ "$BIN" == "$PWD"/* ]]; then SHOW_BIN="${BIN#"$PWD"/}"; else SHOW_BIN="$BIN"; fi

# by_hand <command...>: prints the command, quoted for a shell, as the user can run it again.
by_hand() {
  local out="" a
  for a in "$@"; do
    a="${a/#"$BIN"\//$SHOW_BIN/}"
    if [[ "$a" =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+=" $a"
    else
      out+=" '${a//\'/\'\\\'\'}'"
    fi
  done
  echo "    \$${out}"
}

say() { echo "  $*"; }
fail() { FAILED="$*"; return 1; }

# until_ok <seconds> <command...>: runs the command until it succeeds, pausing half a second
# between tries, for about <seconds> at most.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

gwbus() { "$BIN/gwbus" "$@"; }
bridge_control() { gwbus call iot.bridge.mqtt /iot/bridge/mqtt iot.bridge.mqtt.control "$@"; }
router_signals() { gwbus call iot.dmp.subscribe /iot/dmp/subscribe iot.dmp.subscribe getLastSignals "s:$1"; }

# json <python code>: runs the code with `v`, the JSON document read from standard input.
# Text that is not JSON (a service that did not answer) is a failure, without a trace.
json() { python3 -c "import json, sys
try:
    v = json.load(sys.stdin)
except ValueError:
    sys.exit(1)
$1"; }

# The time (ms) of the last message the signal router forwarded under <key>, 0 when none.
last_signal_time() {
  router_signals "$1" | json 's = v["params"]["signals"]; print(s[-1]["time"] if s else 0)'
}

# The pid `run` recorded for a program, or "" when it recorded none.
program_pid() {
  local f
  for f in "$CORVEX_RUN_DIR/pids/"*"-$1"; do
    [ -e "$f" ] && cat "$f"
    return 0
  done
}

# A setting of a running program (from its environment), or "" when it has none.
program_setting() {
  local pid
  pid="$(program_pid "$1")"
  [ -n "$pid" ] || return 0
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n "s/^$2=//p" | head -1
}

# The port of the simulated Modbus slave: from its command line, else its setting, else 1502.
modbus_port() {
  local pid port=""
  pid="$(program_pid modbus-slave)"
  if [ -n "$pid" ]; then
    port="$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n '/^--listen$/{n;s/.*://p}')"
  fi
  [ -n "$port" ] || port="$(program_setting modbus-slave CORVEX_PORT_MODBUS)"
  echo "${port:-${CORVEX_PORT_MODBUS:-1502}}"
}

# ----- step 1 -----

# Sets SENSORS to "localId deviceName" lines once every sensor of the example driver that is
# online locally is also online in the cloud.
sensors_online() {
  SENSORS="$(gwbus call iot.dmp.voda / iot.dmp.voda getLocalDeviceState | json "
d = [x for x in v['params']['devices'] if x['device'][0] == '$SENSOR_PK' and x['localOnline'] == 'True']
if not d or any(x['cloudOnline'] != 'True' for x in d): sys.exit(1)
for x in sorted(d, key=lambda x: x['localId']): print(x['localId'], x['deviceName'])")"
}

step_devices_online() {
  say "The example driver (examples/driver-c) joins the bus as $DRIVER_BUS_NAME and asks the"
  say "device manager to connect its sensors; the device manager gives each a cloud name from"
  say "its product's name pool and logs it in to the cloud through the cloud bridge."
  gwbus wait-name "$DRIVER_BUS_NAME" 10000 >/dev/null 2>&1 ||
    { fail "the example driver is not on the bus (started by ./gateway.sh run --example-driver; its output is in $CORVEX_RUN_DIR/log/sensor_driver.out)"; return; }
  until_ok 30 sensors_online || { fail "the sensors did not come online in the cloud within 30 s"; return; }
  local id name
  while read -r id name; do
    say "  $SENSOR_PK/$id -> cloud name ${SENSOR_PK}_$name: \"cloudOnline\":\"True\""
  done <<<"$SENSORS"
  say "By hand:"
  by_hand "$BIN/gwbus" call iot.dmp.voda / iot.dmp.voda getLocalDeviceState
}

# ----- step 2 -----

# Prints "count<TAB>topic<TAB>payload" of the property reports the simulated cloud received
# (the last one's topic and payload).
property_reports() {
  bridge_control getCalls | json "
import re
p = [c['args'] for c in v if c['member'] == 'publish' and
     re.fullmatch('/sys/$SENSOR_PK/[^/]+/thing/event/property/post', c['args'][0])]
print('%d\t%s\t%s' % (len(p), p[-1][0] if p else '', p[-1][1] if p else ''))"
}

new_property_report() {
  REPORT="$(property_reports)" && [ "${REPORT%%$'\t'*}" -gt "$1" ]
}

step_property_report() {
  say "Every 5 s the driver reports each sensor's temperature and humidity; the signal router"
  say "publishes the report through the cloud bridge, the gateway's one link to the cloud."
  local before
  before="$(property_reports)" || { fail "the cloud bridge did not list its calls"; return; }
  until_ok 15 new_property_report "${before%%$'\t'*}" ||
    { fail "no property report reached the simulated cloud within 15 s"; return; }
  local rest="${REPORT#*$'\t'}"
  say "  the cloud received on ${rest%%$'\t'*}:"
  say "  ${rest#*$'\t'}"
  say "By hand (what the cloud received; what the signal router forwarded for one device):"
  by_hand "$BIN/gwbus" call iot.bridge.mqtt /iot/bridge/mqtt iot.bridge.mqtt.control getCalls
  by_hand "$BIN/gwbus" call iot.dmp.subscribe /iot/dmp/subscribe iot.dmp.subscribe getLastSignals \
    "s:${SENSOR_PK}_$(echo "$SENSORS" | head -1 | cut -d' ' -f2)"
}

# ----- step 3 -----

runner_registered() {
  bridge_control getSchedulerRecord | json 'sys.exit(0 if v["runners"] else 1)'
}

# The secret the simulated cloud holds for a device; it makes one when it has none.
cloud_secret() {
  local secret
  secret="$(bridge_control getSecret "s:$1" "s:$2")" || return 1
  if [ -z "$secret" ]; then
    secret="$(openssl rand -hex 16)"
    [ "$(bridge_control setSecret "s:$1" "s:$2" "s:$secret")" = 0 ] || return 1
  fi
  echo "$secret"
}

# "productKey deviceName" of every device that has a cloud name in the device manager.
named_devices() {
  gwbus call iot.dmp.voda / iot.dmp.voda getLocalDeviceState | json "
for x in v['params']['devices']:
    if x['deviceName']: print(x['device'][0], x['deviceName'])"
}

# Writes the job's files into $WORK: the function's code and configuration, and the device
# configuration. A device configuration is the cloud's whole list of the gateway's devices (it
# replaces what the device manager had), so it names the devices that have a cloud name already
# (the sensors among them) besides the new names.
write_job_files() {
  mkdir -p "$WORK/function" || return 1
  cat >"$WORK/function/index.py" <<'EOF'
"""The tour's function: tells the cloud, through the gateway's message router, what invoked it."""
import json


def handler(event, context):
    e = json.loads(event or b"{}")
    trigger = e.get("type", "invoke")
    context.publish("/tour/" + trigger, json.dumps(
        {"function": context.function_name, "trigger": trigger, "topic": e.get("topic"),
         "payload": e.get("payload")}))
    return {"trigger": trigger}
EOF
  # The device-event trigger comes first: the function host keeps the type of the last one,
  # and only a function whose trigger type is "cron" is run by its timer.
  cat >"$WORK/function.json" <<EOF
{"functionId": "$FN_ID", "functionName": "$FN_NAME", "serviceName": "tour",
 "handler": "index.handler", "fcRuntime": "python3", "runMode": "LongLived",
 "triggers": [{"type": "device_event", "content": {"productKey": "$SENSOR_PK", "event": "overheat"}},
              {"type": "cron", "content": {"cron": "* * * * *"}}]}
EOF
  local devices entries="" pk name secret
  devices="$(named_devices)" || return 1
  devices+="$(printf "\n$NEW_PK %s" "${NEW_NAMES[@]}")"
  while read -r pk name; do
    [ -n "$name" ] || continue
    secret="$(cloud_secret "$pk" "$name")" || return 1
    entries+="{\"productKey\":\"$pk\",\"deviceName\":\"$name\",\"deviceSecret\":\"$secret\"},"
  done < <(sort -u <<<"$devices")
  (umask 077 && echo "[${entries%,}]" >"$WORK/device_config.json")
}

# Sets RESULTS to one line per resource of the deployment reply for <deployId>, once there is one.
deployment_reply() {
  RESULTS="$(bridge_control getSchedulerRecord | json "
r = [x['payload'] for x in v['records'] if x['kind'] == 'deploy' and x['payload'].get('deployId') == '$1']
if not r: sys.exit(1)
for d in r[-1]['details']:
    print('ok  ' if d['success'] is True else 'FAIL', d['snapshotId'], '-', d['message'])")"
}

step_job() {
  say "The cloud scheduler answers the task dispatcher's heartbeat (every 9 s) with a job; the"
  say "dispatcher fetches and decrypts it, hands the device names to the device manager and the"
  say "function to the function host, and reports one result per resource back to the cloud."
  until_ok 20 runner_registered ||
    { fail "the task dispatcher has not registered with the cloud scheduler"; return; }
  write_job_files || { fail "cannot write the job's files into $WORK"; return; }
  CRON_SINCE="$(last_signal_time /tour/cron)" || { fail "the signal router did not answer"; return; }
  local cmd=("$BIN/jobctl" queue "$WORK/function" --type function --id "$FN_ID" --name "$FN_NAME"
    --config "$WORK/function.json" + - --type device_config --id tour-devices
    --config "$WORK/device_config.json")
  local out line
  out="$("${cmd[@]}" 2>&1)" || { fail "jobctl: $out"; return; }
  local job="${out#queued job }"
  job="${job%% *}"
  say "  $out: function $FN_NAME (python3) and device names ${NEW_NAMES[*]} of $NEW_PK"
  until_ok 40 deployment_reply "deploy-$job" ||
    { fail "the gateway sent no deployment reply for job $job within 40 s (see jobctl status)"; return; }
  say "  the gateway reported:"
  while IFS= read -r line; do echo "      $line"; done <<<"$RESULTS"
  grep -q '^FAIL' <<<"$RESULTS" && { fail "a resource of job $job failed"; return; }
  local pool
  pool="$(gwbus call iot.dmp.datastore /iot/dmp/datastore iot.dmp.datastore get_data \
    "s:__VODA_UnusedDeviceNamePool_$NEW_PK" | sed -n 2p)"
  say "  names waiting in the device manager's pool of $NEW_PK: $pool"
  local status
  status="$(gwbus call iot.gateway.fnhost /iot/gateway/fnhost iot.gateway.fnhost getJobStatus \
    "s:$FN_ID" | json 'd = v["data"]; print(d["status"], "pid", d["pid"])')" ||
    { fail "the function host does not know $FN_ID"; return; }
  say "  the function host runs $FN_NAME: $status"
  say "By hand (queue the same job; what the gateway told the cloud; the function's state):"
  by_hand "${cmd[@]}"
  by_hand "$BIN/jobctl" status
  by_hand "$BIN/gwbus" call iot.gateway.fnhost /iot/gateway/fnhost iot.gateway.fnhost getJobStatus "s:$FN_ID"
}

# ----- step 4 -----

newer_signal() {
  SIGNALS="$(router_signals "$1")" &&
    json "s = v['params']['signals']; sys.exit(0 if s and s[-1]['time'] > $2 else 1)" <<<"$SIGNALS"
}

# The payload of the last signal in SIGNALS.
last_payload() { json 'print(v["params"]["signals"][-1]["payload"])' <<<"$SIGNALS"; }

step_device_event() {
  local device topic since
  device="$(echo "$SENSORS" | head -1 | cut -d' ' -f2)"
  topic="/sys/$SENSOR_PK/$device/thing/event/overheat/post"
  say "A device event reaches a function as a signal addressed to the function host whose member"
  say "names the function (\"FC\" + id + \"_\" + event). The signal router stand-in does not route"
  say "events to functions, so the tour sends that signal itself, for an \"overheat\" of"
  say "${SENSOR_PK}_$device; the function publishes what invoked it on /tour/device."
  since="$(last_signal_time /tour/device)" || { fail "the signal router did not answer"; return; }
  local cmd=(dbus-send "--bus=$CORVEX_BUS_ADDRESS" --type=signal --dest=iot.gateway.fnhost "$topic"
    "iot.dmp.subscribe.FC${FN_ID}_overheat" 'string:{"temperature":31.5}')
  "${cmd[@]}" || { fail "dbus-send could not send the event"; return; }
  until_ok 20 newer_signal /tour/device "$since" ||
    { fail "the function did not answer the device event within 20 s"; return; }
  say "  the function published: $(last_payload)"
  say "Its cron trigger fires at the next minute; the tour comes back to it at the end."
  say "By hand (send the event again; what the function published):"
  by_hand "${cmd[@]}"
  by_hand "$BIN/gwbus" call iot.dmp.subscribe /iot/dmp/subscribe iot.dmp.subscribe getLastSignals s:/tour/device
}

# ----- step 7 (last, so that the wait for the next minute overlaps the steps before it) -----

step_cron() {
  local tick
  tick="$(program_setting fnhost FNHOST_CRON_TICK_S)"
  tick="${tick:-${FNHOST_CRON_TICK_S:-60}}"
  say "The function's cron trigger \"* * * * *\" matches every minute: the function host's cron"
  say "timer invokes it at the start of the next one (every ${tick} s, setting FNHOST_CRON_TICK_S);"
  say "it publishes on /tour/cron."
  until_ok $((tick + 10)) newer_signal /tour/cron "$CRON_SINCE" ||
    { fail "the cron trigger did not invoke the function within $((tick + 10)) s"; return; }
  say "  the function published: $(last_payload)"
  say "By hand (what the function published at its last cron pass):"
  by_hand "$BIN/gwbus" call iot.dmp.subscribe /iot/dmp/subscribe iot.dmp.subscribe getLastSignals s:/tour/cron
}

# ----- step 5 -----

# console <method> [params]: sends one console request; sets CONSOLE_REPLY, fails unless its code is 0
# or one of the further codes given in OK_CODES.
console() {
  CONSOLE_REPLY="$("$BIN/regscope-console" "$@" 2>&1)"
  local code
  code="$(json 'print(v["code"])' <<<"$CONSOLE_REPLY" 2>/dev/null)"
  [ "$code" = 0 ] || [[ " ${OK_CODES:-} " == *" $code "* ]] ||
    { fail "$1: $(tr -s ' \n' ' ' <<<"$CONSOLE_REPLY")"; return; }
}

step_modbus() {
  local port property
  port="$(modbus_port)"
  property='{"identifier":"tourCount","content":{"registerType":"holdingRegister","address":"0x01","dataType":"int32","scaling":1,"writeFunctionCode":16}}'
  say "The cloud console debugs a Modbus device through the gateway: each request goes through"
  say "the cloud bridge to the debugger proxy (regscope), which hands it to the Modbus driver"
  say "connected to the simulated slave on 127.0.0.1:$port."
  console connect "127.0.0.1:$port" 1 || return
  say "  connect 127.0.0.1:$port, slave 1: success"
  # A property made by an earlier tour is still there.
  OK_CODES=100002 console newProperty "$property" || return
  say "  newProperty tourCount (holding register 0x01, int32): $(json 'print(v.get("errorMessage"))' <<<"$CONSOLE_REPLY")"
  console readProperty '{"identifier":"tourCount"}' || return
  say "  readProperty tourCount: value $(json 'print(v["data"]["value"])' <<<"$CONSOLE_REPLY")"
  console disconnect || return
  say "  disconnect: success"
  say "By hand:"
  by_hand "$BIN/regscope-console" connect "127.0.0.1:$port" 1
  by_hand "$BIN/regscope-console" newProperty "$property"
  by_hand "$BIN/regscope-console" readProperty '{"identifier":"tourCount"}'
  by_hand "$BIN/regscope-console" disconnect
}

# ----- step 6 -----

step_diagnosis() {
  say "netdoctor checks the way to the cloud step by step and ends with a full MQTT login with"
  say "the gateway's identity; \`run\` points all of it at the local broker (mosquitto, TLS)."
  local out
  out="$(printf 'y\n' | "$BIN/netdoctor" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/\r//g')"
  grep -v '^ *$\|^\.*$' <<<"$out" | sed 's/^ */      /'
  grep -q 'Failed' <<<"$out" && { fail "a check failed (see above; \"netdoctor log\" shows each step)"; return; }
  grep -q 'Orvik Connect \**\[ Ok \]' <<<"$out" || { fail "the login did not complete"; return; }
  say "By hand (answer y to log in; \"log\" shows each step):"
  by_hand "$BIN/netdoctor"
  by_hand "$BIN/netdoctor" log
}

# ----- the tour -----

STEPS=(
  "step_devices_online|the example driver brings devices online"
  "step_property_report|a property report reaches the simulated cloud"
  "step_job|a job deploys a function and provisions device names"
  "step_device_event|the function runs on a device event"
  "step_modbus|a register read through the Modbus debug console"
  "step_diagnosis|a diagnosis against the local broker"
  "step_cron|the function runs on its cron trigger"
)

main() {
  if ! gwbus wait-name iot.dmp.voda 3000 >/dev/null 2>&1; then
    echo "demo: no gateway answers on $CORVEX_BUS_ADDRESS; start one with ./gateway.sh run --example-driver" >&2
    exit 1
  fi
  (umask 077 && mkdir -p "$WORK") || { echo "demo: cannot make $WORK" >&2; exit 1; }
  echo "A tour of the running gateway. To run a step's commands by hand, first:"
  echo "    export CORVEX_BUS_ADDRESS=$CORVEX_BUS_ADDRESS CORVEX_RUN_DIR=$CORVEX_RUN_DIR"
  local n=0 entry
  for entry in "${STEPS[@]}"; do
    n=$((n + 1))
    echo
    echo "== Step $n of ${#STEPS[@]}: ${entry#*|} =="
    if ! "${entry%%|*}"; then
      echo "demo: step $n (${entry#*|}) failed: ${FAILED:-see above}" >&2
      exit 1
    fi
  done
  echo
  echo "The tour took ${SECONDS} s."
}

main "$@"
