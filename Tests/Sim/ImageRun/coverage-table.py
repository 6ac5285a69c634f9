#!/usr/bin/env python3
"""Merges the tracefiles that the image runs of the tests wrote, per image.

    coverage-table.py RUNS OUTDIR OUT.md

RUNS holds one lcov tracefile per run of an image (errlog-sim run --image
with ERRLOG_IMAGE_COVERAGE_DIR set; Tools/Run/LcovTrace.h says what its '#'
lines carry). Runs of images with the same code (the default image and the
default board's, which differ in the link's timestamp alone) are one image;
each board's own is another. For each, OUTDIR/BOARD.info gets the merged
tracefile: line counts added up, the instructions executed by any run.
Prints the table as Markdown and writes it to OUT.md. Exit status 1 when no
run wrote a tracefile, 2 on a file that is not such a tracefile.
"""
import pathlib
import sys


class Image:
    def __init__(self, code, instructions):
        self.code = code
        self.instructions = instructions
        self.paths = set()
        self.runs = 0
        self.executed = {}  # RVA -> count
        self.lines = {}     # source file -> {line: count}
        self.functions = {}  # source file -> {name: [line, count]}


def board_of(path):
    """The board an image was built for, from where the uefi preset puts it."""
    parts = pathlib.PurePath(path).parts
    return parts[-2] if len(parts) >= 3 and parts[-3] == "boards" else "default"


def read_run(path, images):
    image = None
    source = None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        where = f"{path}:{number}"
        if line.startswith("# image "):
            run_path = line[len("# image "):]
        elif line.startswith("# code "):
            code, instructions = line.split()[2:4]
            image = images.setdefault(code, Image(code, int(instructions)))
            image.runs += 1
            image.paths.add(run_path)
        elif line.startswith("# executed "):
            rva, count = line.split()[2:4]
            image.executed[int(rva, 16)] = image.executed.get(int(rva, 16), 0) + int(count)
        elif line.startswith("SF:"):
            if image is None:
                raise ValueError(f"{where}: a source file before the '# code' line")
            source = image.lines.setdefault(line[3:], {})
            functions = image.functions.setdefault(line[3:], {})
        elif line.startswith("FN:"):
            number_text, name = line[3:].split(",", 1)
            functions.setdefault(name, [int(number_text), 0])
        elif line.startswith("FNDA:"):
            count, name = line[5:].split(",", 1)
            functions[name][1] += int(count)
        elif line.startswith("DA:"):
            number_text, count = line[3:].split(",")[:2]
            source[int(number_text)] = source.get(int(number_text), 0) + int(count)
    if image is None:
        raise ValueError(f"{path}: no '# code' line: not a tracefile of errlog-sim")


def write_merged(image, out):
    lines = [f"TN:errlog_sim", *(f"# image {p}" for p in sorted(image.paths)),
             f"# code {image.code} {image.instructions}",
             *(f"# executed 0x{rva:x} {count}" for rva, count in sorted(image.executed.items()))]
    for source, counts in sorted(image.lines.items()):
        lines.append(f"SF:{source}")
        functions = sorted(image.functions.get(source, {}).items())
        lines += [f"FN:{n},{name}" for name, (n, _) in functions]
        lines += [f"FNDA:{c},{name}" for name, (_, c) in functions]
        if functions:
            lines += [f"FNF:{len(functions)}", f"FNH:{sum(1 for _, (_, c) in functions if c)}"]
        lines += [f"DA:{n},{c}" for n, c in sorted(counts.items())]
        lines += [f"LF:{len(counts)}", f"LH:{sum(1 for c in counts.values() if c)}", "end_of_record"]
    out.write_text("\n".join(lines) + "\n")


def percent(part, whole):
    return f"{100.0 * part / whole:.1f}%" if whole else "-"


def main():
    if len(sys.argv) != 4:
        print("usage: coverage-table.py RUNS OUTDIR OUT.md", file=sys.stderr)
        return 2
    runs, outdir, out = (pathlib.Path(a) for a in sys.argv[1:])
    images = {}
    for path in sorted(runs.glob("*.info")):
        try:
            read_run(path, images)
        except (OSError, ValueError, IndexError, KeyError, AttributeError, UnboundLocalError) as error:
            print(f"{path}: not a tracefile of an image run: {error}", file=sys.stderr)
            return 2
    outdir.mkdir(parents=True, exist_ok=True)
    for old in outdir.glob("*.info"):
        old.unlink()

    rows = ["| image run by the tests | runs | lines executed | lines never run | instructions executed |",
            "|---|---:|---:|---:|---:|"]
    named = set()
    for image in sorted(images.values(), key=lambda i: (board_of(min(i.paths)) != "default", min(i.paths))):
        board = "/".join(sorted({board_of(p) for p in image.paths}))
        if board in named:  # another build of the same board, with other code
            board += "-" + image.code
        named.add(board)
        write_merged(image, outdir / f"{board.replace('/', '+')}.info")
        all_lines = sum(len(c) for c in image.lines.values())
        hit = sum(1 for c in image.lines.values() for n in c.values() if n)
        executed = len(image.executed)
        rows.append(f"| {board} | {image.runs} | {hit} of {all_lines} ({percent(hit, all_lines)}) | "
                    f"{all_lines - hit} | {executed} of {image.instructions} "
                    f"({percent(executed, image.instructions)}) |")
    text = "\n".join(rows) + "\n\nMerged tracefiles: " + str(outdir) + "/BOARD.info " + \
        "(scripts/coverage.sh renders them).\n"
    print(text, end="")
    out.write_text(text)
    if not images:
        print("coverage-table.py: no image run wrote a tracefile", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
