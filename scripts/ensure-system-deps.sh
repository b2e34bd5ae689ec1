#!/usr/bin/env bash
# Installs the system libraries the native module links (libsodium, libcrypto)
# when they are missing: through apt-get where it can, otherwise it says what
# to install and stops.
set -euo pipefail
have() { pkg-config --exists "$1" 2>/dev/null; }
if command -v pkg-config >/dev/null && have libsodium && have libcrypto; then
  exit 0
fi
pkgs="pkg-config libsodium-dev libssl-dev g++"
if command -v apt-get >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing $pkgs through apt-get" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $pkgs >/dev/null
else
  echo "please install: libsodium (development files), OpenSSL libcrypto (development files), pkg-config, a C++23 compiler" >&2
  exit 1
fi
