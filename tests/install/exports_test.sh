#!/usr/bin/env bash
# Each shared library exports exactly what its public headers mark CORVEX_EXPORT: the C
# functions by name, and for libcfgclient also the members of the bus message wrapper classes.
#   exports_test.sh <source dir> <library dir>
set -euo pipefail
src="$1" lib="$2"
status=0

# check <library file> <header>...
check() {
  local so="$lib/$1"; shift
  [ -f "$so" ] || { echo "$so: missing"; status=1; return; }
  local declared exported classes
  declared="$(cat "$@" | tr '\n' ' ' | grep -oE 'CORVEX_EXPORT [^;{(]*\(' |
    sed -E 's/\($//; s/.*[ *&]([A-Za-z_][A-Za-z0-9_]*)$/\1/' | sort -u)"
  classes="$(cat "$@" | { grep -oE 'class CORVEX_EXPORT [A-Za-z_]+' || true; } | awk '{print $3}' | sort -u)"
  # Defined dynamic symbols, demangled, without their argument lists.
  exported="$(nm -D --defined-only "$so" | awk '{print $3}' | c++filt | sed -E 's/\(.*//' | sort -u)"
  local s c ok
  while read -r s; do
    [ -n "$s" ] || continue
    ok=0
    grep -qxF "$s" <<<"$declared" && ok=1
    for c in $classes; do
      # Members and the type's vtable and typeinfo, in whatever namespace the class lives.
      case "$s" in
        "$c::"* | *"::$c::"* | "vtable for "*"$c" | "typeinfo for "*"$c" | "typeinfo name for "*"$c")
          ok=1 ;;
      esac
    done
    # The linker's own markers of a versioned or initialised object.
    case "$s" in _init|_fini|_edata|_end|__bss_start) ok=1 ;; esac
    if [ "$ok" = 0 ]; then echo "$(basename "$so") exports $s, which no public header declares"; status=1; fi
  done <<<"$exported"
  while read -r s; do
    [ -n "$s" ] || continue
    grep -qxF "$s" <<<"$exported" || { echo "$(basename "$so") does not export $s"; status=1; }
  done <<<"$declared"
}

check libcfgclient.so "$src/core-services/config-manager/client/include/config_manager_client.h" \
  "$src/core-services/config-manager/base/dbus/include/dbus_message.h"
check libwsserver.so "$src/wsserver/include/wsserver.h"
check libslog.so "$src/platform/libslog/include/slog.h"
check libdatastore.so "$src/platform/libdatastore/include/datastore.h"
check libdbstore.so "$src/platform/libdbstore/include/dbstore.h"
exit $status
