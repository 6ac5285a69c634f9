// Names a person reads instead of numbers: EFI statuses, the GUIDs the driver
// deals in, TPLs; and the hex forms the reports use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "HostLib/HexText.h"
#include "HostLib/Numbers.h"
#include "Uefi.h"

namespace errlogsim {

// "EFI_NOT_FOUND"; an unnamed status as "EFI_STATUS 0x...".
std::string StatusName(EFI_STATUS status);
std::optional<EFI_STATUS> StatusByName(std::string_view name);

// "ErrorLogFullMarker"; an unnamed GUID in its registry form.
std::string GuidName(const EFI_GUID &guid);
// A name GuidName gives, or a GUID written "8-4-4-4-12".
std::optional<EFI_GUID> GuidByName(std::string_view text);
std::string GuidNameList();

// "TPL_NOTIFY"; other levels as their number.
std::string TplName(EFI_TPL tpl);
std::optional<EFI_TPL> TplByName(std::string_view name);

}  // namespace errlogsim
