#!/usr/bin/env bash
# Every global the driver's code writes must be marked MODULE_GLOBAL
# (Platform/Include/ModuleGlobal.h): the host build boots the driver many
# times in one process and puts back only the marked ones, so an unmarked
# one would carry one boot's state into the next.
#   check-module-globals.sh LIBRARY
set -euo pipefail
library=$1
# objdump -t: "VALUE FLAGS SECTION SIZE NAME" per symbol, objects flagged O;
# writable data outside the marked section is a .data or .bss one.
# AddressSanitizer's one-byte __odr_asan markers are its own, not the driver's.
unmarked=$(objdump -t "$library" | awk '
  /file format/ { object = $1 }
  $0 ~ / O / && $(NF-2) ~ /^\.(data|bss|tdata|tbss)/ && $NF !~ /^__odr_asan/ { print object " " $NF }')
marked=$(objdump -t "$library" | awk '$0 ~ / O / && $(NF-2) == "errlog_module_globals"' | wc -l)
if [[ -n "$unmarked" ]]; then
  echo "writable globals of the driver not marked MODULE_GLOBAL:" >&2
  echo "$unmarked" >&2
  exit 1
fi
if [[ "$marked" -eq 0 ]]; then
  echo "$library: no global in the errlog_module_globals section" >&2
  exit 1
fi
echo "$marked marked globals, none unmarked"
