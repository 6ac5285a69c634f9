#!/usr/bin/env python3
"""The driver's layering: no two folders include each other's files, round
any number of steps, and no two source files call each other.

  check-layering.py includes ROOT FOLDER... [--include-dir DIR]... [--names-also-in DIR]...
      Reads every #include "..." of the .h and .cpp files under ROOT/FOLDER,
      resolved as the compiler does (the including file's folder first, then
      each DIR in order), and fails when the folders' include graph has a
      cycle. An include that resolves outside the folders named is an error
      too: the driver includes only its own files. With --names-also-in, an
      include written without a folder fails when a file under DIR has the
      same name but for its extension: it says which of the two it means.
  check-layering.py uses ARCHIVE
      Reads the driver's static library with nm and fails when two of its
      objects each call a function or read a datum the other defines. The
      checks and messages of Debug.h (DebugAssert, DebugPrint and the tests
      in front of them) are not counted: every library reports through them,
      and the debug library writes its reports with the platform's I/O and
      string operations.

Exit status: 0 no cycle, 1 a cycle or a pair (each printed on standard
output), 2 bad arguments or input (one line on standard error).
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NM_LINE = re.compile(r"^.*?:(?P<member>[^:]+):\s*(?:\S+\s+)?\S\s+(?P<name>\S+)$")
REPORT_FACADE = {"DebugAssert", "DebugAssertEnabled", "DebugPrint", "DebugPrintEnabled", "DebugPrintLevelEnabled"}


class InputError(Exception):
    pass


def folder_of(root, path):
    return os.path.relpath(path, root).split(os.sep)[0]


def resolve(name, including_file, include_dirs):
    for directory in [os.path.dirname(including_file)] + include_dirs:
        candidate = os.path.normpath(os.path.join(directory, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def stems_under(directories):
    stems = {}
    for top in directories:
        if not os.path.isdir(top):
            raise InputError(f"{top}: no such folder")
        for directory, _, files in os.walk(top):
            for file in files:
                stems.setdefault(os.path.splitext(file)[0], os.path.join(directory, file))
    return stems


def include_edges(root, folders, include_dirs, other_stems):
    """{(from_folder, to_folder): 'file:line: #include "name"'} for edges between
    folders, and the bare includes whose name another file has too."""
    edges, unclear = {}, []
    for folder in folders:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            raise InputError(f"{top}: no such folder")
        for directory, _, files in os.walk(top):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp", ".def")):
                    continue
                path = os.path.join(directory, file)
                try:
                    with open(path, encoding="utf-8") as source:
                        lines = source.readlines()
                except (OSError, UnicodeDecodeError) as error:
                    raise InputError(f"{path}: cannot read: {error}")
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = resolve(match.group(1), path, include_dirs)
                    if target is None:
                        continue  # generated (BoardValues.h) or a system header
                    place = f"{os.path.relpath(path, root)}:{number}: #include \"{match.group(1)}\""
                    namesake = other_stems.get(os.path.splitext(match.group(1))[0])
                    if "/" not in match.group(1) and namesake:
                        unclear.append(f"{place}: {os.path.relpath(namesake, root)} has that name too")
                    to = folder_of(root, target)
                    if os.path.relpath(target, root).startswith(".."):
                        to = None
                    if to not in folders:
                        raise InputError(f"{place}: reaches {os.path.relpath(target, root)}, outside the driver")
                    if to != folder:
                        edges.setdefault((folder, to), place)
    return edges, unclear


def find_cycle(nodes, edges):
    """A list of nodes forming a cycle, or None."""
    successors = {node: sorted(b for (a, b) in edges if a == node) for node in nodes}
    state = {node: 0 for node in nodes}  # 0 unseen, 1 on the path, 2 done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for successor in successors[node]:
            if state[successor] == 1:
                return path[path.index(successor):] + [successor]
            if state[successor] == 0:
                cycle = visit(successor)
                if cycle:
                    return cycle
        path.pop()
        state[node] = 2
        return None

    for node in nodes:
        if state[node] == 0:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check_includes(arguments):
    options = {"--include-dir": [], "--names-also-in": []}
    folders = []
    iterator = iter(arguments[1:])
    for argument in iterator:
        if argument in options:
            directory = next(iterator, None)
            if directory is None:
                raise InputError(f"{argument}: needs a folder")
            options[argument].append(os.path.normpath(directory))
        else:
            folders.append(argument)
    if not arguments or not folders:
        raise InputError("includes: needs ROOT and at least one FOLDER")
    root = os.path.normpath(arguments[0])
    edges, unclear = include_edges(root, folders, options["--include-dir"], stems_under(options["--names-also-in"]))
    for place in unclear:
        print(f"an include that does not say which file it means: {place}")
    cycle = find_cycle(folders, edges)
    if cycle:
        print("the folders include each other: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {edges[(a, b)]}")
    if cycle or unclear:
        return 1
    print(f"{len(folders)} folders, {len(edges)} include edges between them, no cycle")
    return 0


def nm(archive, *options):
    try:
        result = subprocess.run(["nm", "-A", *options, archive], capture_output=True, text=True, check=False)
    except OSError as error:
        raise InputError(f"nm: cannot run: {error}")
    if result.returncode != 0:
        raise InputError(f"{archive}: nm failed: {result.stderr.strip().splitlines()[-1:]}")
    # "ARCHIVE:MEMBER:   [VALUE] TYPE NAME"
    for line in result.stdout.splitlines():
        match = NM_LINE.match(line)
        if match:
            yield match.group("member"), match.group("name")


def plain_name(symbol):
    """A C++ function's name without its signature; other symbols unchanged."""
    match = re.match(r"_Z(\d+)", symbol)
    if match:
        length = int(match.group(1))
        return symbol[match.end():match.end() + length]
    return symbol


def check_uses(arguments):
    if len(arguments) != 1:
        raise InputError("uses: needs ARCHIVE")
    archive = arguments[0]
    if not os.path.isfile(archive):
        raise InputError(f"{archive}: no such file")
    defined_by = {}
    for member, symbol in nm(archive, "--defined-only", "--extern-only"):
        defined_by.setdefault(symbol, member)
    uses = {}
    for member, symbol in nm(archive, "--undefined-only"):
        owner = defined_by.get(symbol)
        if owner and owner != member and plain_name(symbol) not in REPORT_FACADE:
            uses.setdefault((member, owner), symbol)
    pairs = sorted((a, b) for (a, b) in uses if (b, a) in uses and a < b)
    for a, b in pairs:
        print(f"{a} and {b} use each other: {a} uses {uses[(a, b)]}, {b} uses {uses[(b, a)]}")
    if pairs:
        return 1
    members = {member for pair in uses for member in pair}
    print(f"{len(members)} objects, {len(uses)} uses between them, no two use each other")
    return 0


def main(argv):
    commands = {"includes": check_includes, "uses": check_uses}
    if len(argv) < 2 or argv[1] not in commands:
        print("usage: check-layering.py includes ROOT FOLDER... [--include-dir DIR]... | uses ARCHIVE",
              file=sys.stderr)
        return 2
    try:
        return commands[argv[1]](argv[2:])
    except InputError as error:
        print(f"check-layering.py: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
