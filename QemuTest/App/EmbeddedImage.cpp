// QEMU_TEST_DRIVER_PATH names the driver image; the build makes this file
// depend on it, so a rebuilt driver is embedded again.
#ifndef QEMU_TEST_DRIVER_PATH
#error "QEMU_TEST_DRIVER_PATH must name the driver image"
#endif

__asm__(
    ".section .rdata,\"dr\"\n"
    ".p2align 4\n"
    ".globl QtDriverImage\n"
    "QtDriverImage:\n"
    ".incbin \"" QEMU_TEST_DRIVER_PATH "\"\n"
    ".globl QtDriverImageEnd\n"
    "QtDriverImageEnd:\n"
    ".byte 0\n"
    ".text\n");
