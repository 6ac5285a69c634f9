# The checks the image tests make of errlog-sim, sourced with $tool (the
# errlog-sim binary) and $work (a scratch directory) set.
fail=0
check() {  # name, condition as a command
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}
# Runs errlog-sim with the arguments; leaves status, stdout and stderr in
# $status, $work/out and $work/err.
sim() {
  status=0
  "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
}
has() { grep -qE -- "$1" "$work/${2:-out}"; }
one_line() { [[ $(wc -l <"$work/err") -eq 1 ]] && grep -qE -- "$1" "$work/err"; }
sum() { sha256sum "$1" | cut -d' ' -f1; }
