#!/usr/bin/env bash
# A short run of every libFuzzer target from its committed seed corpus: 20 s
# per target, one after another, building the fuzz preset if needed. The
# run is scripts/fuzz.sh's; every option of that script works here too and
# a later --seconds wins.
#
#   Fuzz/smoke.sh                     20 s per target
#   Fuzz/smoke.sh --seconds 5         a shorter run
#   Fuzz/smoke.sh fuzz_print          only the targets named
#
# Exits 1 when any target finds something, printing the replay command.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_SCRIPT_NAME=smoke.sh exec "$root/scripts/fuzz.sh" --seconds 20 "$@"
