#!/usr/bin/env bash
# Installs what the builds and tests need on a Debian machine; does nothing
# when everything is already there.
set -euo pipefail
packages=(cmake ninja-build g++ g++-multilib googletest mingw-w64 wine wine32 dosfstools mtools genisoimage xorriso libarchive-tools)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
