#!/usr/bin/env bash
# Runs ErrorLogDxe.efi under U-Boot's UEFI firmware in QEMU and checks it;
# see docs/qemu.md. `QemuTest/run-qemu-test.sh --show` also prints both
# serial transcripts.
set -euo pipefail
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run-qemu-test.py" "$@"
