"""The checks the test application (QemuTest/App) must report in each
scenario, by name: a check that never ran is a failure, not a silent skip."""

COMMON_CHECKS = ["cmos-prepared", "driver-load", "driver-code-type"]
HANDOVER_CHECKS = COMMON_CHECKS + [
    "hob-list-published", "hob-list-in-system-table", "driver-start", "uarts-set-up-alike",
    "image-handle-add-protocol", "add-protocol-members",
    "image-handle-acquire-protocol", "acquire-protocol-members",
    "image-handle-installed-marker", "installed-marker-null-interface",
    "installed-marker-only-on-image-handle", "locate-protocol-add", "locate-protocol-acquire",
    "image-handle-debug-mask-protocol", "debug-mask-revision", "debug-mask-get-status",
    "debug-mask-build-level", "debug-mask-set-status", "debug-mask-set-read-back", "debug-mask-restored",
    "handover-drain-status", "handover-drain-count", "handover-drain-entries",
    "handover-drain-tail-zero", "handover-drain-no-overrun",
    "drain-again-status", "drain-again-empty", "drain-again-zeroed",
    "full-notify-registered", "add-status", "full-notify-once", "full-notify-at-128th",
    "full-marker-new-handle", "full-marker-on-notified-handle", "full-marker-handle-count",
    "overwrite-drain-status", "overwrite-drain-count", "overwrite-drain-newest-oldest-first",
    "overwrite-drain-no-overrun", "overwrite-drain-again-empty",
    "signal-none-before", "signal-first-status", "signal-first-handle", "signal-second-status",
    "signal-second-handle", "signal-handles-distinct", "signal-marker-on-both-handles",
    "interrupts-off-kept",
    "decoy-hob-untouched",
]
# The same client checks on the patched copy, which the application reads
# from its volume; the first mask is the patched level, not CMOS's.
PATCHED_LEVEL_CHECKS = ["driver-file-read"] + [
    "debug-mask-patched-level" if name == "debug-mask-build-level" else name for name in HANDOVER_CHECKS]
NO_LOG_HOB_CHECKS = COMMON_CHECKS + [
    "hob-list-published", "hob-list-in-system-table", "driver-start", "decoy-hob-untouched",
    "failed-entry-no-add-protocol", "failed-entry-no-acquire-protocol",
    "failed-entry-no-installed-marker", "failed-entry-no-debug-mask-protocol",
]
# Checks the application makes before it starts the driver, in a run the
# driver is expected to end.
NO_HOB_LIST_CHECKS_BEFORE_START = COMMON_CHECKS + ["no-hob-list"]

# pci-uart: handover's checks on the board's image, read from the volume,
# and the application's look at the PCI bridge and UART.
PCI_UART_CHECKS = ["driver-file-read"] + HANDOVER_CHECKS + [
    "pci-uart-as-listed", "pci-uart-fifos-off-before-driver", "pci-io-decode-off-before-driver",
    "pci-uart-command", "pci-bridge-command", "pci-uart-bar-kept", "pci-uart-fifos-on",
]
# no-com2: handover's checks, COM2's comparison with COM1 replaced by a look
# at each port.
NO_COM2_CHECKS = [name for name in HANDOVER_CHECKS if name != "uarts-set-up-alike"] + [
    "com2-absent", "com1-present", "com1-set-up",
]
