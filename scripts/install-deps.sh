#!/usr/bin/env bash
# Installs the Debian packages the gateway builds and runs with. Idempotent and quick when
# everything is already present: apt-get runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-dev lld ninja-build ccache
  dbus-daemon dbus-bin libdbus-1-dev
  systemd dpkg-dev
  rapidjson-dev libjsoncpp-dev libcjson-dev libinih-dev
  libsqlite3-dev libcurl4-openssl-dev libuv1-dev uuid-dev
  zlib1g-dev libminizip-dev libre2-dev
  libwebsockets-dev libmbedtls-dev libssl-dev openssl curl unzip
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients
  python3 python3-websockets
  nodejs
  libmodbus-dev libmpfr-dev libgmp-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with some builds of nodejs; Debian's own package only where the command is missing.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WebSocket client of the function host's Node.js runtime, pinned by its lock file.
NODE_RUNTIME="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/advanced-services/fnhost/runtime/nodejs8"
if [ -f "$NODE_RUNTIME/package-lock.json" ] && [ ! -d "$NODE_RUNTIME/node_modules/ws" ]; then
  echo "installing the node runtime's modules"
  (cd "$NODE_RUNTIME" && npm ci --omit=dev --no-audit --no-fund >/dev/null)
fi
