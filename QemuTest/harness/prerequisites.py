"""What a run needs before the first boot: QEMU and its firmware, the test
applications and driver images of the uefi build, and the host build's
errlog-sim."""

import os
import shutil
import subprocess

from harness.console import fail_setup, rel, say

QEMU_TEST_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_packages(args):
    script = os.path.join(QEMU_TEST_DIR, "install-deps.sh")
    if args.install_deps:
        # Quick when everything is there; installs what is missing as root.
        if subprocess.call(["bash", script]) != 0:
            fail_setup("%s failed" % script)
    missing = []
    if shutil.which("qemu-system-x86_64") is None:
        missing.append("qemu-system-x86_64")
    if not os.path.exists(args.firmware):
        missing.append(args.firmware)
    if missing:
        fail_setup("missing %s; run %s (as root), or pass --install-deps" % (", ".join(missing), script))


def build(args):
    cache = os.path.join(args.build_dir, "CMakeCache.txt")
    if not os.path.exists(cache):
        command = ["cmake", "--preset", "uefi"]
        if os.path.abspath(args.build_dir) != os.path.join(os.path.abspath(args.source_dir), "build", "uefi"):
            command += ["-B", args.build_dir]
        say("qemu test: configuring: " + " ".join(command))
        if subprocess.call(command, cwd=args.source_dir, stdout=subprocess.DEVNULL) != 0:
            fail_setup("configuring the uefi build failed")
    command = ["cmake", "--build", args.build_dir, "-j", "4", "--target", "ErrorLogQemuTestApps"]
    say("qemu test: building: " + " ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0 and b"unknown target 'ErrorLogQemuTestApps'" in result.stdout:
        # A tree configured before QemuTest/CMakeLists.txt existed.
        say("qemu test: reconfiguring %s" % rel(args.build_dir))
        if subprocess.call(["cmake", args.build_dir], stdout=subprocess.DEVNULL) == 0:
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        say(result.stdout.decode(errors="replace")[-6000:])
        if b"unknown target 'ErrorLogQemuTestApps'" in result.stdout:
            fail_setup("the uefi build has no ErrorLogQemuTestApps target: it has no ErrorLogDxe target, or "
                       "does not add QemuTest")
        fail_setup("building the test applications failed")


def find_errlog_sim(args):
    """errlog-sim from the host build: the one --errlog-sim names, or
    SOURCE/build/host/errlog-sim, configured and built when needed."""
    if args.errlog_sim:
        if not os.access(args.errlog_sim, os.X_OK):
            fail_setup("no errlog-sim at %s" % args.errlog_sim)
        return args.errlog_sim
    host = os.path.join(args.source_dir, "build", "host")
    tool = os.path.join(host, "errlog-sim")
    if args.no_build:
        if not os.access(tool, os.X_OK):
            fail_setup("no %s: build it (cmake --build --preset host --target errlog-sim) or drop --no-build" % tool)
        return tool
    if not os.path.exists(os.path.join(host, "CMakeCache.txt")):
        say("qemu test: configuring: cmake --preset host")
        if subprocess.call(["cmake", "--preset", "host"], cwd=args.source_dir, stdout=subprocess.DEVNULL) != 0:
            fail_setup("configuring the host build (for errlog-sim) failed")
    command = ["cmake", "--build", host, "-j", "4", "--target", "errlog-sim"]
    say("qemu test: building: " + " ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        say(result.stdout.decode(errors="replace")[-6000:])
        fail_setup("building errlog-sim failed")
    return tool

