#!/usr/bin/env bash
# Builds every preset and runs every test: the host tests (the real image
# under QEMU among them), the freestanding image, and a short run of each
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh build qemu tools

echo "== image (uefi preset)"
cmake --preset uefi >/dev/null
cmake --build --preset uefi -j "$jobs"

echo "== fuzz targets, smoke run"
if [[ -x Fuzz/smoke.sh ]]; then
  Fuzz/smoke.sh --seconds "${FUZZ_SECONDS:-15}" --jobs "$jobs"
fi

echo "== host build and tests"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

# What ImageComparisonTable summed up: the scenarios run on the host build
# and on the built image, and what differed.
echo "== host build against the image"
cat build/host/image-comparison.md
