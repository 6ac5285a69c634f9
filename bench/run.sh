#!/usr/bin/env bash
# Builds what the benchmarks need (the bench and uefi presets), runs them and
# prints every table as Markdown. With --write-doc it also rewrites the
# figures section of docs/performance.md.
#
#   bench/run.sh [--write-doc]
#
# Needs valgrind for the instruction counts. Builds with at most 4 jobs.
set -euo pipefail

usage() { echo "usage: bench/run.sh [--write-doc]" >&2; }

write_doc=false
for arg in "$@"; do
  case "$arg" in
    --write-doc) write_doc=true ;;
    -h | --help) usage; exit 0 ;;
    *) usage; exit 2 ;;
  esac
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
doc=docs/performance.md
begin='<!-- figures:begin -->'
end='<!-- figures:end -->'
if $write_doc && ! { grep -qxF "$begin" "$doc" && grep -qxF "$end" "$doc"; }; then
  echo "run.sh: $doc has no $begin ... $end section" >&2
  exit 1
fi
# valgrind for the instruction counts, and the compilers.
"$root/scripts/install-deps.sh" build bench >&2

# Build output goes to stderr, so that stdout is the tables alone.
{
  [ -f build/bench/build.ninja ] || cmake --preset bench
  cmake --build --preset bench -j 4 --target errlog_bench errlog-sim
  [ -f build/uefi/build.ninja ] || cmake --preset uefi
  cmake --build --preset uefi -j 4
} >&2

bench=build/bench/bench/errlog_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compiler() { # the first line of --version of a build's C++ compiler
  local path
  path=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "build/$1"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)
  "$path" --version | head -n 1
}

{
  echo "Produced by \`bench/run.sh\`: host build \`bench\` preset ($(compiler bench), -O3), image \`uefi\` preset" \
    "($(compiler uefi)), $(valgrind --version)."
  echo
  "$bench" tables
  "$bench" image build/uefi/ErrorLogDxe.efi
  for name in $("$bench" cases); do
    if ! valgrind --tool=callgrind \
      --callgrind-out-file="$work/$name.callgrind" \
      "$bench" run-case "$name" "$work/$name.counts" >"$work/$name.log" 2>&1; then
      cat "$work/$name.log" >&2
      echo "run.sh: case $name failed" >&2
      exit 1
    fi
  done
  "$bench" instructions "$work"
  bench/growth.py --tool build/bench/errlog-sim
} >"$work/figures.md"
cat "$work/figures.md"

if $write_doc; then
  awk -v begin="$begin" -v end="$end" -v figures="$work/figures.md" '
    $0 == begin { print; print ""; while ((getline line < figures) > 0) print line; print ""; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }
  ' "$doc" >"$work/doc.md"
  cp "$work/doc.md" "$doc"
  echo "run.sh: figures written to $doc" >&2
fi
