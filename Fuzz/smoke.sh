#!/usr/bin/env bash
# Runs every libFuzzer target for a short time from its committed seed
# corpus, one after another, and fails when any of them finds a crash, a
# hang, a leak or a sanitizer report. The corpus is copied to a temporary
# directory first, so the committed one never grows.
#
#   Fuzz/smoke.sh                     20 s per target, building the fuzz preset if needed
#   Fuzz/smoke.sh --seconds 600       a longer run
#   Fuzz/smoke.sh fuzz_print          only the targets named
#   Fuzz/smoke.sh --build-dir DIR     binaries of another fuzz build tree
#   Fuzz/smoke.sh --no-build          use the binaries as they are
#
# A crashing input is kept under <build dir>/fuzz-artifacts/<run>/<target>/
# and the command that replays it is printed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=20
build_dir=$root/build/fuzz
build=1
jobs=${FUZZ_BUILD_JOBS:-4}
targets=()
all_targets=(fuzz_error_log fuzz_hob_walk fuzz_print fuzz_pci_discovery fuzz_decoder)

usage() {
  sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --build-dir) build_dir=$(cd "${2:?}" && pwd); shift 2 ;;
    --no-build) build=0; shift ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "smoke.sh: unknown option $1" >&2; usage ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "smoke.sh: --seconds needs a positive number" >&2; exit 2; }
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

if [[ $build -eq 1 ]]; then
  if [[ $build_dir == "$root/build/fuzz" ]]; then
    if [[ ! -f $build_dir/build.ninja ]]; then
      (cd "$root" && cmake --preset fuzz)
    fi
    (cd "$root" && cmake --build --preset fuzz -j "$jobs")
  else
    cmake --build "$build_dir" -j "$jobs"
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/errlog-fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts_root=$build_dir/fuzz-artifacts/$(date +%Y%m%d-%H%M%S)

failed=()
summary=()
start=$SECONDS
for target in "${targets[@]}"; do
  binary=$build_dir/Fuzz/$target
  seeds=$root/Fuzz/corpus/$target
  if [[ ! -x $binary ]]; then
    if [[ $target == fuzz_decoder ]]; then
      # Built only once Tools/ provides the simulator CLI's library.
      echo "== $target: not built, skipped"
      summary+=("$(printf '%-20s %s' "$target" "skipped (not built)")")
      continue
    fi
    echo "smoke.sh: $binary is missing" >&2
    exit 2
  fi
  [[ -d $seeds ]] || { echo "smoke.sh: no seed corpus $seeds" >&2; exit 2; }

  corpus=$work/$target/corpus
  artifacts=$artifacts_root/$target
  mkdir -p "$corpus" "$artifacts"
  cp "$seeds"/* "$corpus"/
  log=$work/$target/log
  echo "== $target: ${seconds} s from $(ls "$seeds" | wc -l) seeds"
  status=0
  (cd "$work/$target" && "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
     -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1) || status=$?
  executions=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log" | tail -n 1)
  executions=${executions:-?}
  rmdir "$artifacts" 2>/dev/null || true
  if [[ $status -ne 0 ]]; then
    failed+=("$target")
    echo "-- $target failed (exit $status); the end of its output:"
    grep -v '^#[0-9]' "$log" | tail -n 60
    for artifact in "$artifacts"/*; do
      if [[ -e $artifact ]]; then echo "-- replay: $binary $artifact"; fi
    done
    summary+=("$(printf '%-20s %12s executions  FAILED (exit %d)' "$target" "$executions" "$status")")
  else
    summary+=("$(printf '%-20s %12s executions  ok' "$target" "$executions")")
  fi
done

echo
echo "Fuzz smoke run, ${seconds} s per target, $((SECONDS - start)) s in all:"
printf '  %s\n' "${summary[@]}"
rmdir "$artifacts_root" 2>/dev/null || true
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
