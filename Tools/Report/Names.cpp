#include "Tools/Report/Names.h"

#include <array>
#include <cctype>

#include "ErrorLogProtocol.h"
#include "Sim/Firmware/Firmware.h"
#include "Sim/Testbed.h"

namespace errlogsim {

namespace {

struct StatusNameEntry {
  const char *name;
  EFI_STATUS value;
};

#define STATUS_ENTRY(Name) \
  { #Name, Name }
constexpr StatusNameEntry kStatuses[] = {
    STATUS_ENTRY(EFI_SUCCESS),
    STATUS_ENTRY(EFI_LOAD_ERROR),
    STATUS_ENTRY(EFI_INVALID_PARAMETER),
    STATUS_ENTRY(EFI_UNSUPPORTED),
    STATUS_ENTRY(EFI_BAD_BUFFER_SIZE),
    STATUS_ENTRY(EFI_BUFFER_TOO_SMALL),
    STATUS_ENTRY(EFI_NOT_READY),
    STATUS_ENTRY(EFI_DEVICE_ERROR),
    STATUS_ENTRY(EFI_WRITE_PROTECTED),
    STATUS_ENTRY(EFI_OUT_OF_RESOURCES),
    STATUS_ENTRY(EFI_VOLUME_CORRUPTED),
    STATUS_ENTRY(EFI_VOLUME_FULL),
    STATUS_ENTRY(EFI_NO_MEDIA),
    STATUS_ENTRY(EFI_MEDIA_CHANGED),
    STATUS_ENTRY(EFI_NOT_FOUND),
    STATUS_ENTRY(EFI_ACCESS_DENIED),
    STATUS_ENTRY(EFI_NO_RESPONSE),
    STATUS_ENTRY(EFI_NO_MAPPING),
    STATUS_ENTRY(EFI_TIMEOUT),
    STATUS_ENTRY(EFI_NOT_STARTED),
    STATUS_ENTRY(EFI_ALREADY_STARTED),
    STATUS_ENTRY(EFI_ABORTED),
    STATUS_ENTRY(EFI_INCOMPATIBLE_VERSION),
    STATUS_ENTRY(EFI_SECURITY_VIOLATION),
    STATUS_ENTRY(EFI_CRC_ERROR),
    STATUS_ENTRY(EFI_COMPROMISED_DATA),
    STATUS_ENTRY(EFI_NOT_AVAILABLE_YET),
    STATUS_ENTRY(EFI_WARN_UNKNOWN_GLYPH),
    STATUS_ENTRY(EFI_WARN_STALE_DATA),
};
#undef STATUS_ENTRY

struct GuidNameEntry {
  const char *name;
  EFI_GUID guid;
};

const std::array<GuidNameEntry, 10> kGuids = {{
    {"ErrorLogAddProtocol", sim::kErrorLogAddProtocolGuid},
    {"ErrorLogAcquireProtocol", sim::kErrorLogAcquireProtocolGuid},
    {"ErrorLogInstalledMarker", sim::kErrorLogInstalledMarkerGuid},
    {"ErrorLogFullMarker", sim::kErrorLogFullMarkerGuid},
    {"ErrorLogSignalMarker", sim::kErrorLogSignalMarkerGuid},
    {"EFI_DEBUG_MASK_PROTOCOL", sim::kDebugMaskProtocolGuid},
    {"EFI_LOADED_IMAGE_PROTOCOL", sim::kLoadedImageProtocolGuid},
    {"ErrorLogHob", sim::kErrorLogHobGuid},
    {"EFI_HOB_LIST", sim::kHobListGuid},
    {"EFI_GENERIC_VARIABLE", sim::kGenericVariableGuid},
}};

std::optional<EFI_GUID> ParseGuidText(std::string_view text) {
  // 8-4-4-4-12 hex digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  for (size_t i = 0; i < text.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    digits += text[i];
  }
  auto field = [&digits](size_t start, size_t count) { return std::stoull(digits.substr(start, count), nullptr, 16); };
  EFI_GUID guid{};
  guid.Data1 = static_cast<uint32_t>(field(0, 8));
  guid.Data2 = static_cast<uint16_t>(field(8, 4));
  guid.Data3 = static_cast<uint16_t>(field(12, 4));
  for (size_t i = 0; i < 8; i++) guid.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  return guid;
}

}  // namespace

std::string StatusName(EFI_STATUS status) {
  for (const StatusNameEntry &entry : kStatuses) {
    if (entry.value == status) return entry.name;
  }
  return "EFI_STATUS " + Hex(status, 16);
}

std::optional<EFI_STATUS> StatusByName(std::string_view name) {
  for (const StatusNameEntry &entry : kStatuses) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

std::string GuidName(const EFI_GUID &guid) {
  for (const GuidNameEntry &entry : kGuids) {
    if (sim::SameGuid(entry.guid, guid)) return entry.name;
  }
  return sim::GuidToString(guid);
}

std::optional<EFI_GUID> GuidByName(std::string_view text) {
  for (const GuidNameEntry &entry : kGuids) {
    if (text == entry.name) return entry.guid;
  }
  return ParseGuidText(text);
}

std::string GuidNameList() {
  std::string list;
  for (const GuidNameEntry &entry : kGuids) list += (list.empty() ? "" : ", ") + std::string(entry.name);
  return list;
}

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return std::to_string(tpl);
  }
}

std::optional<EFI_TPL> TplByName(std::string_view name) {
  for (EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    if (name == TplName(tpl)) return tpl;
  }
  return std::nullopt;
}

}  // namespace errlogsim
