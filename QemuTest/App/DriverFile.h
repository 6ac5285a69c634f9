// A driver image read from a file on the application's own volume: the FAT
// folder the harness lays out, where it puts a copy of the driver that
// `errlog-sim image --set` changed.
#pragma once

#include "Uefi.h"

// Reads the file Name (a path from the volume's root, "\\X.efi") into pool
// memory of EfiBootServicesData; the caller frees *Buffer.
EFI_STATUS QtReadOwnVolumeFile(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle, const CHAR16 *Name,
                               VOID **Buffer, UINTN *Size);
