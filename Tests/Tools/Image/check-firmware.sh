#!/usr/bin/env bash
# A board's ErrorLogDxe.ffs and ErrorLogDxe.fv as UEFIExtract (Debian's
# uefitool-cli, a parser of firmware images nobody here wrote) reads them:
# one DXE driver file with the driver's file GUID and name, both checksums
# valid, the dependency expression TRUE END, the PE32 section's body the
# board's ErrorLogDxe.efi byte for byte. Then the file in a flash-like image
# (make-flash-image): errlog-sim image finds it and patches the default
# level; only the value's bytes and the file's data checksum change,
# UEFIExtract finds every checksum valid, the new PE32 section is the .efi
# patched the same way, and (default board) the simulator runs it with the
# new level.
#   check-firmware.sh SOURCE_DIR BOARD ERRLOG_SIM MAKE_FLASH_IMAGE
set -euo pipefail
src=$1
board=$2
tool=$3
make_flash=$4
(cd "$src" && cmake --preset uefi >/dev/null && cmake --build --preset uefi >/dev/null)
dir=$src/build/uefi/boards/$board
guid=$(sed -nE 's/.*fw::MakeGuid\(0x([0-9A-F]{8}), 0x([0-9A-F]{4}), 0x([0-9A-F]{4}), \{0x(..), 0x(..), 0x(..), 0x(..), 0x(..), 0x(..), 0x(..), 0x(..)\}.*/\1-\2-\3-\4\5-\6\7\8\9/p' \
  "$src/Tools/Firmware/DriverFile.h")
guid=$guid$(sed -nE 's/.*fw::MakeGuid\(0x[0-9A-F]{8}, .*0x(..), 0x(..)\}\);/\1\2/p' "$src/Tools/Firmware/DriverFile.h")
work=$(mktemp -d "${TMPDIR:-/tmp}/errlog-firmware.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/tool-checks.sh"

# UEFIExtract FILE all: FILE.report.txt and the tree FILE.dump/ beside it.
extract() { (cd "$(dirname "$1")" && UEFIExtract "$(basename "$1")" all >/dev/null 2>&1); }
# The directory of the item whose info.txt has the line, under DUMP.
item() { grep -rlxF --include=info.txt -- "$2" "$1" | head -1 | xargs -r -d '\n' dirname; }
# The valid-or-not lines of every checksum under DUMP.
checksums() { grep -rhE '^(Header checksum|Data checksum|Checksum): ' "$1" --include=info.txt; }

check "the driver's file GUID from Tools/Firmware/DriverFile.h ($guid)" test ${#guid} -eq 36
cp "$dir/ErrorLogDxe.fv" "$work/volume.fv"
extract "$work/volume.fv"
dump=$work/volume.fv.dump
check "UEFIExtract: one file, a DXE driver $guid named ErrorLogDxe" \
  test "$(grep -cE '^ File +\| DXE driver +\| .*\| -- '"$guid"' \| ErrorLogDxe$' "$work/volume.fv.report.txt")" -eq 1 -a \
  "$(grep -c '^ File ' "$work/volume.fv.report.txt")" -eq 1
file=$(item "$dump" "File GUID: $guid")
check "UEFIExtract: the file's header checksum valid" grep -qE '^Header checksum: [0-9A-F]+h, valid$' "$file/info.txt"
check "UEFIExtract: the file's data checksum valid" grep -qE '^Data checksum: [0-9A-F]+h, valid$' "$file/info.txt"
check "UEFIExtract: the volume's checksum valid" grep -qE '^Checksum: [0-9A-F]+h, valid$' "$dump"/*/info.txt
depex=$(item "$file" "Subtype: DXE dependency")
check "UEFIExtract: the dependency expression parsed as TRUE END" \
  test "$(sed -n '/^Parsed expression:/,$p' "$depex/info.txt" | tr '\n' ' ')" = "Parsed expression: TRUE END "
pe32=$(item "$file" "Subtype: PE32 image")
check "UEFIExtract: the PE32 section's body is ErrorLogDxe.efi" cmp -s "$pe32/body.bin" "$dir/ErrorLogDxe.efi"
check "the .ffs is the volume's file" cmp -s "$dir/ErrorLogDxe.ffs" <(cat "$file/header.bin" "$file/body.bin")
sim image "$dir/ErrorLogDxe.ffs"
check "errlog-sim image on the .ffs names the file" has "^  file at 0x00000000: $guid, DXE driver, "

flash=$work/flash.bin
"$make_flash" "$dir/ErrorLogDxe.ffs" "$flash"
sim image "$flash"
cp "$work/out" "$work/facts"
check "errlog-sim image: a firmware image of 2 volumes" has "^$flash: [0-9]+ bytes, a firmware image of 2 volumes$"
check "errlog-sim image: the driver's file in the second volume" has "^  file at 0x[0-9A-F]{8}: $guid, DXE driver, "
record=$(sed -nE 's/.*, (0x[0-9A-F]+) in .*flash\.bin\), version.*/\1/p' "$work/facts")
file_at=$(sed -nE 's/^  file at (0x[0-9A-F]+): .*/\1/p' "$work/facts")
check "errlog-sim image: the record and the file found ($record, $file_at)" test -n "$record" -a -n "$file_at"
patched=$work/patched.bin
sim image "$flash" --set DebugPrintLevelDefault=0x80000004 -o "$patched"
check "--set: status 0, the data checksum's change reported" has "^File data checksum: 0x[0-9A-F]{2} -> 0x[0-9A-F]{2}$"
differing=$({ cmp -l "$flash" "$patched" || true; } | awk '{printf "%d ", $1 - 1}')
check "--set: only the data checksum and the value's bytes differ ($differing)" \
  test "$differing" = "$((file_at + 17)) $((record + 24)) $((record + 27)) "
extract "$patched"
checked=$(checksums "$patched.dump" | wc -l)
check "UEFIExtract on the patched image: all $checked checksums valid" \
  test "$checked" -ge 7 -a "$(checksums "$patched.dump" | grep -vc ', valid$')" -eq 0
check "UEFIExtract on the patched image: no item invalid" test -z "$(grep -rl 'invalid' "$patched.dump" --include=info.txt)"
pe32=$(item "$(item "$patched.dump" "File GUID: $guid")" "Subtype: PE32 image")
sim image "$dir/ErrorLogDxe.efi" --set DebugPrintLevelDefault=0x80000004 -o "$work/patched.efi"
check "the patched PE32 section is ErrorLogDxe.efi patched alone" cmp -s "$pe32/body.bin" "$work/patched.efi"
if [[ $board == default ]]; then
  cp "$pe32/body.bin" "$work/extracted.efi"
  sim run --image "$work/extracted.efi"
  check "run --image on the extracted image: the level is the patched one" \
    has "^  steps\[3\]  GetDebugMask: EFI_SUCCESS, mask 0x80000004;"
fi
exit $fail
