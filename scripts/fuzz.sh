#!/usr/bin/env bash
# Runs libFuzzer targets from their committed seed corpora and prints a
# Markdown table of executions, executions a second and findings per target.
# Each target starts from a copy of Fuzz/corpus/<target>/ in a temporary
# directory, so the committed corpus never grows.
#
#   scripts/fuzz.sh --minutes 10          every target for 10 minutes, one after another
#   scripts/fuzz.sh --minutes 10 --jobs 5 five targets at once
#   scripts/fuzz.sh --seconds 20 fuzz_print   only the targets named
#   --build-jobs N     compile jobs when building the fuzz preset (default 4, or FUZZ_BUILD_JOBS)
#   --build-dir DIR    binaries of another fuzz build tree
#   --no-build         use the binaries as they are
#
# Exits 1 when any target finds a crash, a hang, a leak, a sanitizer report
# or a failed check; the end of its output and the command that replays the
# input, kept under <build dir>/fuzz-artifacts/<run>/<target>/, are printed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${FUZZ_SCRIPT_NAME:-fuzz.sh}
seconds=60
build_dir=$root/build/fuzz
build=1
build_jobs=${FUZZ_BUILD_JOBS:-4}
jobs=1
targets=()
all_targets=(fuzz_error_log fuzz_hob_walk fuzz_print fuzz_pci_discovery fuzz_decoder fuzz_image)

usage() {
  sed -n '2,17p' "$root/scripts/fuzz.sh" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Stops unless option $1 has a positive number $2.
positive() {
  [[ ${2:-} =~ ^[0-9]+$ && $2 -gt 0 ]] || { echo "$name: $1 needs a positive number" >&2; exit 2; }
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --minutes) positive "$@"; seconds=$(($2 * 60)); shift 2 ;;
    --seconds) positive "$@"; seconds=$2; shift 2 ;;
    --jobs) positive "$@"; jobs=$2; shift 2 ;;
    --build-jobs) positive "$@"; build_jobs=$2; shift 2 ;;
    --build-dir) build_dir=$(cd "${2:?}" && pwd); shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    -*) echo "$name: unknown option $1" >&2; usage ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

if [[ $build -eq 1 ]]; then
  # fuzz_image runs the uefi preset's image, read when it starts.
  if [[ " ${targets[*]} " == *" fuzz_image "* ]]; then
    (cd "$root" && cmake --preset uefi >/dev/null && cmake --build --preset uefi -j "$build_jobs")
  fi
  if [[ $build_dir == "$root/build/fuzz" ]]; then
    if [[ ! -f $build_dir/build.ninja ]]; then
      (cd "$root" && cmake --preset fuzz)
    fi
    (cd "$root" && cmake --build --preset fuzz -j "$build_jobs")
  else
    cmake --build "$build_dir" -j "$build_jobs"
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/errlog-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts_root=$build_dir/fuzz-artifacts/$(date +%Y%m%d-%H%M%S)

# One target into $work/<target>/: its log, and `status` with libFuzzer's exit
# status once it has ended.
run_target() {
  local target=$1 binary=$build_dir/Fuzz/$1 seeds=$root/Fuzz/corpus/$1
  local dir=$work/$target artifacts=$artifacts_root/$target
  mkdir -p "$dir/corpus" "$artifacts"
  cp "$seeds"/* "$dir/corpus"/
  echo "== $target: ${seconds} s from $(ls "$seeds" | wc -l) seeds"
  local status=0
  (cd "$dir" && "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
     -artifact_prefix="$artifacts/" "$dir/corpus" >"$dir/log" 2>&1) || status=$?
  rmdir "$artifacts" 2>/dev/null || true
  echo "$status" >"$dir/status"
}

runnable=()
skipped=()
for target in "${targets[@]}"; do
  if [[ ! -x $build_dir/Fuzz/$target ]]; then
    if [[ $target == fuzz_decoder ]]; then
      # Built only once Tools/ provides the simulator CLI's library.
      echo "== $target: not built, skipped"
      skipped+=("$target")
      continue
    fi
    echo "$name: $build_dir/Fuzz/$target is missing" >&2
    exit 2
  fi
  [[ -d $root/Fuzz/corpus/$target ]] || { echo "$name: no seed corpus $root/Fuzz/corpus/$target" >&2; exit 2; }
  runnable+=("$target")
done

start=$SECONDS
running=0
for target in "${runnable[@]}"; do
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

# libFuzzer's final count of a target, "?" when it printed none.
final_stat() { awk -v key="stat::$2:" '$1 == key {value = $2} END {print value == "" ? "?" : value}' "$work/$1/log"; }
# 1234567 as 1,234,567.
grouped() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"; }

failed=()
rows=()
for target in "${runnable[@]}"; do
  dir=$work/$target
  status=$(cat "$dir/status" 2>/dev/null || echo 2)
  executions=$(final_stat "$target" number_of_executed_units)
  rate=$(final_stat "$target" average_exec_per_sec)
  findings=0
  for artifact in "$artifacts_root/$target"/{crash,leak,timeout,oom}-*; do
    if [[ -e $artifact ]]; then findings=$((findings + 1)); fi
  done
  outcome=$findings
  if [[ $status -ne 0 ]]; then
    failed+=("$target")
    [[ $findings -gt 0 ]] || outcome="none kept (exit $status)"
    echo
    echo "-- $target failed (exit $status); the end of its output:"
    grep -v '^#[0-9]' "$dir/log" | tail -n 60
    for artifact in "$artifacts_root/$target"/*; do
      if [[ -e $artifact ]]; then echo "-- replay: $build_dir/Fuzz/$target $artifact"; fi
    done
  fi
  rows+=("$(printf '| `%s` | %s | %s | %s |' "$target" "$(grouped "$executions")" "$(grouped "$rate")" "$outcome")")
done
for target in "${skipped[@]}"; do rows+=("$(printf '| `%s` | not built | | |' "$target")"); done

echo
echo "Fuzzing, ${seconds} s per target, $jobs at once, $((SECONDS - start)) s in all:"
echo
echo "| Target | Executions | Executions a second | Findings |"
echo "|---|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
rmdir "$artifacts_root" 2>/dev/null || true
if [[ ${#failed[@]} -gt 0 ]]; then
  echo
  echo "FAILED: ${failed[*]}"
  exit 1
fi
