// Where the debug print level comes from, when the lookup completes, and the
// debug mask protocol over it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Diagnostics/DebugPrintLevel.h"
#include "Sim/Testbed.h"

namespace {

using sim::Testbed;

class DebugLevel : public ::testing::Test {
 protected:
  EFI_STATUS Construct() { return DebugPrintLevelConstructor(bed_.ImageHandle(), bed_.SystemTable()); }
  uint64_t CmosReads() { return bed_.GetMachine().GetCmos().Reads(0x7A); }
  uint64_t VariableReads() { return bed_.GetFirmware().CallCount("GetVariable"); }
  void SetCmosLevel(uint32_t level) {
    for (int i = 0; i < 4; i++) bed_.GetMachine().GetCmos().SetByte(0x7A + i, uint8_t(level >> (8 * i)));
  }
  void PublishLevelHob(uint64_t value) {
    bed_.Hobs().AddGuidHobOf(sim::kGenericVariableGuid, value);
    bed_.PublishHobs();
  }
  UINTN Mask() {
    UINTN mask = 0xDEAD;
    EXPECT_EQ(mDebugMaskProtocol.GetDebugMask(&mDebugMaskProtocol, &mask), EFI_SUCCESS);
    return mask;
  }

  Testbed bed_;
};

TEST_F(DebugLevel, BeforeTheConstructorTheBuildDefaultIsAnswered) {
  SetCmosLevel(0xFFFFFFFF);
  EXPECT_EQ(GetDebugPrintLevel(), 0u);
  gBuildSettings.DebugPrintLevelDefault = 0x40;
  EXPECT_EQ(GetDebugPrintLevel(), 0x40u);
  EXPECT_EQ(CmosReads(), 0u);
}

TEST_F(DebugLevel, NonZeroDefaultIsFinal) {
  gBuildSettings.DebugPrintLevelDefault = 0x80000040;
  PublishLevelHob(0x1);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000040u);
  EXPECT_EQ(CmosReads(), 0u);
  EXPECT_EQ(VariableReads(), 0u);
}

// The first level HOB decides for good, even with 0; only its low 32 bits
// count.
TEST_F(DebugLevel, LevelHobIsFinalWhateverItsValue) {
  for (uint64_t value : {0x0ULL, 0xFFFFFFFF80000004ULL}) {
    Testbed bed;
    bed.Hobs().AddGuidHobOf(sim::kGenericVariableGuid, value).AddGuidHobOf(sim::kGenericVariableGuid, uint64_t{7});
    bed.PublishHobs();
    bed.GetMachine().GetCmos().SetByte(0x7D, 0x80);
    EXPECT_EQ(DebugPrintLevelConstructor(bed.ImageHandle(), bed.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(GetDebugPrintLevel(), uint32_t(value));
    EXPECT_EQ(bed.GetMachine().GetCmos().Reads(0x7D), 0u);
    EXPECT_EQ(bed.GetFirmware().CallCount("GetVariable"), 0u);
  }
}

// A level HOB too short for the 8 bytes of a level (HobLength below 32) is
// passed over like a HOB of another name; the end HOB's header right after a
// data-less one must not be read as a level.
TEST_F(DebugLevel, LevelHobWithoutRoomForALevelIsPassedOver) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> four = {0x04, 0x00, 0x00, 0x80};
  const std::vector<uint8_t> eight = {0x42, 0x00, 0x00, 0x80, 0, 0, 0, 0};
  const std::vector<uint8_t> sixteen = {0x07, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const std::vector<uint8_t> other = {0x01, 0, 0, 0, 0, 0, 0, 0};
  // Each HOB's HobLength is 24 + its data rounded up to 8.
  const struct {
    const char *name;
    std::vector<const std::vector<uint8_t> *> hobs;
    uint32_t level;
    bool cmosRead;
  } cases[] = {
      {"HobLength 24 alone, the end HOB next", {&none}, 0x80000000, true},
      {"HobLength 24, then one of 32", {&none, &eight}, 0x80000042, false},
      {"HobLength 24 twice, then one of 40", {&none, &none, &sixteen}, 0x7, false},
      {"exactly 32, then another", {&eight, &other}, 0x80000042, false},
      {"HobLength 32 with 4 bytes of data and 4 of padding", {&four}, 0x80000004, false},
  };
  for (const auto &c : cases) {
    Testbed bed;
    for (const std::vector<uint8_t> *data : c.hobs) bed.Hobs().AddGuidHob(sim::kGenericVariableGuid, *data);
    bed.PublishHobs();
    bed.GetMachine().GetCmos().SetByte(0x7D, 0x80);
    EXPECT_EQ(DebugPrintLevelConstructor(bed.ImageHandle(), bed.SystemTable()), EFI_SUCCESS) << c.name;
    EXPECT_EQ(GetDebugPrintLevel(), c.level) << c.name;
    EXPECT_EQ(bed.GetMachine().GetCmos().Reads(0x7D), c.cmosRead ? 1u : 0u) << c.name;
  }
}

TEST_F(DebugLevel, WithoutALevelHobTheCmosBytesGiveItOnce) {
  bed_.PublishHobs();  // a HOB list without a level HOB
  SetCmosLevel(0x80000000);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);
  EXPECT_EQ(VariableReads(), 1u);
  EXPECT_EQ(CmosReads(), 1u);
  EXPECT_EQ(bed_.GetMachine().GetCmos().Index(), 0x7D);  // left there
  SetCmosLevel(0x1);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);
  EXPECT_EQ(CmosReads(), 1u);
}

TEST_F(DebugLevel, OverrideCountsOnlyWithoutConfigurationEntries) {
  const struct {
    const char *name;
    bool entries;
    uint64_t override;
    uint32_t level;
    bool cmosRead;
  } cases[] = {
      {"valid override, no entries", false, (1ULL << 63) | 0x0, 0x0, false},
      {"valid override with level", false, (1ULL << 63) | 0x12345678, 0x12345678, false},
      {"invalid override, no entries", false, 0x12345678, 0x80000000, true},
      {"valid override ignored with an entry", true, (1ULL << 63) | 0x5, 0x80000000, true},
  };
  for (const auto &c : cases) {
    Testbed bed;
    gBuildSettings = BuildSettings{};
    gBuildSettings.DebugPrintLevelOverride = c.override;
    static int unrelated;
    if (c.entries) bed.GetFirmware().SetConfigurationEntry({0x1, 0x2, 0x3, {4}}, &unrelated);
    bed.GetMachine().GetCmos().SetByte(0x7D, 0x80);
    EXPECT_EQ(DebugPrintLevelConstructor(bed.ImageHandle(), bed.SystemTable()), EFI_SUCCESS) << c.name;
    EXPECT_EQ(GetDebugPrintLevel(), c.level) << c.name;
    EXPECT_EQ(bed.GetMachine().GetCmos().Reads(0x7D), c.cmosRead ? 1u : 0u) << c.name;
  }
}

// The variable is read but never supplies the level, and a variable service
// that is not available yet does not keep the lookup pending.
TEST_F(DebugLevel, VariableNeverSuppliesTheLevel) {
  bed_.GetFirmware().SetVariableOf(u"EFIDebug", sim::kGenericVariableGuid, uint64_t{0x7});
  bed_.GetFirmware().InjectFault("GetVariable", 2, EFI_NOT_AVAILABLE_YET);
  SetCmosLevel(0x80000000);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);
  EXPECT_TRUE(DebugLevelInitialized);
  EXPECT_EQ(VariableReads(), 1u);
}

TEST_F(DebugLevel, PendingAboveTplCallbackUntilACallAtOrBelowIt) {
  SetCmosLevel(0x80000000);
  bed_.GetFirmware().SetTpl(TPL_NOTIFY);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintLevel(), 0u);
  EXPECT_EQ(Mask(), 0u);  // GetDebugMask does not complete the lookup
  EXPECT_EQ(VariableReads(), 0u);
  EXPECT_EQ(CmosReads(), 0u);
  EXPECT_FALSE(DebugLevelInitialized);

  bed_.GetFirmware().SetTpl(TPL_CALLBACK);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);
  EXPECT_EQ(VariableReads(), 1u);
  EXPECT_EQ(bed_.GetFirmware().CurrentTpl(), TPL_CALLBACK);  // the probe restored it
}

// The TPL probe of a pending lookup restores the TPL, which turns interrupts
// on below TPL_HIGH_LEVEL; the caller gets its own flag back, whether the
// lookup completes or stays pending.
TEST_F(DebugLevel, PendingLookupLeavesTheInterruptFlagAsItFoundIt) {
  const struct {
    EFI_TPL tpl;
    bool interruptsOn;
    bool completes;
  } cases[] = {
      {TPL_APPLICATION, false, true}, {TPL_APPLICATION, true, true}, {TPL_CALLBACK, false, true},
      {TPL_NOTIFY, false, false},     {TPL_NOTIFY, true, false},
  };
  for (const auto &c : cases) {
    const std::string name = "TPL " + std::to_string(c.tpl) + (c.interruptsOn ? ", interrupts on" : ", off");
    Testbed bed;
    sim::Cpu &cpu = bed.GetMachine().GetCpu();
    bed.GetMachine().GetCmos().SetByte(0x7D, 0x80);
    bed.GetFirmware().SetTpl(TPL_HIGH_LEVEL);  // constructed with the lookup left pending
    ASSERT_EQ(DebugPrintLevelConstructor(bed.ImageHandle(), bed.SystemTable()), EFI_SUCCESS) << name;
    bed.GetFirmware().SetTpl(c.tpl);
    cpu.SetInterruptsEnabled(c.interruptsOn);
    const uint64_t restoresBefore = bed.GetFirmware().CallCount("RestoreTPL");
    EXPECT_EQ(GetDebugPrintLevel(), c.completes ? 0x80000000u : 0u) << name;
    EXPECT_EQ(cpu.InterruptsEnabled(), c.interruptsOn) << name;
    EXPECT_EQ(bed.GetFirmware().CurrentTpl(), c.tpl) << name;
    EXPECT_EQ(bed.GetFirmware().CallCount("RestoreTPL") - restoresBefore, 1u) << name;  // the probe ran
  }
}

TEST_F(DebugLevel, SetDebugMaskWhilePending) {
  for (UINTN value : {UINTN{0x4}, UINTN{0}}) {
    Testbed bed;
    for (int i = 0; i < 4; i++) bed.GetMachine().GetCmos().SetByte(0x7A + i, i == 3 ? 0x80 : 0);
    bed.GetFirmware().SetTpl(TPL_HIGH_LEVEL);
    ASSERT_EQ(DebugPrintLevelConstructor(bed.ImageHandle(), bed.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(mDebugMaskProtocol.SetDebugMask(&mDebugMaskProtocol, value), EFI_SUCCESS);
    EXPECT_FALSE(DebugLevelInitialized);
    bed.GetFirmware().SetTpl(TPL_APPLICATION);
    EXPECT_EQ(GetDebugPrintLevel(), value != 0 ? value : 0x80000000u);
    EXPECT_EQ(bed.GetMachine().GetCmos().Reads(0x7A), value != 0 ? 0u : 1u);
  }
}

TEST_F(DebugLevel, DebugMaskProtocol) {
  SetCmosLevel(0x80000000);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  auto *protocol = bed_.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  ASSERT_EQ(protocol, &mDebugMaskProtocol);
  EXPECT_EQ(protocol->Revision, 0x10000);
  EXPECT_EQ(protocol->GetDebugMask(protocol, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mask(), 0x80000000u);
  EXPECT_EQ(protocol->SetDebugMask(protocol, 0x180000000ULL), EFI_SUCCESS);  // bits 31 and 32
  EXPECT_EQ(Mask(), 0x80000000u);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);

  EXPECT_EQ(DebugPrintLevelDestructor(bed_.ImageHandle(), bed_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(bed_.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid), nullptr);
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);  // still answered
}

TEST_F(DebugLevel, FailedInstallationIsReturnedWithTheLookupDone) {
  SetCmosLevel(0x80000000);
  bed_.GetFirmware().InjectFault("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(DebugLevelSystemTable, bed_.SystemTable());
  EXPECT_EQ(GetDebugPrintLevel(), 0x80000000u);
}

TEST_F(DebugLevel, WithoutASystemTableNothingIsInstalled) {
  gBuildSettings.DebugPrintLevelOverride = (1ULL << 63) | 0x44;
  EXPECT_EQ(DebugPrintLevelConstructor(bed_.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DebugPrintLevel, 0x44u);
  EXPECT_TRUE(bed_.GetFirmware().HandlesWith(sim::kDebugMaskProtocolGuid).empty());
}

}  // namespace
