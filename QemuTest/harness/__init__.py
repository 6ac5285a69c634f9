"""The QEMU harness's parts (run-qemu-test.py puts them together): what each
scenario is, what a run needs before a boot, the checks of the driver image,
the boot itself, the reading of the serial ports and of QEMU's interrupt
log, the verdicts, the report and the gdb session."""
