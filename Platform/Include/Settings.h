// Build settings, read by name with SettingOf(Name).
#pragma once

#include "Base.h"

// SerialPciDeviceList as a value: up to 15 entries of 4 bytes and the end
// byte. A build that names no device starts the list with 0xFF.
struct SerialPciDeviceListType {
  UINT8 Bytes[64];
};
#define SERIAL_PCI_DEVICE_LIST_EMPTY \
  {                                  \
    { 0xFF, 0x00, 0x00, 0x00 }       \
  }

#if defined(ERRLOG_HOST_BUILD)

// Host build: one mutable record, reset to this build's values before each
// test or scenario.
struct BuildSettings {
#define SETTING(Type, Name, Value, Meaning) Type Name = Value;
#include "Settings.def"
#undef SETTING
};
extern BuildSettings gBuildSettings;
#define SettingOf(Name) (gBuildSettings.Name)

#else

namespace BuildSetting {
#define SETTING(Type, Name, Value, Meaning) inline constexpr Type Name = Value;
#include "Settings.def"
#undef SETTING
}  // namespace BuildSetting
#define SettingOf(Name) (BuildSetting::Name)

#endif
