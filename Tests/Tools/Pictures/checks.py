"""What the picture checks share: their command line and their verdict."""
import os
import sys


def arguments():
    """(errlog-sim, work directory, [SCENARIO.json] or [], a name for files and lines)."""
    errlog_sim, work_dir = sys.argv[1], sys.argv[2]
    scenario = sys.argv[3:4]
    name = os.path.splitext(os.path.basename(scenario[0]))[0] if scenario else "default"
    os.makedirs(work_dir, exist_ok=True)
    return errlog_sim, work_dir, scenario, name


def finish(name, failures, summary):
    """Prints each failure and the summary; exits 1 when anything failed."""
    for failure in failures:
        print(f"{name}: {failure}")
    print(f"{name}: {summary}, {len(failures)} failures")
    sys.exit(1 if failures else 0)
