#!/usr/bin/env bash
# The driver on its default scenario: the real ErrorLogDxe.efi under real
# UEFI firmware in QEMU, with both serial transcripts and the client's
# checks. Where QEMU cannot be installed, the same scenario on the simulated
# machine instead.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh build
cmake --preset uefi >/dev/null
cmake --build --preset uefi -j "$jobs"

if scripts/install-deps.sh qemu; then
  exec QemuTest/run-qemu-test.sh --show
fi

echo "QEMU and its firmware could not be installed here; running the simulator's default scenario instead."
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target errlog-sim
exec build/host/errlog-sim run
