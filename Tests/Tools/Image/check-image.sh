#!/usr/bin/env bash
# Checks a built image has what firmware needs to load it: PE32+ for AMD64,
# an EFI boot service driver whose entry is ModuleEntryPoint, base
# relocations (it is loaded away from its preferred base), no imports, the
# section layout cmake/Image.cmake asks for (32-byte file alignment, 4 KiB
# section alignment) and no section both writable and executable.
#   check-image.sh SOURCE_DIR [BOARD]
# Without BOARD the default image, build/uefi/ErrorLogDxe.efi, which must also
# be at most MAX_DEFAULT_IMAGE_BYTES long; with it,
# build/uefi/boards/BOARD/ErrorLogDxe.efi, which must also be the default
# image when the board gives no value.
set -euo pipefail
# The bound on the default image's file size (docs/performance.md).
MAX_DEFAULT_IMAGE_BYTES=6144
src=$1
board=${2:-}
build=$src/build/uefi
(cd "$src" && cmake --preset uefi >/dev/null && cmake --build --preset uefi >/dev/null)
dir=$build${board:+/boards/$board}
image=$dir/ErrorLogDxe.efi
headers=$(llvm-readobj-14 --file-headers "$image")
fail=0
check() {  # name, pattern
  if grep -qE "$2" <<<"$headers"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
check "PE32+ (magic 0x20B)" "Magic: 0x20B"
check "machine AMD64" "Machine: IMAGE_FILE_MACHINE_AMD64"
check "subsystem 11, EFI boot service driver" "Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \(0xB\)"
check "no import table" "ImportTableRVA: 0x0$"
check "file alignment 32" "FileAlignment: 32$"
check "section alignment 4096" "SectionAlignment: 4096$"
if grep -qE "BaseRelocationTableSize: 0x0$" <<<"$headers" || ! grep -q "BaseRelocationTableSize" <<<"$headers"; then
  echo "FAIL base relocations present"; fail=1
else
  echo "ok   base relocations present"
fi
base=$(sed -nE 's/.*ImageBase: 0x([0-9A-F]+).*/\1/p' <<<"$headers")
entry=$(sed -nE 's/.*AddressOfEntryPoint: 0x([0-9A-F]+).*/\1/p' <<<"$headers")
symbol=$(llvm-nm-14 "$dir/ErrorLogDxe.debug.efi" | awk '$3 == "ModuleEntryPoint" {print toupper($1)}')
if [[ -n "$symbol" && $((16#$symbol)) -eq $((16#$base + 16#$entry)) ]]; then
  echo "ok   entry is ModuleEntryPoint"
else
  echo "FAIL entry is ModuleEntryPoint (entry 0x$entry, symbol 0x${symbol:-none})"; fail=1
fi

# The sections that are both writable and executable, by name.
writable_code=$(llvm-readobj-14 --sections "$image" | awk '
  /^ *Name: / { name = $2; write = 0; execute = 0 }
  /IMAGE_SCN_MEM_WRITE/ { write = 1 }
  /IMAGE_SCN_MEM_EXECUTE/ { execute = 1 }
  /^  }/ { if (write && execute) { printf "%s%s", separator, name; separator = " " } }')
if [[ -z $writable_code ]]; then
  echo "ok   no section both writable and executable"
else
  echo "FAIL no section both writable and executable ($writable_code)"; fail=1
fi

size=$(stat -c %s "$image")
if [[ -z $board ]]; then
  if ((size <= MAX_DEFAULT_IMAGE_BYTES)); then
    echo "ok   at most $MAX_DEFAULT_IMAGE_BYTES bytes ($size)"
  else
    echo "FAIL at most $MAX_DEFAULT_IMAGE_BYTES bytes ($size)"; fail=1
  fi
fi

# The image's bytes in hex with the link's timestamp as zeros: lld-link
# writes the time of the link into the COFF header and the debug directory.
unstamped() {
  local stamp
  stamp=$(llvm-readobj-14 --file-headers "$1" | sed -nE 's/^ *TimeDateStamp: .*\(0x([0-9A-F]{8})\)$/\1/p')
  stamp=${stamp,,}
  od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed "s/ ${stamp:6:2} ${stamp:4:2} ${stamp:2:2} ${stamp:0:2} / 00 00 00 00 /g"
}
# A board that gives no value builds the default image.
if [[ -n $board ]] && ! grep -qvE '^[[:space:]]*(#|$)' "$src/Boards/$board.board"; then
  if [[ $(unstamped "$image") == $(unstamped "$build/ErrorLogDxe.efi") ]]; then
    echo "ok   the default image but for the link's timestamp"
  else
    echo "FAIL the default image but for the link's timestamp"; fail=1
  fi
fi
echo "image size: $size bytes"
exit $fail
