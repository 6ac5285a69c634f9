"""The FAT folder a scenario boots from: the application as the removable
media's bootx64.efi and, for a board's scenario, the board's image beside it."""

import os
import shutil

from harness.console import fail_setup
from harness.image import image_dir
from harness.scenarios import BOARD_FILE


def prepare(args, scenario):
    """A fresh folder for the scenario's files: (that folder, the FAT folder
    inside it)."""
    work = os.path.join(args.work_dir, scenario.name)
    shutil.rmtree(work, ignore_errors=True)
    fat = os.path.join(work, "fat")
    os.makedirs(os.path.join(fat, "efi", "boot"))
    app = os.path.join(args.build_dir, "QemuTest", scenario.app)
    if not os.path.exists(app):
        fail_setup("no %s: build the uefi preset first" % app)
    shutil.copyfile(app, os.path.join(fat, "efi", "boot", "bootx64.efi"))
    if scenario.board:
        image = os.path.join(image_dir(args, scenario), "ErrorLogDxe.efi")
        if not os.path.exists(image):
            fail_setup("no %s: the uefi build makes each board's image" % image)
        shutil.copyfile(image, os.path.join(fat, BOARD_FILE % scenario.board))
    return work, fat
