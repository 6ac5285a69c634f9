// The C clients on a driver booted on the simulated board: the one built
// with the header's base types, the one built with its own, and the one that
// also declares the debug mask protocol itself.
#include <gtest/gtest.h>

#include "Sim/Testbed.h"

extern "C" {
int ErrorLogClientRun(ErrorLogAddProtocol *Add, ErrorLogAcquireProtocol *Acquire, EFI_DEBUG_MASK_PROTOCOL *Mask);
int ErrorLogFirmwareTypesClientRun(EFI_HANDLE ImageHandle,
                                   EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE, const EFI_GUID *, VOID **));
int ErrorLogDebugMaskClientRun(EFI_HANDLE ImageHandle,
                               EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE, const EFI_GUID *, VOID **));
}

namespace {

using sim::Testbed;

TEST(CClient, WithTheHeadersBaseTypes) {
  Testbed bed;
  ASSERT_NE(bed.PublishLog(), nullptr);
  ASSERT_EQ(bed.Boot(), EFI_SUCCESS);
  auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  auto *acquire = bed.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
  auto *mask = bed.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  ASSERT_NE(add, nullptr);
  ASSERT_NE(acquire, nullptr);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(ErrorLogClientRun(add, acquire, mask), 0);
  EXPECT_EQ(bed.GetFirmware().HandlesWith(sim::kErrorLogSignalMarkerGuid).size(), 1u);
}

TEST(CClient, WithItsOwnFirmwareBaseTypes) {
  Testbed bed;
  ErrorLogBuffer *log = bed.PublishLog();
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(bed.Boot(), EFI_SUCCESS);
  EXPECT_EQ(ErrorLogFirmwareTypesClientRun(bed.ImageHandle(), bed.SystemTable()->BootServices->HandleProtocol), 0);
  // The client's one entry went through the log the driver took over.
  EXPECT_EQ(log->TotalCount, 1);
  EXPECT_EQ(log->Slots[0].Values.Values[5], 0xA5A5A5A5u);
}

TEST(CClient, WithItsOwnDebugMaskProtocol) {
  Testbed bed;
  ErrorLogBuffer *log = bed.PublishLog();
  ASSERT_NE(log, nullptr);
  bed.GetMachine().GetCmos().SetByte(0x7D, 0x80);
  ASSERT_EQ(bed.Boot(), EFI_SUCCESS);
  EXPECT_EQ(ErrorLogDebugMaskClientRun(bed.ImageHandle(), bed.SystemTable()->BootServices->HandleProtocol), 0);
  UINTN level = 0;
  auto *mask = bed.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->GetDebugMask(mask, &level), EFI_SUCCESS);
  EXPECT_EQ(level, 0x80000000u);  // put back by the client
  EXPECT_EQ(log->TotalCount, 1);
  EXPECT_EQ(log->Slots[0].Values.Values[5], 0xD5u);
}

}  // namespace
