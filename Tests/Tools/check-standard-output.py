#!/usr/bin/env python3
"""errlog-sim's standard output as a process sees it: a write that fails
(/dev/full) is exit status 1 with one line, and a reader that closes the pipe
early ends the tool by SIGPIPE with nothing on stderr, also when SIGPIPE was
ignored by whoever started it.

    check-standard-output.py ERRLOG_SIM WORK_DIR
"""
import os
import signal
import subprocess
import sys

FULL = "errlog-sim: standard output: cannot write: No space left on device\n"


def to_full(command, ignore_pipe):
    with open("/dev/full", "w") as full:
        run = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True)
    return run.returncode, run.stderr


def closed_early(command, ignore_pipe):
    """Reads one line, then closes the pipe while the tool is still writing."""
    setup = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore_pipe else None
    tool = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=setup)
    tool.stdout.readline()
    tool.stdout.close()
    err = tool.stderr.read().decode(errors="replace")
    return tool.wait(), err


def main():
    errlog_sim, work_dir = sys.argv[1], sys.argv[2]
    os.makedirs(work_dir, exist_ok=True)
    dump = os.path.join(work_dir, "dump.bin")
    subprocess.run([errlog_sim, "run", "--dump-log", dump], stdout=subprocess.DEVNULL, check=True)
    killed = -signal.SIGPIPE
    cases = [
        # (how stdout goes, arguments, SIGPIPE ignored, status, stderr); each
        # closed_early one writes more than a pipe holds.
        (to_full, ["run"], False, 1, FULL),
        (to_full, ["run", "--json", "--trace"], False, 1, FULL),
        (to_full, ["decode", dump], False, 1, FULL),
        (to_full, ["decode", dump, "--scenario", "-"], False, 1, FULL),
        (closed_early, ["run", "--trace"], False, killed, ""),
        (closed_early, ["run", "--trace"], True, killed, ""),
        (closed_early, ["run", "--vcd", "-", "--vcd-each-access"], True, killed, ""),
    ]
    failures = 0
    for how, args, ignore_pipe, status, err in cases:
        got_status, got_err = how([errlog_sim, *args], ignore_pipe)
        if (got_status, got_err) != (status, err):
            failures += 1
            print(f"{how.__name__} {' '.join(args)} (SIGPIPE {'ignored' if ignore_pipe else 'default'}): "
                  f"status {got_status}, stderr {got_err!r}; expected {status}, {err!r}")
    print(f"{len(cases)} cases, {failures} failures")
    sys.exit(1 if failures else 0)


main()
