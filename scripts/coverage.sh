#!/usr/bin/env bash
# The coverage of the built images that the test command's runs gathered:
# every `errlog-sim run --image` of the tests writes an lcov tracefile, and
# the test ImageCoverageTable merges them per image into
# build/host/image-coverage/BOARD.info. This renders each with genhtml
# (Debian's lcov) as build/coverage/BOARD/index.html; without merged
# tracefiles it runs the image tests first (ctest -L image).
#
#   scripts/coverage.sh              the HTML reports
#   scripts/coverage.sh --write-doc  and docs/coverage.md: what of the default
#                                    image did not run, each line with the why
#                                    docs/coverage-reasons.txt gives
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
write_doc=0
case ${1:-} in
  "") ;;
  --write-doc) write_doc=1 ;;
  *) echo "coverage.sh: unknown option $1 (--write-doc)" >&2; exit 2 ;;
esac
scripts/install-deps.sh build >/dev/null

merged=build/host/image-coverage
if ! compgen -G "$merged/*.info" >/dev/null; then
  echo "== image tests, for their coverage"
  cmake --preset host >/dev/null
  cmake --build --preset host -j "$(nproc)" >/dev/null
  ctest --preset host -L image -j "$(nproc)" >/dev/null
fi

for trace in "$merged"/*.info; do
  board=$(basename "$trace" .info)
  out=build/coverage/$board
  rm -rf "$out"
  mkdir -p "$out"
  if ! genhtml --quiet --title "ErrorLogDxe.efi ($board), the test command's runs" --prefix "$root" \
       --output-directory "$out" "$trace" >"$out/genhtml.log" 2>&1; then
    cat "$out/genhtml.log" >&2
    echo "coverage.sh: genhtml failed on $trace" >&2
    exit 1
  fi
  rm -f "$out/genhtml.log"
  echo "$board: $out/index.html"
done

if [[ $write_doc -eq 1 ]]; then
  python3 scripts/coverage-doc.py "$merged/default.info" build/uefi/ErrorLogDxe.debug.efi \
    build/host/image-coverage.md docs/coverage-reasons.txt docs/coverage.md
  echo "docs/coverage.md written"
fi
