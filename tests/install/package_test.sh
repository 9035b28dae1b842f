#!/usr/bin/env bash
# Builds the Debian packages from a build tree, lists their files and checks where the
# important ones are, then installs them into a scratch root with dpkg and removes them again.
# As root the maintainer scripts run too (pointed at the scratch root through DPKG_ROOT): the
# install must create the users and folders and enable the units, and the purge must leave
# nothing of them. Otherwise the packages are only unpacked (dpkg -x).
#   package_test.sh <build dir>
set -euo pipefail
build="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
core="$(ls "$tmp"/out/corvex_*.deb)"
sim="$(ls "$tmp"/out/corvex-platform-sim_*.deb)"
dpkg-deb -c "$core" | awk '{print $6}' >"$tmp/core.files"
dpkg-deb -c "$sim" | awk '{print $6}' >"$tmp/sim.files"

failures=0
# package | a path (extended regular expression) that must be in it
while read -r package pattern; do
  [ -n "$package" ] || continue
  if ! grep -Eq "^\./$pattern\$" "$tmp/$package.files"; then
    echo "FAIL $package has no $pattern"; failures=$((failures + 1))
  fi
done <<'FILES'
core  usr(/local)?/libexec/corvex/bin/devicehub
core  usr(/local)?/libexec/corvex/bin/fnhost
core  usr(/local)?/libexec/corvex/bin/runtime/python3/runtime.py
core  usr(/local)?/libexec/corvex/bin/runtime/c/runtime
core  usr(/local)?/libexec/corvex/bin/gwagent
core  usr(/local)?/libexec/corvex/VERSION
core  usr(/local)?/libexec/corvex/config
core  usr(/local)?/bin/gwbus
core  usr(/local)?/lib/([a-z0-9_]+-linux-gnu/)?libcfgclient\.so\.1
core  usr(/local)?/lib/([a-z0-9_]+-linux-gnu/)?pkgconfig/ondra\.pc
core  usr(/local)?/lib/([a-z0-9_]+-linux-gnu/)?cmake/corvex/corvexConfig\.cmake
core  usr(/local)?/include/ondra\.h
core  (usr/local/)?etc/corvex/bus\.conf
core  usr(/local)?/lib/systemd/system/corvex-bus\.service
core  usr(/local)?/lib/systemd/system/corvex-devicehub\.service
core  usr(/local)?/lib/sysusers\.d/corvex\.conf
core  usr(/local)?/lib/tmpfiles\.d/corvex\.conf
sim   usr(/local)?/libexec/corvex/bin/watchdog
sim   usr(/local)?/lib/systemd/system/corvex-keychain\.service
sim   (usr/local/)?etc/corvex/bus\.d/platform-sim\.conf
FILES
# The stand-ins stay out of the gateway's own package.
if grep -Eq '/(watchdog|keychain|cloud-bridge)(\.service)?$' "$tmp/core.files"; then
  echo "FAIL the core package holds a stand-in"; failures=$((failures + 1))
fi

root="$tmp/root"
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() {
  # The scratch root has none of the packages' dependencies.
  dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends \
    --log=/dev/null "$@" >>"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; exit 1; }
}
if [ "$(id -u)" = 0 ]; then
  dpkg_root -i "$core" "$sim"
  for user in corvex-bus corvex-devicehub corvex-fnhost corvex-watchdog; do
    grep -q "^$user:" "$root/etc/passwd" || { echo "FAIL no user $user"; failures=$((failures + 1)); }
  done
  grep -Eq '^corvex:x:[0-9]+:.*corvex-fnhost' "$root/etc/group" ||
    { echo "FAIL corvex-fnhost is not in group corvex"; failures=$((failures + 1)); }
  [ -L "$root/etc/systemd/system/corvex.target.wants/corvex-devicehub.service" ] ||
    { echo "FAIL corvex-devicehub.service is not enabled"; failures=$((failures + 1)); }
  [ "$(readlink "$root/var/lib/corvex/log")" = /var/log/corvex ] ||
    { echo "FAIL no log folder link"; failures=$((failures + 1)); }
  echo "installed into $root:"
  dpkg --root="$root" -L corvex corvex-platform-sim | sort -u
  dpkg_root --purge corvex-platform-sim corvex
  left="$(cd "$root" && find . -mindepth 1 ! -type d ! -path './var/lib/dpkg/*' \
    ! -path './etc/*passwd*' ! -path './etc/*group*' ! -path './etc/*shadow*' \
    ! -path './etc/.pwd.lock')"
  [ -z "$left" ] || { echo "FAIL left after purge:"; echo "$left"; failures=$((failures + 1)); }
  if grep -q '^corvex' "$root/etc/passwd" "$root/etc/group"; then
    echo "FAIL users or groups left after purge"; failures=$((failures + 1))
  fi
else
  dpkg -x "$core" "$root"
  dpkg -x "$sim" "$root"
  echo "unpacked into $root (not root: the maintainer scripts were not run):"
  (cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './etc/passwd' | sort)
fi
[ "$failures" = 0 ]
