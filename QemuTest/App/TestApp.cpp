// The test application: plays the earlier boot phase (CMOS settings and a
// HOB list with the error log), loads and starts the embedded driver, then
// hands over to the client checks and ends QEMU with the verdict.
//
// QEMU_TEST_SCENARIO picks what the earlier boot phase leaves:
//   0 handover     a HOB list with the log in a chosen state; the client checks
//   1 no-log-hob   a HOB list without the log; the entry must fail with
//                  EFI_NOT_FOUND and leave nothing installed
//   2 no-hob-list  no HOB list at all, as this firmware boots: what the driver
//                  does is for the harness to judge from the serial ports
//   3 patched-level  as handover, but the driver is the copy the harness made
//                  with `errlog-sim image --set DebugPrintLevelDefault=...`,
//                  read from this application's volume, and CMOS selects
//                  level 0: only the level in the image's data lets the
//                  driver speak
//   4 pci-uart     as handover, on a machine with a PCI 16550 behind a bridge;
//                  the driver is the qemu-pci-uart board's image, which lists
//                  that path in SerialPciDeviceList, read from this
//                  application's volume. Before the start the application takes
//                  I/O decode away in both Command registers and turns the
//                  UART's FIFOs off; after it, it checks what the driver left
//   5 no-com2      as handover, on a machine with no UART at 0x2F8
//   6 q35-pci-uart as pci-uart, on QEMU's q35 machine with the 16550 behind a
//                  PCI Express root port; the driver is the qemu-q35-pci-uart
//                  board's image
#include "ClientShim.h"
#include "DriverFile.h"
#include "EmbeddedImage.h"
#include "HandOff.h"
#include "LegacyUarts.h"
#include "PciUart.h"
#include "PortIo.h"
#include "Report.h"
#include "Uefi.h"

#ifndef QEMU_TEST_SCENARIO
#define QEMU_TEST_SCENARIO 0
#endif

namespace {

constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kAddGuid = ERROR_LOG_ADD_PROTOCOL_GUID;
constexpr EFI_GUID kAcquireGuid = ERROR_LOG_ACQUIRE_PROTOCOL_GUID;
constexpr EFI_GUID kInstalledGuid = ERROR_LOG_INSTALLED_MARKER_GUID;
constexpr EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

constexpr bool kPatchedLevel = QEMU_TEST_SCENARIO == 3;
constexpr bool kQ35PciUart = QEMU_TEST_SCENARIO == 6;
constexpr bool kPciUart = QEMU_TEST_SCENARIO == 4 || kQ35PciUart;
constexpr bool kNoCom2 = QEMU_TEST_SCENARIO == 5;
// Scenarios whose driver is a file on this application's volume rather than
// the embedded image.
constexpr bool kDriverFromVolume = kPatchedLevel || kPciUart;

// CMOS 0x6F: baud select 0; 0x7A-0x7D: the print level, little-endian: errors
// only, or 0 (no message at all) where the image's data holds the level.
constexpr UINT8 kBaudSelect = 0x00;
constexpr UINT32 kCmosLevel = kPatchedLevel ? 0 : 0x80000000u;

// The driver files the harness puts on the volume (run-qemu-test.py): for
// patched-level the copy it gives DebugPrintLevelDefault kPatchedDebugMask
// (PATCHED_LEVEL there), for pci-uart and q35-pci-uart the board's image.
const CHAR16 *const kVolumeDriverFile = reinterpret_cast<const CHAR16 *>(
    kQ35PciUart ? u"\\ErrorLogDxe-qemu-q35-pci-uart.efi"
                : (kPciUart ? u"\\ErrorLogDxe-qemu-pci-uart.efi" : u"\\ErrorLogDxe-level.efi"));

// The PCI UART's path, as the scenario's board lists it.
constexpr PciUartPath kPciUartPath =
    kQ35PciUart ? PciUartPath{{0, 0x1C, 0},
                              {1, 0, 0},
                              "a PCI Express root port at 00:1C.0 with secondary bus 1, a serial controller at "
                              "01:00.0 with an I/O BAR 0 that has an address"}
                : PciUartPath{{0, 5, 0},
                              {1, 1, 0},
                              "a PCI-to-PCI bridge at 00:05.0 with secondary bus 1, a serial controller at 01:01.0 "
                              "with an I/O BAR 0 that has an address"};
constexpr UINTN kPatchedDebugMask = 0x80000004u;

// isa-debug-exit codes: QEMU exits with 33 for a pass, 35 for a failure.
constexpr UINT8 kExitPass = 0x10;
constexpr UINT8 kExitFail = 0x11;

EFI_BOOT_SERVICES *gBS;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = (const UINT8 *)&A;
  const UINT8 *Y = (const UINT8 *)&B;
  for (int I = 0; I < 16; ++I) {
    if (X[I] != Y[I]) {
      return false;
    }
  }
  return true;
}

VOID *ConfigurationTable(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID &Guid) {
  for (UINTN I = 0; I < SystemTable->NumberOfTableEntries; ++I) {
    if (SameGuid(SystemTable->ConfigurationTable[I].VendorGuid, Guid)) {
      return SystemTable->ConfigurationTable[I].VendorTable;
    }
  }
  return NULL;
}

UINTN HandleCount(const EFI_GUID &Protocol) {
  EFI_HANDLE Handles[8];
  UINTN Size = sizeof Handles;
  EFI_STATUS Status = gBS->LocateHandle(ByProtocol, &Protocol, NULL, &Size, Handles);
  if (Status == EFI_NOT_FOUND) {
    return 0;
  }
  return EFI_ERROR(Status) ? (UINTN)-1 : Size / sizeof(EFI_HANDLE);
}

void PrepareCmos() {
  QtCmosWrite(0x6F, kBaudSelect);
  for (UINT8 I = 0; I < 4; ++I) {
    QtCmosWrite((UINT8)(0x7A + I), (UINT8)(kCmosLevel >> (8 * I)));
  }
  UINT64 Read = QtCmosRead(0x6F);
  for (UINT8 I = 0; I < 4; ++I) {
    Read |= (UINT64)QtCmosRead((UINT8)(0x7A + I)) << (8 * (I + 1));
  }
  QtCheckValue("cmos-prepared", Read, (UINT64)kCmosLevel << 8 | kBaudSelect, "CMOS 0x7D..0x7A,0x6F read back");
}

// "<What>-image-base" and "<What>-image-size": where the firmware put the
// image, for a debugger and for the harness to place a faulting address.
void NoteImage(bool Driver, EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(Image, &kLoadedImageGuid, (VOID **)&Loaded)) && Loaded != NULL) {
    QtNote(Driver ? "driver-image-base" : "app-image-base", (UINT64)(UINTN)Loaded->ImageBase);
    QtNoteCount(Driver ? "driver-image-size" : "app-image-size", Loaded->ImageSize);
  }
}

// The members put the interrupt flag back as they found it. This firmware
// (U-Boot's) runs the application with interrupts off and has no handler for
// the timer's interrupt, so the flag must not be set here: the check is that
// an append and a drain made with it off, through the image's own cli and
// flag restore, leave it off. Neither is the 128th append, so no marker is
// installed.
void CheckInterruptFlagKept(EFI_HANDLE Driver) {
  ErrorLogAddProtocol *Add = NULL;
  ErrorLogAcquireProtocol *Acquire = NULL;
  gBS->HandleProtocol(Driver, &kAddGuid, (VOID **)&Add);
  gBS->HandleProtocol(Driver, &kAcquireGuid, (VOID **)&Acquire);
  if (Add == NULL || Acquire == NULL) {
    QtCheck("interrupts-off-kept", 0, "the driver's protocols for the interrupt-flag check");
    return;
  }
  static ErrorLogSnapshot Snapshot;
  bool Found = QtInterruptsEnabled();
  QtNote("interrupt flag as the firmware runs the application", Found);
  QtDisableInterrupts();
  EFI_STATUS AddStatus = Add->AddErrorLog(Add, 0xF1A6, 1, 2, 3, 4, 5);
  bool AfterAdd = QtInterruptsEnabled();
  EFI_STATUS AcquireStatus = Acquire->AcquireErrorLog(Acquire, &Snapshot);
  bool AfterAcquire = QtInterruptsEnabled();
  if (Found) {
    QtEnableInterrupts();
  }
  QtCheck("interrupts-off-kept",
          AddStatus == EFI_SUCCESS && AcquireStatus == EFI_SUCCESS && Snapshot.EntryCount == 1 &&
              Snapshot.Entries[0].Values[0] == 0xF1A6 && !AfterAdd && !AfterAcquire,
          "AddErrorLog and AcquireErrorLog called with interrupts off return with them off");
}

void RunHandOver(EFI_HANDLE Driver, const HandOff &State) {
  if (kNoCom2) {
    // CMOS 0x6F selects 115200 baud; the board's format is 8N1.
    QtCheckCom1SetUp(1, 0x03);
  } else {
    QtCheckUartsAlike();
  }

  ClientShim Shim = {};
  Shim.DriverImageHandle = Driver;
  Shim.HandleProtocol = gBS->HandleProtocol;
  Shim.CreateEvent = gBS->CreateEvent;
  Shim.CloseEvent = gBS->CloseEvent;
  Shim.RegisterProtocolNotify = gBS->RegisterProtocolNotify;
  // The firmware's search type is an enum of int size: the same register.
  Shim.LocateHandle = reinterpret_cast<decltype(Shim.LocateHandle)>(gBS->LocateHandle);
  Shim.LocateProtocol = gBS->LocateProtocol;
  Shim.HandedOver = State.Unread;
  Shim.HandedOverCount = kHandOverUnread;
  Shim.HandedOverTotalCount = kHandOverTotalCount;
  if (kPatchedLevel) {
    Shim.ExpectedDebugMask = kPatchedDebugMask;
    Shim.DebugMaskCheck = "debug-mask-patched-level";
    Shim.DebugMaskWhat = "GetDebugMask: the DebugPrintLevelDefault patched into the image's data, not CMOS's 0";
  } else {
    Shim.ExpectedDebugMask = kCmosLevel;
    Shim.DebugMaskCheck = "debug-mask-build-level";
    Shim.DebugMaskWhat = "GetDebugMask: the image as built (DebugPrintLevelDefault 0) takes CMOS 0x7A-0x7D's level";
  }
  Shim.Check = QtCheck;
  Shim.CheckValue = QtCheckValue;
  Shim.CheckCount = QtCheckCountValue;
  Shim.Note = QtNote;
  Shim.NoteCount = QtNoteCount;
  RunClientChecks(&Shim);
  CheckInterruptFlagKept(Driver);

  QtCheck("decoy-hob-untouched", QtChecksum(State.Decoy, State.DecoySize) == State.DecoyChecksum,
          "the GUID HOB of the other name is byte for byte as built");
  // Whether the driver works on the HOB's copy in place is its own affair;
  // these say what the handed-over buffer holds now.
  QtNoteCount("hob log TotalCount", State.Log->TotalCount);
  QtNoteCount("hob log ReadIndex", State.Log->ReadIndex);
  QtNoteCount("hob log WriteIndex", State.Log->WriteIndex);
  QtNoteCount("hob log EmptyFlag", State.Log->EmptyFlag);
}

void RunFailedEntry(EFI_HANDLE Driver, const HandOff &State) {
  // A failed entry: the firmware unloads the image, and nothing the driver
  // installed may be left behind pointing into it.
  if (State.Decoy != NULL) {
    QtCheck("decoy-hob-untouched", QtChecksum(State.Decoy, State.DecoySize) == State.DecoyChecksum,
            "the GUID HOB of the other name is byte for byte as built");
  }
  QtCheckCountValue("failed-entry-no-add-protocol", HandleCount(kAddGuid), 0, "handles with ErrorLogAddProtocol");
  QtCheckCountValue("failed-entry-no-acquire-protocol", HandleCount(kAcquireGuid), 0,
                    "handles with ErrorLogAcquireProtocol");
  QtCheckCountValue("failed-entry-no-installed-marker", HandleCount(kInstalledGuid), 0,
                    "handles with ErrorLogInstalledMarker");
  QtCheckCountValue("failed-entry-no-debug-mask-protocol", HandleCount(kDebugMaskGuid), 0,
                    "handles with EFI_DEBUG_MASK_PROTOCOL");
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  QtNote("loaded-image lookup status after the failed start",
         gBS->HandleProtocol(Driver, &kLoadedImageGuid, (VOID **)&Loaded));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  constexpr const char *kStart[] = {"qemu-test start scenario=handover",    "qemu-test start scenario=no-log-hob",
                                    "qemu-test start scenario=no-hob-list", "qemu-test start scenario=patched-level",
                                    "qemu-test start scenario=pci-uart",    "qemu-test start scenario=no-com2",
                                    "qemu-test start scenario=q35-pci-uart"};
  constexpr bool kExpectSuccess = QEMU_TEST_SCENARIO == 0 || kPatchedLevel || kPciUart || kNoCom2;
  gBS = SystemTable->BootServices;
  gBS->SetWatchdogTimer(0, 0, 0, NULL);
  QtNoteText(kStart[QEMU_TEST_SCENARIO]);
  NoteImage(false, ImageHandle);

  PrepareCmos();

  HandOff State = {};
  if (QEMU_TEST_SCENARIO == 2) {
    QtCheck("no-hob-list", ConfigurationTable(SystemTable, kHobListGuid) == NULL, "the firmware publishes no HOB list");
  } else {
    EFI_STATUS Status = QtBuildHobList(gBS, kExpectSuccess, &State);
    if (!EFI_ERROR(Status)) {
      Status = gBS->InstallConfigurationTable(&kHobListGuid, State.HobList);
    }
    QtCheckValue("hob-list-published", Status, EFI_SUCCESS, "HOB list built and installed as a configuration table");
    QtCheck("hob-list-in-system-table",
            State.HobList != NULL && ConfigurationTable(SystemTable, kHobListGuid) == State.HobList,
            "the system table's EFI_HOB_LIST_GUID entry is our list");
  }

  VOID *DriverBytes = (VOID *)QtDriverImage;
  UINTN DriverSize = (UINTN)(QtDriverImageEnd - QtDriverImage);
  EFI_STATUS Status = EFI_SUCCESS;
  if (kDriverFromVolume) {
    Status = QtReadOwnVolumeFile(gBS, ImageHandle, kVolumeDriverFile, &DriverBytes, &DriverSize);
    QtCheckValue("driver-file-read", Status, EFI_SUCCESS,
                 kPciUart ? "the board's image read from this application's volume"
                          : "the patched driver read from this application's volume");
  }
  EFI_HANDLE Driver = NULL;
  if (!EFI_ERROR(Status)) {
    Status = gBS->LoadImage(FALSE, ImageHandle, NULL, DriverBytes, DriverSize, &Driver);
    if (kDriverFromVolume) {
      gBS->FreePool(DriverBytes);  // LoadImage made its own copy
    }
  }
  QtCheckValue("driver-load", Status, EFI_SUCCESS,
               kDriverFromVolume ? "LoadImage of the driver file" : "LoadImage of the embedded driver");
  if (!EFI_ERROR(Status)) {
    QtNoteCount("driver-file-size", (UINT64)DriverSize);
    NoteImage(true, Driver);
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
    gBS->HandleProtocol(Driver, &kLoadedImageGuid, (VOID **)&Loaded);
    QtCheckValue("driver-code-type", Loaded != NULL ? (UINT64)Loaded->ImageCodeType : ~0ull, EfiBootServicesCode,
                 "the firmware loaded it as a boot-service driver");

    if (kNoCom2) {
      QtCheckCom2Absent();
    } else {
      // COM2 as the firmware leaves it, the registers the divisor read does
      // not show: what compare-traces.py holds the simulator's scenario to.
      QtNote("com2-interrupt-enable before the driver", QtIn8(kCom2Base + 1));
      QtNote("com2-interrupt-identification before the driver", QtIn8(kCom2Base + 2));
      QtNote("com2-modem-control before the driver", QtIn8(kCom2Base + 4));
      QtNote("com2-modem-status before the driver", QtIn8(kCom2Base + 6));
      UartSetting Com2Before = QtReadUart(kCom2Base);
      QtNote("com2-divisor before the driver", Com2Before.Divisor);
      QtNote("com2-line-control before the driver", Com2Before.LineControl);
    }
    PciUartFound PciUart = {};
    if (kPciUart) {
      PciUart = QtPreparePciUart(kPciUartPath);
    }

    Status = gBS->StartImage(Driver, NULL, NULL);
    if (kExpectSuccess) {
      QtCheckValue("driver-start", Status, EFI_SUCCESS, "StartImage");
      if (kPciUart) {
        QtCheckPciUart(kPciUartPath, PciUart);
      }
      if (!EFI_ERROR(Status)) {
        RunHandOver(Driver, State);
      }
    } else {
      QtCheckValue("driver-start", Status, EFI_NOT_FOUND, "StartImage without a log HOB");
      RunFailedEntry(Driver, State);
    }
  }

  QtResult();
  QtDebugExit(QtFailureCount() == 0 ? kExitPass : kExitFail);
  return QtFailureCount() == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
