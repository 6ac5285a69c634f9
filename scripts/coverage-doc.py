#!/usr/bin/env python3
"""Writes docs/coverage.md: what of the default image the test command's runs
never executed, line by line, each with why.

    coverage-doc.py TRACEFILE DEBUG_FILE TABLE.md REASONS OUT.md

TRACEFILE is the default image's merged tracefile (build/host/image-coverage/
default.info, which the test command writes), DEBUG_FILE its
ErrorLogDxe.debug.efi, TABLE.md the test command's coverage table
(build/host/image-coverage.md). The instructions are objdump's, their lines
addr2line's (binutils); an instruction the line table gives no line is
named by its function. REASONS says why each
such line did not run: lines "FILE | SOURCE TEXT | KIND | WHY", the source
text as the line holds it without its indentation. Exit status 1 when a line
that did not run has no reason there, or a reason names a line that ran or
is gone; 2 on bad input.
"""
import pathlib
import re
import subprocess
import sys

KINDS = {
    "cannot fail": "a check that cannot fail with this build's settings and callers",
    "no caller": "a path that only a caller this image does not have would take",
    "another board": "reachable only on another board",
}


def fail(message, status=2):
    print(f"coverage-doc.py: {message}", file=sys.stderr)
    sys.exit(status)


def run(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        fail(f"{' '.join(args[:3])} ...: {error}")


def read_trace(path):
    executed, instructions, lines = set(), None, {}
    source = None
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("# code "):
            instructions = int(line.split()[3])
        elif line.startswith("# executed "):
            executed.add(int(line.split()[2], 16))
        elif line.startswith("SF:"):
            source = line[3:]
        elif line.startswith("DA:"):
            number, count = line[3:].split(",")[:2]
            lines[(source, int(number))] = int(count)
    if instructions is None:
        fail(f"{path}: no '# code' line: not a tracefile of errlog-sim")
    return executed, instructions, lines


def code_instructions(debug_file):
    """(RVA, text) of every instruction objdump finds in the code."""
    base = re.search(r"^ImageBase\s+([0-9a-fA-F]+)$", run(["objdump", "-p", debug_file]), re.M)
    if not base:
        fail(f"{debug_file}: objdump shows no ImageBase")
    base = int(base.group(1), 16)
    found = []
    for line in run(["objdump", "-d", "--insn-width=16", debug_file]).splitlines():
        m = re.match(r"^ +([0-9a-f]+):\t[0-9a-f ]+\t(.*)$", line)
        if m:
            found.append((int(m.group(1), 16) - base, m.group(2).split("#")[0].strip()))
    return base, found


def function_name(mangled):
    """AddErrorLog of ?AddErrorLog@@YA_K...@Z (the image is built for the MSVC target)."""
    m = re.match(r"^\?([A-Za-z_][A-Za-z0-9_]*)@", mangled)
    return m.group(1) if m else mangled


def source_text(root, relative, line):
    """The source line, without its indentation; for an instruction at no line, where it is."""
    if isinstance(line, str):
        return f"(in {line}, at no line)"
    try:
        return (root / relative).read_text().splitlines()[line - 1].strip()
    except (OSError, IndexError):
        return ""


def read_reasons(path):
    reasons = {}
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 4 or parts[2] not in KINDS:
            fail(f"{path}:{number}: not FILE | SOURCE TEXT | KIND | WHY with KIND one of {', '.join(KINDS)}")
        reasons[(parts[0], parts[1])] = (parts[2], parts[3])
    return reasons


def main():
    if len(sys.argv) != 6:
        fail("usage: coverage-doc.py TRACEFILE DEBUG_FILE TABLE.md REASONS OUT.md")
    trace, debug_file, table, reasons_path, out = sys.argv[1:]
    executed, total, line_counts = read_trace(trace)
    base, instructions = code_instructions(debug_file)
    if len(instructions) != total:
        fail(f"{trace} counts {total} instructions, objdump finds {len(instructions)} in {debug_file}")
    root = pathlib.Path(__file__).resolve().parent.parent

    answers = run(["addr2line", "-f", "-e", debug_file] + [hex(base + rva) for rva, _ in instructions]).splitlines()
    place = {}
    for i, (rva, _) in enumerate(instructions):
        file, _, number = answers[2 * i + 1].split(" (discriminator")[0].rpartition(":")
        place[rva] = (file, int(number) if number.isdigit() and number != "0" else function_name(answers[2 * i]))

    missed = {}  # (file, line or function) -> instructions not executed
    for rva, _ in instructions:
        if rva not in executed:
            missed[place[rva]] = missed.get(place[rva], 0) + 1

    reasons = read_reasons(reasons_path)
    used, rows, unexplained = set(), [], []
    kinds = {}
    for (file, number), count in sorted(missed.items(), key=lambda item: (item[0][0], str(item[0][1]).zfill(6))):
        relative = str(pathlib.Path(file).resolve().relative_to(root)) if file.startswith(str(root)) else file
        text = source_text(root, relative, number)
        key = (relative, text)
        if key not in reasons:
            unexplained.append(f"{relative}:{number}: {text}")
            continue
        used.add(key)
        kind, why = reasons[key]
        kinds[kind] = kinds.get(kind, 0) + count
        ran = "" if not isinstance(number, int) else "never run" if line_counts.get((file, number)) == 0 else "partly run"
        shown = text.replace("|", "\\|")
        link = f"[`{relative}:{number}`](../{relative}#L{number})" if isinstance(number, int) else f"`{relative}`"
        rows.append(f"| {link} | `{shown}` | "
                    f"{count} | {ran} | {kind}: {why} |")
    stale = [f"{f}: {t}" for f, t in reasons if (f, t) not in used]
    if unexplained or stale:
        for line in unexplained:
            print(f"coverage-doc.py: {reasons_path} gives no reason why {line} did not run", file=sys.stderr)
        for line in stale:
            print(f"coverage-doc.py: {reasons_path} explains {line}, which ran or is no longer there",
                  file=sys.stderr)
        return 1

    not_run = total - len(executed)
    doc = [
        "# Coverage of the image",
        "",
        "Written by `scripts/coverage.sh --write-doc` from the test command's runs of the built images",
        "(`scripts/test.sh`: every `errlog-sim run --image` its tests make writes an lcov tracefile, and",
        "`ImageCoverageTable` merges them per image; [errlog-sim.md](errlog-sim.md#coverage-of-the-image)).",
        "`scripts/coverage.sh` renders them as HTML: `build/coverage/BOARD/index.html`.",
        "",
        pathlib.Path(table).read_text().split("\n\nMerged")[0],
        "",
        "Instructions are those of the code section as objdump decodes it one after the other; lines are",
        "those the DWARF line table gives an instruction. A line counts as executed when any of its",
        "instructions ran.",
        "",
        "## What of the default image did not run, and why",
        "",
        f"{not_run} of its {total} instructions did not run: "
        + "; ".join(f"{count} in {KINDS[kind]}" for kind, count in sorted(kinds.items())) + ".",
        "",
        "| line | source | instructions not run | | why |",
        "|---|---|---:|---|---|",
        *rows,
        "",
    ]
    pathlib.Path(out).write_text("\n".join(doc))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, IndexError) as error:
        fail(f"{error}")
