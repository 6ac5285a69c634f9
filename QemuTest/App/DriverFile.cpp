/*
 * Goes from the image handle to the loaded-image record, from there to the file system on the same
 * device, and reads one file from its root whole into pool memory. The size comes from seeking to
 * the end and asking for the position, so no file-information call is needed. One status runs
 * through the steps after the open, each running only if those before it succeeded, and whatever
 * was opened is closed on success and failure alike.
 */
#include "DriverFile.h"

namespace {

// The members of the UEFI file protocols this reader calls; the others only
// hold their places.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)
  (EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  EFI_UNUSED_SERVICE Delete;
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_UNUSED_SERVICE Write;
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kSimpleFileSystemGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr UINT64 kFileModeRead = 1;
// SetPosition to this moves to the end of the file.
constexpr UINT64 kEndOfFile = ~0ull;
// EFI_END_OF_FILE: the read gave fewer bytes than the file holds.
constexpr EFI_STATUS kShortRead = ENCODE_ERROR(31);

}  // namespace

EFI_STATUS QtReadOwnVolumeFile(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle, const CHAR16 *Name,
                               VOID **Buffer, UINTN *Size) {
  *Buffer = NULL;
  *Size = 0;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = BootServices->HandleProtocol(ImageHandle, &kLoadedImageGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = NULL;
  Status = BootServices->HandleProtocol(Loaded->DeviceHandle, &kSimpleFileSystemGuid, (VOID **)&Volume);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = NULL;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = NULL;
  Status = Root->Open(Root, &File, Name, kFileModeRead, 0);
  if (!EFI_ERROR(Status)) {
    UINT64 End = 0;
    Status = File->SetPosition(File, kEndOfFile);
    if (!EFI_ERROR(Status)) {
      Status = File->GetPosition(File, &End);
    }
    if (!EFI_ERROR(Status)) {
      // Without this rewind the read would start at the end of the file and deliver nothing.
      Status = File->SetPosition(File, 0);
    }
    if (!EFI_ERROR(Status)) {
      Status = BootServices->AllocatePool(EfiBootServicesData, (UINTN)End, Buffer);
    }
    if (!EFI_ERROR(Status)) {
      // Read goes in as the buffer's capacity and comes back as the bytes delivered. A successful
      // read of fewer than End bytes becomes kShortRead, so a truncated image is not passed on as
      // a whole one. After a failure here *Buffer is NULL again while *Size keeps the delivered
      // count, so callers go by the status.
      UINTN Read = (UINTN)End;
      Status = File->Read(File, &Read, *Buffer);
      *Size = Read;
      if (!EFI_ERROR(Status) && Read != End) {
        Status = kShortRead;
      }
      if (EFI_ERROR(Status)) {
        BootServices->FreePool(*Buffer);
        *Buffer = NULL;
      }
    }
    File->Close(File);
  }
  Root->Close(Root);
  return Status;
}
