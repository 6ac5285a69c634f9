#!/usr/bin/env python3
"""Sums up the comparisons of host build and image that the image tests made.

    comparison-table.py DIR OUT.md

DIR holds one JSON file per test process that compared runs, KIND-PID.json
with KIND "examples" (a docs/examples scenario) or "tools" (a test of the
tool), each with the first "test" that compared, "scenarios", "accesses",
"differences" and "notCompared" (counts by why).
Prints the table as Markdown and writes it to OUT.md. Exit status 1 when a
comparison found a difference or none was made, 2 on a file that is not such
a summary.
"""
import json
import pathlib
import sys


def main():
    if len(sys.argv) != 3:
        print("usage: comparison-table.py DIR OUT.md", file=sys.stderr)
        return 2
    directory, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    rows = {"examples": [0, 0, 0, []], "tools": [0, 0, 0, []]}
    not_compared = {}
    for path in sorted(directory.glob("*.json")):
        try:
            summary = json.loads(path.read_text())
            counts = [int(summary[key]) for key in ("scenarios", "accesses", "differences")]
            test = str(summary["test"])
            skipped = {str(k): int(v) for k, v in summary["notCompared"].items()}
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
            print(f"{path}: not a comparison summary: {error}", file=sys.stderr)
            return 2
        kind = path.name.split("-")[0]
        if kind not in rows:
            print(f"{path}: not a kind of comparison this table has", file=sys.stderr)
            return 2
        row = rows[kind]
        for i in range(3):
            row[i] += counts[i]
        row[3].append(test.rsplit("/", 1)[-1])
        for why, count in skipped.items():
            not_compared[why] = not_compared.get(why, 0) + count

    names = {"examples": "docs/examples, each on its board's image",
             "tools": "the tool's tests (errlog_tool_tests ErrlogSim*)"}
    lines = ["| runs compared, host build against image | scenarios | accesses compared | differences |",
             "|---|---:|---:|---:|"]
    total = [0, 0, 0]
    for key in ("examples", "tools"):
        scenarios, accesses, differences, _ = rows[key]
        lines.append(f"| {names[key]} | {scenarios} | {accesses} | {differences} |")
        total = [total[0] + scenarios, total[1] + accesses, total[2] + differences]
    lines.append(f"| all | {total[0]} | {total[1]} | {total[2]} |")
    lines.append("")
    lines.append("Examples compared: " + (", ".join(sorted(rows["examples"][3])) or "none") + ".")
    lines.append(f"Tool tests that ran a scenario: {len(rows['tools'][3])}.")
    if not_compared:
        lines.append("Tool-test runs not compared: " +
                     "; ".join(f"{why} {count}" for why, count in sorted(not_compared.items())) + ".")
    text = "\n".join(lines) + "\n"
    print(text, end="")
    out.write_text(text)
    if total[0] == 0:
        print("comparison-table.py: no comparison was made", file=sys.stderr)
        return 1
    return 1 if total[2] != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
