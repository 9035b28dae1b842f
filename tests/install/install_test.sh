#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, moves it elsewhere, and builds and runs a
# small C program against libcfgclient and libwsserver with pkg-config alone: the installed
# headers, libraries and .pc files must be complete and must not point back at the build tree
# or at the prefix they were installed to.
#   install_test.sh <build dir> <C compiler> [extra compiler flags...]
set -euo pipefail
build="$1" cc="$2"
shift 2
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/first" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"; exit 1; }
mv "$tmp/first" "$tmp/prefix"
pcdir="$(dirname "$(find "$tmp/prefix" -name libcfgclient.pc | head -1)")"
[ -f "$pcdir/wsserver.pc" ] || { echo "wsserver.pc not installed beside libcfgclient.pc"; exit 1; }
if grep -l "$build\|$tmp/first" "$pcdir"/*.pc; then
  echo "a pkg-config file names the build tree or the first prefix"; exit 1
fi

cat >"$tmp/prog.c" <<'PROG'
#include <config_manager_client.h>
#include <stdio.h>
#include <wsserver.h>

int main(void) {
  char* value = NULL;
  /* Both libraries answer a call they must refuse, without a bus or a server. */
  if (get_config(NULL, "k", &value, 100) != CFG_ERR_INVALID_ARG) return 1;
  if (wss_add_msg(NULL, "x", 1, 0) >= 0) return 2;
  wss_set_max_msg_size(0);
  puts("linked");
  return 0;
}
PROG
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046
"$cc" "$@" -Wall -Werror -o "$tmp/prog" "$tmp/prog.c" $(pkg-config --cflags --libs libcfgclient wsserver)
LD_LIBRARY_PATH="$pcdir/.." "$tmp/prog"
