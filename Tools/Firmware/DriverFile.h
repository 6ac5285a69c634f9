// ErrorLogDxe as firmware integrators take it: a DXE driver file of the
// firmware file system (ErrorLogDxe.ffs) and a volume holding only that file
// (ErrorLogDxe.fv), both written beside every built ErrorLogDxe.efi
// (Tools/Firmware/ErrlogFfs.cpp). docs/firmware-file.md says why the dependency
// expression is TRUE.
#pragma once

#include <span>
#include <string_view>

#include "Tools/Firmware/FirmwareWriter.h"

namespace errlogsim {

// The file's name in every firmware volume: fixed, the same for every board.
constexpr fw::Guid kDriverFileGuid =
    fw::MakeGuid(0xAF902E9C, 0x7DF5, 0x47AD, {0xB0, 0x49, 0xD7, 0x82, 0x03, 0x60, 0xD9, 0x3A});
constexpr std::string_view kDriverFileName = "ErrorLogDxe";
// The version section's build number; its string is the project's version.
constexpr uint16_t kDriverBuildNumber = 0;
// Volume blocks of 4 KiB, a flash erase block.
constexpr uint32_t kDriverVolumeBlockSize = 0x1000;

// The driver file: type DXE driver, data checksummed, and in this order a
// dependency expression of TRUE END, the version, the name and `pe`.
fw::Bytes DriverFile(std::span<const uint8_t> pe, std::string_view version);
// A volume holding only `file`.
fw::Bytes DriverVolume(std::span<const uint8_t> file);

}  // namespace errlogsim
