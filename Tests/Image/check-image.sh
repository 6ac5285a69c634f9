#!/usr/bin/env bash
# Checks the built image has what firmware needs to load it: PE32+ for
# AMD64, an EFI boot service driver whose entry is ModuleEntryPoint, base
# relocations (it is loaded away from its preferred base), and no imports.
set -euo pipefail
src=$1
build=$src/build/uefi
(cd "$src" && cmake --preset uefi >/dev/null && cmake --build --preset uefi >/dev/null)
image=$build/ErrorLogDxe.efi
headers=$(llvm-readobj-14 --file-headers "$image")
fail=0
check() {  # name, pattern
  if grep -qE "$2" <<<"$headers"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
check "PE32+ (magic 0x20B)" "Magic: 0x20B"
check "machine AMD64" "Machine: IMAGE_FILE_MACHINE_AMD64"
check "subsystem 11, EFI boot service driver" "Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \(0xB\)"
check "no import table" "ImportTableRVA: 0x0$"
if grep -qE "BaseRelocationTableSize: 0x0$" <<<"$headers" || ! grep -q "BaseRelocationTableSize" <<<"$headers"; then
  echo "FAIL base relocations present"; fail=1
else
  echo "ok   base relocations present"
fi
base=$(sed -nE 's/.*ImageBase: 0x([0-9A-F]+).*/\1/p' <<<"$headers")
entry=$(sed -nE 's/.*AddressOfEntryPoint: 0x([0-9A-F]+).*/\1/p' <<<"$headers")
symbol=$(llvm-nm-14 "$build/ErrorLogDxe.debug.efi" | awk '$3 == "ModuleEntryPoint" {print toupper($1)}')
if [[ -n "$symbol" && $((16#$symbol)) -eq $((16#$base + 16#$entry)) ]]; then
  echo "ok   entry is ModuleEntryPoint"
else
  echo "FAIL entry is ModuleEntryPoint (entry 0x$entry, symbol 0x${symbol:-none})"; fail=1
fi
echo "image size: $(stat -c %s "$image") bytes"
exit $fail
