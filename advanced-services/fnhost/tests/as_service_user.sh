#!/bin/sh
# Runs a test program as the installed unit runs the function host: an ordinary user holding
# only the unit's capabilities, handed down to the programs it starts. Becoming that user needs
# root; without it the run is skipped (status 77).
#   as_service_user.sh <program> [args...]
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to become a user with capabilities"; exit 77; }
caps=+setuid,+setgid,+chown,+kill,+fowner
exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps="$caps" --ambient-caps="$caps" "$@"
