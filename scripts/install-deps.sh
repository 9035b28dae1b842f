#!/usr/bin/env bash
# Installs the Debian packages the gateway builds and runs with. Idempotent and quick when
# everything is already present: apt-get runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-dev
  dbus-daemon dbus-bin libdbus-1-dev
  rapidjson-dev libjsoncpp-dev libcjson-dev
  libsqlite3-dev libcurl4-openssl-dev libuv1-dev
  zlib1g-dev libminizip-dev libre2-dev
  libwebsockets-dev libmbedtls-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
