#!/usr/bin/env bash
# Installs the Debian packages the QEMU run needs (docs/qemu.md): the
# emulator, U-Boot's x86-64 UEFI firmware, and the FAT and image tools.
# As root it installs whatever is missing; otherwise it prints the command
# and fails when something is missing.
set -euo pipefail

packages=(qemu-system-x86 u-boot-qemu mtools dosfstools u-boot-tools)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all present: ${packages[*]}"
  exit 0
fi

command=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing: ${missing[*]}" >&2
  echo "install-deps: run as root: apt-get update && ${command[*]}" >&2
  exit 1
fi

echo "install-deps: apt-get update && ${command[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
"${command[@]}"
