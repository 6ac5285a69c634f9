// The structures of the PI firmware file system that errlog's tools write
// and read: firmware volume headers, firmware files and their sections. Only
// what those tools use is named. Layouts (offsets in bytes, little-endian):
//
//   volume header  ZeroVector[16] FileSystemGuid[16] FvLength:64@32
//                  Signature "_FVH"@40 Attributes:32@44 HeaderLength:16@48
//                  Checksum:16@50 ExtHeaderOffset:16@52 Reserved:8@54
//                  Revision:8@55, then the block map @56: (NumBlocks:32,
//                  Length:32) pairs ended by (0, 0)
//   file header    Name[16] HeaderChecksum:8@16 DataChecksum:8@17 Type:8@18
//                  Attributes:8@19 Size:24@20 State:8@23, and ExtendedSize:64@24
//                  for a large file (24 or 32 bytes)
//   section        Size:24@0 Type:8@3, and ExtendedSize:32@4 when Size is
//                  0xFFFFFF (4 or 8 bytes); a GUID-defined section goes on with
//                  SectionDefinitionGuid[16] DataOffset:16 Attributes:16
//
// Files start 8-byte aligned from the volume's start, sections 4-byte aligned
// from the file's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fw {

// A GUID's 16 bytes as the structures hold it (first three fields
// little-endian).
using Guid = std::array<uint8_t, 16>;
constexpr Guid MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  return {uint8_t(d1),
          uint8_t(d1 >> 8),
          uint8_t(d1 >> 16),
          uint8_t(d1 >> 24),
          uint8_t(d2),
          uint8_t(d2 >> 8),
          uint8_t(d3),
          uint8_t(d3 >> 8),
          d4[0],
          d4[1],
          d4[2],
          d4[3],
          d4[4],
          d4[5],
          d4[6],
          d4[7]};
}
// 8-4-4-4-12 upper-case hex.
std::string GuidText(const Guid &guid);

// File systems a volume header names.
constexpr Guid kFileSystem2 = MakeGuid(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
constexpr Guid kFileSystem3 = MakeGuid(0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A});

constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
constexpr size_t kVolumeSignatureOffset = 40;
constexpr size_t kVolumeBlockMapOffset = 56;
constexpr uint8_t kVolumeRevision = 2;
// Volume attributes (EFI_FVB_ATTRIBUTES_2).
constexpr uint32_t kVolumeReadEnabledCap = 0x00000002;
constexpr uint32_t kVolumeReadStatus = 0x00000004;
constexpr uint32_t kVolumeMemoryMapped = 0x00000400;
constexpr uint32_t kVolumeErasePolarity = 0x00000800;  // erased bytes read 0xFF
constexpr uint32_t kVolumeAlignment8 = 0x00030000;

constexpr size_t kFileHeaderSize = 24;
constexpr size_t kLargeFileHeaderSize = 32;
constexpr size_t kFileAlignment = 8;
// File types.
constexpr uint8_t kFileTypeDriver = 0x07;  // a DXE driver
constexpr uint8_t kFileTypePad = 0xF0;
// File attributes.
constexpr uint8_t kFileLargeFile = 0x01;
constexpr uint8_t kFileChecksum = 0x40;  // the data checksum is computed, not fixed
// The data checksum of a file whose attributes do not ask for one.
constexpr uint8_t kFixedDataChecksum = 0xAA;
// File state bits, as written with erase polarity 0; with polarity 1 the
// byte holds their complement.
constexpr uint8_t kStateHeaderConstruction = 0x01;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateHeaderInvalid = 0x20;

constexpr size_t kSectionHeaderSize = 4;
constexpr size_t kLargeSectionHeaderSize = 8;
constexpr size_t kSectionAlignment = 4;
// Section types.
constexpr uint8_t kSectionCompression = 0x01;
constexpr uint8_t kSectionGuidDefined = 0x02;
constexpr uint8_t kSectionDisposable = 0x03;
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionDxeDepex = 0x13;
constexpr uint8_t kSectionVersion = 0x14;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionVolumeImage = 0x17;
// Dependency expression opcodes.
constexpr uint8_t kDepexTrue = 0x06;
constexpr uint8_t kDepexEnd = 0x08;

// What to add to `bytes` so that their 8-bit (16-bit little-endian word) sum
// is zero.
uint8_t Checksum8(std::span<const uint8_t> bytes);
uint16_t Checksum16(std::span<const uint8_t> bytes);

constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The file header's checksum: the header with both checksum bytes and the
// state taken as zero.
uint8_t FileHeaderChecksum(std::span<const uint8_t> header);

}  // namespace fw
