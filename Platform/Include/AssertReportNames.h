// Why some checks report a file, a line or a name that is not their own.
//
// A failed check writes "ASSERT <file>(<line>): <condition>" to both UARTs
// (Debug.h), the same text in the image and in the host build. The text is
// part of what the driver shows the platform: a console log is read for it,
// and the QEMU harness, errlog-sim's --fail-on and the tests match it
// exactly. It is fixed with the driver's interface, not by where a check
// happens to sit, so it stays as it is when the sources are edited or moved:
//
// - A check whose report gives another line than its own declares that line
//   by name beside it, with the check it belongs to (PCI_CF8_*_CHECK_LINE,
//   the constructor lines of Module/ModuleGlue.cpp), and is written with
//   ASSERT_AT, ASSERT_NOT_NULL_AT or ASSERT_EFI_ERROR_AT; a check whose file
//   has been renamed declares the file it reports the same way. Every other
//   check reports its own file and line, and a line moved there changes the
//   report.
// - A report gives the condition as written at the check. A check on a build
//   setting is written with the name of the setting's stored constant,
//   _gPcd_FixedAtBuild_<Setting>, which the reports carry; below, each of
//   these names stands for the setting itself.
#pragma once

#include "Settings.h"

#define _gPcd_FixedAtBuild_PcdAcpiIoPciBarRegisterOffset SettingOf(PcdAcpiIoPciBarRegisterOffset)
#define _gPcd_FixedAtBuild_PcdAcpiIoPortBaseAddress SettingOf(PcdAcpiIoPortBaseAddress)
#define _gPcd_FixedAtBuild_PcdAcpiIoPciDeviceNumber SettingOf(PcdAcpiIoPciDeviceNumber)
#define _gPcd_FixedAtBuild_PcdAcpiIoPciFunctionNumber SettingOf(PcdAcpiIoPciFunctionNumber)
#define _gPcd_FixedAtBuild_PcdAcpiIoPciEnableRegisterOffset SettingOf(PcdAcpiIoPciEnableRegisterOffset)
#define _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength SettingOf(PcdMaximumAsciiStringLength)
