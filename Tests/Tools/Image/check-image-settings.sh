#!/usr/bin/env bash
# errlog-sim image on the built ErrorLogDxe.efi: it shows the image's facts
# and the level settings at this build's values (Settings.def); a copy with
# another level reads back, differs from the image only in that value's bytes,
# and leaves the image as it was; the QEMU test application (an EFI
# application that embeds the driver, settings record and all), a missing
# file, a value too wide and -o naming the image are refused.
#   check-image-settings.sh SOURCE_DIR ERRLOG_SIM
set -euo pipefail
src=$1
tool=$2
build=$src/build/uefi
(cd "$src" && cmake --preset uefi >/dev/null && cmake --build --preset uefi >/dev/null)
image=$build/ErrorLogDxe.efi
app=$build/QemuTest/ErrorLogQemuTestHandOver.efi
work=$(mktemp -d "${TMPDIR:-/tmp}/errlog-image-settings.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/tool-checks.sh"
build_value() { sed -nE "s/^SETTING_IN_DATA\([A-Z0-9]+, $1, ([^,]+),.*/\1/p" "$src/Platform/Include/Settings.def"; }
shown_value() { sed -nE "s/^  $1 +(0x[0-9A-F]+) .*/\1/p" "$2"; }

before=$(sum "$image")
sim image "$image"
cp "$work/out" "$work/facts"
check "image: status 0" test "$status" -eq 0
check "image: a PE32+ EFI boot service driver" has "^$image: [0-9]+ bytes, PE32\+ for AMD64, EFI boot service driver"
for section in .text .rdata .data .reloc; do
  check "image: section $section" has "^  \\$section +0x[0-9A-F]{8}  [0-9]+ +0x[0-9A-F]{8}   [0-9]+ "
done
entry=$(llvm-readobj-14 --file-headers "$image" | sed -nE 's/.*AddressOfEntryPoint: (0x[0-9A-F]+).*/\1/p')
check "image: the entry point llvm-readobj gives ($entry)" has "^Entry point: $entry "
check "image: the settings record in .rdata" has "^Settings in the image's data: record in \.rdata at "
for name in DebugPrintLevelDefault DebugPrintLevelOverride; do
  want=$(build_value $name)
  got=$(shown_value $name "$work/facts")
  check "image: $name is this build's value ($want)" test -n "$got" -a $((got)) -eq $((want))
done

patched=$work/patched.efi
sim image "$image" --set DebugPrintLevelDefault=0x80000004 -o "$patched"
check "--set: status 0" test "$status" -eq 0
check "--set: the change reported" has "^DebugPrintLevelDefault: 0x00000000 -> 0x80000004$"
sim image "$patched"
check "--set: the copy reads back 0x80000004" test "$(shown_value DebugPrintLevelDefault "$work/out")" = 0x80000004
check "--set: the copy's override unchanged" test "$(shown_value DebugPrintLevelOverride "$work/out")" = \
  "$(shown_value DebugPrintLevelOverride "$work/facts")"
record=$(sed -nE 's/.*\(file offset (0x[0-9A-F]+)\).*/\1/p' "$work/facts")
# cmp -l numbers bytes from 1: the default's low byte and top byte.
differing=$({ cmp -l "$image" "$patched" || true; } | awk '{printf "%d ", $1 - 1}')
check "--set: only the value's bytes differ ($differing)" test "$differing" = "$((record + 24)) $((record + 27)) "
check "--set: the image is untouched" test "$(sum "$image")" = "$before"
check "--set: llvm-readobj still reads the copy as a boot service driver" \
  grep -q "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER" <(llvm-readobj-14 --file-headers "$patched")

sim image "$app"
check "an EFI application with the driver inside: status 2, one line" test "$status" -eq 2
check "  saying it is not a boot service driver" one_line "^$app: not this driver's image: subsystem 10 \(EFI application\)"
sim image "$work/absent.efi"
check "a missing file: status 1, one line" test "$status" -eq 1
check "  naming the file" one_line "absent.efi: cannot open"
sim image "$image" --set DebugPrintLevelDefault=0x100000000 -o "$work/wide.efi"
check "a value too wide: status 2, nothing written" test "$status" -eq 2 -a ! -e "$work/wide.efi"
check "  saying so" one_line "0x100000000 does not fit in its 32 bits"
sim image "$image" --set DebugPrintLevelDefault=0x80000004 -o "$build/../uefi/ErrorLogDxe.efi"
check "-o naming the image: status 2" test "$status" -eq 2
check "  saying so" one_line "is the input file"
check "the image is untouched after all of it" test "$(sum "$image")" = "$before"
exit $fail
