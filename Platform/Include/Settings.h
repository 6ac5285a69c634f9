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

// The image's record of the settings declared with SETTING_IN_DATA, in the
// order of Settings.def. It lies in the image's read-only data and begins
// with a signature found nowhere else in the image, then its version and
// size, so that a tool can find it in a built image and change the values
// there (errlog-sim image). Nothing in the module writes it.
#define DATA_SETTINGS_SIGNATURE                                                    \
  {                                                                                \
    0x27A2A614, 0x75CD, 0x4CE6, { 0x8E, 0xE8, 0x44, 0x51, 0xCF, 0xB4, 0x64, 0x12 } \
  }
#define DATA_SETTINGS_VERSION 1

struct DataSettingsRecord {
  EFI_GUID Signature;
  UINT32 Version;
  UINT32 Size;  // of the whole record
#define SETTING(Type, Name, Value, Meaning)
#define SETTING_IN_DATA(Type, Name, Value, Meaning) Type Name;
#include "Settings.def"
#undef SETTING_IN_DATA
#undef SETTING
};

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

// A board's image (Boards/, cmake/Image.cmake) is compiled with the board's
// generated BoardValues.h: a static member for each setting the board gives.
#if defined(ERRLOG_BOARD_VALUES)
#include "BoardValues.h"
#else
struct BoardValues {};
#endif

// The board's value of the setting when it gives one, the Settings.def value
// otherwise. The value comes last: a list's braces hold commas.
#define BOARD_VALUE_OR(Type, Name, ...)                      \
  [](auto Board) -> Type {                                   \
    if constexpr (requires { decltype(Board)::Name; }) {     \
      return decltype(Board)::Name;                          \
    } else {                                                 \
      return __VA_ARGS__;                                    \
    }                                                        \
  }(BoardValues{})

// Read through volatile accesses: the compiler may not fold a value that a
// tool can change after the link.
inline const volatile DataSettingsRecord gDataSettings = {
    DATA_SETTINGS_SIGNATURE,
    DATA_SETTINGS_VERSION,
    sizeof(DataSettingsRecord),
#define SETTING(Type, Name, Value, Meaning)
#define SETTING_IN_DATA(Type, Name, Value, Meaning) BOARD_VALUE_OR(Type, Name, Value),
#include "Settings.def"
#undef SETTING_IN_DATA
#undef SETTING
};

namespace BuildSetting {
#define SETTING(Type, Name, Value, Meaning) inline constexpr Type Name = BOARD_VALUE_OR(Type, Name, Value);
#define SETTING_IN_DATA(Type, Name, Value, Meaning) inline const volatile Type &Name = gDataSettings.Name;
#include "Settings.def"
#undef SETTING_IN_DATA
#undef SETTING
}  // namespace BuildSetting
#undef BOARD_VALUE_OR
#define SettingOf(Name) (BuildSetting::Name)

#endif
