// A simulated board with the driver on it: the machine, the firmware, the
// driver's image handle, and helpers to hand over a log the way the earlier
// boot phase does. Tests and the simulator CLI build on it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ErrorLog/ErrorLog.h"
#include "Settings.h"
#include "Sim/Firmware/Firmware.h"
#include "Sim/Firmware/HobListBuilder.h"
#include "Sim/Machine/Machine.h"

namespace sim {

namespace image {
class ImageRun;
}

inline constexpr EFI_GUID kErrorLogHobGuid = ERROR_LOG_HOB_GUID;
inline constexpr EFI_GUID kErrorLogAddProtocolGuid = ERROR_LOG_ADD_PROTOCOL_GUID;
inline constexpr EFI_GUID kErrorLogAcquireProtocolGuid = ERROR_LOG_ACQUIRE_PROTOCOL_GUID;
inline constexpr EFI_GUID kErrorLogInstalledMarkerGuid = ERROR_LOG_INSTALLED_MARKER_GUID;
inline constexpr EFI_GUID kErrorLogFullMarkerGuid = ERROR_LOG_FULL_MARKER_GUID;
inline constexpr EFI_GUID kErrorLogSignalMarkerGuid = ERROR_LOG_SIGNAL_MARKER_GUID;
inline constexpr EFI_GUID kDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
inline constexpr EFI_GUID kGenericVariableGuid = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

inline constexpr char kEntryBanner[] =
    "*****************************DXE Error Log Driver Entry*********************\r\n";
inline constexpr char kExitBanner[] = "*****************************DXE Error Log Driver Exit*********************\r\n";

// A board as the driver meets it in the field: both UARTs behind a Super I/O
// that has not enabled them yet, CMOS 0x6F selecting 115200 baud and the
// level bytes 0x7A-0x7D selecting errors only (0x80000000).
MachineConfig DefaultMachineConfig();

// A board whose earlier firmware already set both UARTs up for 115200 8N1
// with FIFOs on, with no Super I/O in front of them: output needs no set-up,
// and reports from before the console's set-up reach the wire.
MachineConfig ReadyMachineConfig();

// A log header as the earlier boot phase leaves it; slots are zero.
struct LogHeader {
  uint16_t emptyFlag = 1;
  uint16_t totalCount = 0;
  uint16_t readIndex = 0;
  uint16_t writeIndex = 0;
};
ErrorLogBuffer MakeLog(const LogHeader &header);

// The firmware runs on the machine (Firmware::AttachMachine): the interrupt
// flag follows the TPL, and the machine's timer interrupt runs the firmware's
// handler. Each Testbed starts with a freshly loaded driver: every module global at
// its load-time value.
class Testbed {
 public:
  // With `memory`, the firmware's memory is that (Firmware's constructor).
  explicit Testbed(const MachineConfig &config = DefaultMachineConfig(), GuestMemory *memory = nullptr);
  Testbed(const Testbed &) = delete;
  Testbed &operator=(const Testbed &) = delete;

  Machine &GetMachine() { return machine_; }
  Firmware &GetFirmware() { return firmware_; }
  EFI_HANDLE ImageHandle() const { return imageHandle_; }
  EFI_SYSTEM_TABLE *SystemTable() { return firmware_.SystemTable(); }

  // The HOB list the earlier boot phase leaves. Add HOBs to it, then publish
  // it; PublishLog does both for the common case.
  HobListBuilder &Hobs() { return hobs_; }
  void *PublishHobs();
  // Publishes a HOB list holding `log` as the error log HOB (with `hobLength`
  // overriding its HobLength) and returns the log's address in that list.
  ErrorLogBuffer *PublishLog(const ErrorLogBuffer &log, std::optional<uint16_t> hobLength = std::nullopt);
  ErrorLogBuffer *PublishLog(const LogHeader &header = {}) { return PublishLog(MakeLog(header)); }

  // The firmware's call of the image entry: the host build's, or that of a
  // built image after UseImage.
  EFI_STATUS Boot();
  // Boots a built image (Sim/Image/ImageRun.h, running on this machine)
  // instead of the host build, with its place in memory in the image
  // handle's EFI_LOADED_IMAGE_PROTOCOL. Everything after the boot reaches
  // the image through what it installed, by CallDriver.
  void UseImage(image::ImageRun &image);

  // The first interface of `guid` on the image handle, or nullptr. A built
  // image's must lie in its memory, or the run stops.
  template <typename T>
  T *OnImageHandle(const EFI_GUID &guid) {
    auto found = firmware_.Interface(imageHandle_, guid);
    if (!found) return nullptr;
    CheckInterface(*found, sizeof(T), guid);
    return static_cast<T *>(*found);
  }

  // Calls a function the driver gave out (a protocol member): directly in
  // the host build, on the image's processor after UseImage. Pointer
  // arguments must point into the firmware's memory (ClientMemory).
  template <typename Function, typename... Arguments>
  EFI_STATUS CallDriver(Function function, Arguments... arguments) {
    if (image_ != nullptr) return CallImage(reinterpret_cast<uint64_t>(function), {Word(arguments)...});
    return function(arguments...);
  }
  // A function of the built image by its name in the link's map, and a call
  // of it on the image's processor (pointer arguments in ClientMemory):
  // for a harness that calls the driver's own functions as the image's
  // code does. Nothing in the host build or without the map.
  bool RunsImage() const { return image_ != nullptr; }
  std::optional<uint64_t> ImageFunction(std::string_view name) const;
  uint64_t CallImage(uint64_t function, std::initializer_list<uint64_t> arguments);
  // Memory of the firmware's for a client's buffers, where a built image
  // can reach them; zero-filled, until FreeClientMemory.
  void *ClientMemory(size_t size);
  void FreeClientMemory(void *block) { firmware_.Memory().Free(block); }
  std::vector<EFI_GUID> ImageHandleProtocols() const;

  // What each UART sent, as text; empty for an absent UART.
  std::string Wire(unsigned slot);
  uint64_t NowNs() { return machine_.GetClock().NowNs(); }

 private:
  template <typename T>
  static uint64_t Word(T value) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<uint64_t>(value);
    } else {
      return static_cast<uint64_t>(value);
    }
  }
  void CheckInterface(const void *interface, size_t size, const EFI_GUID &guid) const;

  Machine machine_;
  CurrentMachine current_;
  Firmware firmware_;
  Firmware::Scope scope_;
  EFI_HANDLE imageHandle_;
  EFI_IMAGE_ENTRY_POINT entryPoint_;
  image::ImageRun *image_ = nullptr;
  HobListBuilder hobs_;
  size_t publishedSize_ = 0;
};

}  // namespace sim
