#!/usr/bin/env bash
# Installs the system packages the build needs when they are missing (the
# development files of libsodium and libcrypto, pkg-config, g++): through
# apt-get where it can, otherwise it says what to install and stops. Given
# package names, it installs those instead (scripts/ensure-venv.sh asks for
# python3-venv this way).
set -euo pipefail
have() { pkg-config --exists "$1" 2>/dev/null; }
if [ $# -gt 0 ]; then
  pkgs="$*"
elif command -v pkg-config >/dev/null && have libsodium && have libcrypto; then
  exit 0
else
  pkgs="pkg-config libsodium-dev libssl-dev g++"
fi
if command -v apt-get >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing $pkgs through apt-get" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $pkgs >/dev/null
else
  echo "please install (Debian's names; Fedora: libsodium-devel, openssl-devel, pkgconf-pkg-config, gcc-c++, python3): $pkgs" >&2
  exit 1
fi
