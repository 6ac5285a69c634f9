#!/usr/bin/env python3
"""Debian's gdb in batch mode against errlog-sim run --image --gdb: it loads
the symbols with the command the tool printed, breaks at AddErrorLog's first
instruction, reads the step's six values from the registers and the stack
where the calling convention puts them, steps an instruction and a line,
reads them again through the DWARF, shows the frames and continues to the
end; the run's report is the same as without gdb.

  gdb-session.py ERRLOG_SIM IMAGE SCENARIO [--show]

--show prints the session as docs/errlog-sim.md shows it, on port 1234
where that is free, and the checks on stderr."""

import json
import re
import shlex
import shutil
import subprocess
import sys

from gdbtest import ADD_ERROR_LOG, WAIT_SECONDS, Checks, Run, report_without_gdb


def first_add_error_log(steps):
    """The values of the scenario's first AddErrorLog call: "i" is a
    repeat's iteration, from 1."""
    for step in steps:
        if "repeat" in step:
            found = first_add_error_log([step["step"]])
        elif step.get("call") == "AddErrorLog":
            found = [1 if v == "i" else int(v, 0) if isinstance(v, str) else v for v in step["values"]]
        else:
            continue
        if found:
            return found
    return None


def quoted(command):
    """For a shell, in double quotes where that reads better."""
    if "'" in command and not any(c in command for c in '"$`\\!'):
        return f'"{command}"'
    return shlex.quote(command)


def main():
    tool, image, scenario = sys.argv[1:4]
    show = "--show" in sys.argv[4:]
    if shutil.which("gdb") is None:
        sys.exit("gdb-session: gdb is not installed (scripts/install-deps.sh tools installs it)")
    with open(scenario) as f:
        expected = first_add_error_log(json.load(f)["steps"])
    checks = Checks(sys.stderr if show else sys.stdout)
    run = Run(tool, image, scenario, port=1234 if show else None)
    checks.check("the tool prints the command that loads the symbols", run.symbol_command is not None, run.greeting)
    commands = [
        "set pagination off",
        "set filename-display basename",
        run.symbol_command,
        f"target remote 127.0.0.1:{run.port}",
        f"break *'{ADD_ERROR_LOG}'",
        "continue",
        # This in rcx; the values in rdx, r8, r9, then the stack past the
        # return address and the four registers' home slots.
        'printf "values %u %u %u %u %u %u\\n", $rdx, $r8, $r9, '
        "*(unsigned *)($rsp + 0x28), *(unsigned *)($rsp + 0x30), *(unsigned *)($rsp + 0x38)",
        "info symbol $rcx",
        "bt",
        "stepi",
        'printf "pc %#lx\\n", $pc',
        "next",
        "info args",
        "delete",
        "continue",
    ]
    gdb = ["gdb", "-batch", "-nx"] + [arg for command in commands for arg in ("-ex", command)]
    output = subprocess.run(gdb, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=3 * WAIT_SECONDS).stdout
    status, report, rest = run.finish()
    if show:
        print("$ errlog-sim " + shlex.join(run.command[1:]))
        print(run.greeting + rest, end="")
        print("$ gdb -batch -nx " + " ".join("-ex " + quoted(c) for c in commands))
        print(output, end="")
    entry = re.search(r"^Breakpoint 1 at (0x[0-9a-f]+):", output, re.M)
    checks.check("gdb stops at the image's entry first", re.search(r"^ModuleEntryPoint \(", output, re.M), output)
    checks.check("gdb breaks at AddErrorLog", f"Breakpoint 1, {ADD_ERROR_LOG} (" in output, output)
    values = re.search(r"^values (.*)$", output, re.M)
    checks.check(f"the registers and the stack hold the step's values {expected}",
                 values and [int(v) for v in values.group(1).split()] == expected, values and values.group(0))
    checks.check("rcx is the protocol the image installed",
                 re.search(r"^\?mErrorLogAddProtocol@\S+ in section \.data$", output, re.M), output)
    checks.check("bt shows AddErrorLog and its caller",
                 re.search(rf"^#0  {re.escape(ADD_ERROR_LOG)} \(.*\n#1  0x", output, re.M), output)
    stepped = re.search(r"^pc (0x[0-9a-f]+)$", output, re.M)
    checks.check("stepi moves on by one instruction",
                 entry and stepped and 0 < int(stepped.group(1), 16) - int(entry.group(1), 16) <= 15, output)
    checks.check("next reaches the function's first line", re.search(r"^36\t", output, re.M), output)
    names = ["Value%d = %d" % (i, v) for i, v in enumerate(expected)]
    checks.check("the DWARF shows the same values", all(re.search(f"^{n}$", output, re.M) for n in names), output)
    checks.check("gdb sees the run end", "[Inferior 1 (Remote target) exited normally]" in output, output)
    checks.check("the run ends with status 0", status == 0, rest)
    plain_status, plain = report_without_gdb(tool, image, scenario)
    checks.check("the report is the same as without gdb", plain_status == 0 and report == plain and report != "")
    checks.exit()


if __name__ == "__main__":
    main()
