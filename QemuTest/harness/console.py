"""How the harness speaks: progress and verdicts on standard output, a set-up
failure as one line and exit status 2."""

import os
import sys


def rel(path):
    """A path relative to the working directory when it lies below it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def say(text=""):
    print(text, flush=True)


def fail_setup(text):
    say("qemu test: " + text)
    sys.exit(2)
