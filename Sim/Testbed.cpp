#include "Sim/Testbed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Module/Module.h"
#include "Sim/Image/ImageRun.h"
#include "Sim/Recorder/Phases.h"
#include "Sim/Seam/DriverReload.h"

namespace sim {

MachineConfig DefaultMachineConfig() {
  MachineConfig config;
  config.uart0.present = true;
  config.uart1.present = true;
  config.superIo.present = true;
  config.superIo.logicalDevices = {{3, 0x3F8, false, 4}, {2, 0x2F8, false, 3}};
  // The level has its low byte at 0x7A, so 0x80 in 0x7D above three zero bytes makes 0x80000000.
  config.cmosBytes = {{0x6F, 0x00}, {0x7A, 0x00}, {0x7B, 0x00}, {0x7C, 0x00}, {0x7D, 0x80}};
  return config;
}

MachineConfig ReadyMachineConfig() {
  MachineConfig config = DefaultMachineConfig();
  config.superIo.present = false;
  for (UartConfig *uart : {&config.uart0, &config.uart1}) {
    uart->lcr = 0x03;
    uart->divisor = 1;
    uart->fcr = 0x01;
  }
  return config;
}

ErrorLogBuffer MakeLog(const LogHeader &header) {
  ErrorLogBuffer log;
  std::memset(&log, 0, sizeof(log));
  log.EmptyFlag = header.emptyFlag;
  log.TotalCount = header.totalCount;
  log.ReadIndex = header.readIndex;
  log.WriteIndex = header.writeIndex;
  return log;
}

Testbed::Testbed(const MachineConfig &config, GuestMemory *memory)
    : machine_(config),
      current_(machine_),
      firmware_(memory),
      scope_(firmware_),
      imageHandle_(firmware_.CreateImageHandle()),
      entryPoint_(&ModuleEntryPoint) {
  firmware_.AttachMachine(machine_);
  ReloadDriver();
}

void *Testbed::PublishHobs() {
  hobs_.Build();
  // Taken before the builder is moved from on the next line; PublishLog bounds its search with
  // this size.
  publishedSize_ = hobs_.Size();
  return firmware_.PublishHobList(std::move(hobs_));
}

ErrorLogBuffer *Testbed::PublishLog(const ErrorLogBuffer &log, std::optional<uint16_t> hobLength) {
  hobs_.AddGuidHobOf(kErrorLogHobGuid, log, hobLength);
  auto *list = static_cast<uint8_t *>(PublishHobs());
  // HOBs are laid out 8-byte aligned by their real size, whatever their
  // HobLength says: find the log's HOB by its name.
  size_t size = publishedSize_;
  // The bound keeps a whole GUID header inside the list before it is read; the log itself starts
  // right after that header.
  for (size_t offset = 0; offset + sizeof(EFI_HOB_GUID_TYPE) <= size; offset += 8) {
    auto *header = reinterpret_cast<EFI_HOB_GUID_TYPE *>(list + offset);
    if (header->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(header->Name, kErrorLogHobGuid)) {
      return reinterpret_cast<ErrorLogBuffer *>(list + offset + sizeof(EFI_HOB_GUID_TYPE));
    }
  }
  return nullptr;
}

EFI_STATUS Testbed::Boot() {
  PhaseScope phase("ModuleEntryPoint");
  if (image_ != nullptr) {
    return image_->Call(image_->EntryPoint(),
                        {reinterpret_cast<uint64_t>(imageHandle_), reinterpret_cast<uint64_t>(image_->SystemTable())});
  }
  return entryPoint_(imageHandle_, firmware_.SystemTable());
}

void Testbed::UseImage(image::ImageRun &image) {
  image_ = &image;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = firmware_.LoadedImage(imageHandle_);
  loaded->ImageBase = reinterpret_cast<VOID *>(image.Image().Base());
  loaded->ImageSize = image.Image().Size();
  loaded->SystemTable = image.SystemTable();
}

std::optional<uint64_t> Testbed::ImageFunction(std::string_view name) const {
  if (image_ == nullptr) return std::nullopt;
  return image_->SymbolAddress(name);
}

uint64_t Testbed::CallImage(uint64_t function, std::initializer_list<uint64_t> arguments) {
  return image_->Call(function, arguments);
}

void Testbed::CheckInterface(const void *interface, size_t size, const EFI_GUID &guid) const {
  if (image_ != nullptr && !image_->Readable(interface, size)) {
    char address[24];
    std::snprintf(address, sizeof address, "0x%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(interface)));
    image_->Refuse("the interface of " + GuidToString(guid) + " it installed, at " + address +
                   ", is not in its memory");
  }
}

void *Testbed::ClientMemory(size_t size) {
  void *block = firmware_.Memory().Allocate(size);
  if (block == nullptr) std::abort();
  std::memset(block, 0, size);
  return block;
}

std::vector<EFI_GUID> Testbed::ImageHandleProtocols() const {
  std::vector<EFI_GUID> guids;
  // A handle the firmware does not know gives an empty list, without asking for its protocols.
  if (!firmware_.IsHandle(imageHandle_)) return guids;
  for (const ProtocolEntry &entry : firmware_.Protocols(imageHandle_)) guids.push_back(entry.guid);
  return guids;
}

std::string Testbed::Wire(unsigned slot) {
  Uart16550 *uart = machine_.GetUart(slot);
  return uart ? uart->WireText() : std::string();
}

}  // namespace sim
