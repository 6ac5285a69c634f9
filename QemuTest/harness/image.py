"""The driver image, as errlog-sim image --json reports it: where a scenario's
image and its debug twin are, what the harness checks of their settings
before the boot, and the headers the symbolizer and gdb need."""

import hashlib
import json
import os
import subprocess

from harness.scenarios import PATCHED_FILE


def image_facts(tool, path):
    """errlog-sim image --json on path: (facts, None) or (None, its error)."""
    result = subprocess.run([tool, "image", path, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        return None, "errlog-sim image exited %d: %s" % (result.returncode,
                                                        result.stderr.decode(errors="replace").strip())
    return json.loads(result.stdout), None


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def image_verdicts(args, scenario, fat):
    """What the harness checks of the driver image before the boot: in
    handover, that the image as built leaves the level to CMOS; in
    patched-level, that errlog-sim wrote the copy on the volume with the
    level set, changed nothing else, and left the image as it was."""
    verdicts = []
    if not scenario.checks_image():
        return verdicts
    driver = os.path.join(args.build_dir, "ErrorLogDxe.efi")
    facts, error = image_facts(args.errlog_sim, driver)
    if facts is None:
        return [(False, "the image as built: " + error)]
    settings = facts["settings"]
    levels = ", ".join("%s 0x%X" % item for item in settings.items())
    if scenario.build_level:
        verdicts.append((settings["DebugPrintLevelDefault"] == 0,
                         "the image as built holds %s (errlog-sim image): DebugPrintLevelDefault 0 leaves the level "
                         "to CMOS" % levels))
    if scenario.patch:
        verdicts += patched_copy_verdicts(args, scenario, fat, driver, facts)
    return verdicts


def patched_copy_verdicts(args, scenario, fat, driver, facts):
    """errlog-sim image --set writes the copy on the volume; facts: those of
    the image as built."""
    verdicts = []
    settings = facts["settings"]
    copy = os.path.join(fat, PATCHED_FILE)
    command = [args.errlog_sim, "image", driver]
    for name, value in scenario.patch.items():
        command += ["--set", "%s=0x%X" % (name, value)]
    command += ["-o", copy]
    before = digest(driver)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    verdicts.append((result.returncode == 0, "errlog-sim image ErrorLogDxe.efi %s -o %s: exit %d%s" % (
        " ".join(command[3:-2]), PATCHED_FILE, result.returncode,
        (": " + result.stderr.decode(errors="replace").strip()) if result.returncode else "")))
    verdicts.append((digest(driver) == before, "ErrorLogDxe.efi itself untouched"))
    if result.returncode != 0:
        return verdicts
    patched, error = image_facts(args.errlog_sim, copy)
    if patched is None:
        return verdicts + [(False, "the copy: " + error)]
    wanted = dict(settings, **scenario.patch)
    verdicts.append((patched["settings"] == wanted, "the copy reads back %s" % ", ".join(
        "%s 0x%X" % item for item in patched["settings"].items())))
    # Only the bytes of the values set may differ.
    allowed = set()
    for field in facts["settingsRecord"]["fields"]:
        if field["name"] in scenario.patch:
            allowed.update(range(field["fileOffset"], field["fileOffset"] + field["size"]))
    with open(driver, "rb") as handle:
        original = handle.read()
    with open(copy, "rb") as handle:
        changed = handle.read()
    differing = [i for i in range(min(len(original), len(changed))) if original[i] != changed[i]]
    verdicts.append((bool(len(original) == len(changed) and differing and set(differing) <= allowed),
                     "the copy differs from ErrorLogDxe.efi in %d bytes, all in the values set" % len(differing)
                     if len(original) == len(changed) else "the copy has another size"))
    return verdicts


def image_dir(args, scenario):
    """Where the scenario's driver image and its debug twin are: a board's
    folder (cmake/Image.cmake), or the build's own."""
    return os.path.join(args.build_dir, "boards", scenario.board) if scenario.board else args.build_dir


def debug_image(args, scenario):
    """The scenario's image with its DWARF, which the symbolizer and gdb read."""
    return os.path.join(image_dir(args, scenario), "ErrorLogDxe.debug.efi")


def debug_image_headers(args, scenario):
    """(preferred base, entry point RVA) of the scenario's debug image, or None
    when errlog-sim image cannot read it."""
    facts, _ = image_facts(args.errlog_sim, debug_image(args, scenario))
    return (facts["imageBase"], facts["entryPoint"]) if facts else None
