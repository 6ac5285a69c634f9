#!/usr/bin/env bash
# Installs the Debian packages a group of jobs needs, when they are missing.
#   scripts/install-deps.sh build qemu bench tools
# As root it installs them; otherwise it prints the exact command and fails.
set -euo pipefail

declare -A GROUP=(
  [build]="cmake ninja-build binutils lcov g++ gcc-multilib libgtest-dev libgmock-dev clang-14 lld-14 llvm-14 libclang-rt-14-dev nlohmann-json3-dev libcli11-dev libcapstone-dev libunicorn-dev"
  [qemu]="qemu-system-x86 u-boot-qemu mtools dosfstools u-boot-tools"
  [bench]="valgrind"
  [tools]="sigrok-cli librsvg2-bin uefitool-cli gdb"
)

wanted=()
for group in "${@:-build}"; do
  [[ -n "${GROUP[$group]:-}" ]] || { echo "install-deps: unknown group '$group' (build, qemu, bench, tools)" >&2; exit 2; }
  for package in ${GROUP[$group]}; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || wanted+=("$package")
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

line="apt-get install -y --no-install-recommends ${wanted[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages. As root, run:" >&2
  echo "  apt-get update && $line" >&2
  exit 1
fi
echo "Installing: ${wanted[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$line >/dev/null
