#!/usr/bin/env bash
# The packages the QEMU run needs (docs/qemu.md): the emulator, U-Boot's
# x86-64 UEFI firmware, and the FAT and image tools.
exec "$(dirname "$0")/../scripts/install-deps.sh" qemu
