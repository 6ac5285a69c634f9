#include "Sim/Image/ImageRun.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "HostLib/Numbers.h"
#include "Sim/Image/FaultReport.h"
#include "Sim/Image/ImageServices.h"
#include "Sim/Image/Processor.h"
#include "Sim/Machine/Machine.h"

namespace sim::image {

namespace {

constexpr unsigned kMaxInstructionLength = 15;

using errlogsim::Hex;

Processor::Access AccessOf(const MappedSection &section) {
  if (section.Executable()) return Processor::Access::ReadExecute;
  return section.Writable() ? Processor::Access::ReadWrite : Processor::Access::Read;
}

}  // namespace

std::unique_ptr<ImageRun> ImageRun::Load(std::span<const uint8_t> file, std::optional<std::string_view> map,
                                         std::string name, Machine &machine, Firmware &firmware, std::string *error) {
  if (firmware.ImageSystemTable() != nullptr) {
    *error = "another image runs on this firmware";
    return nullptr;
  }
  std::unique_ptr<ImageRun> run(new ImageRun(machine, firmware, std::move(name)));
  run->image_ = MappedImage::Load(file, firmware.Memory(), error);
  if (!run->image_) return nullptr;
  if (map) {
    std::optional<SymbolMap> symbols = SymbolMap::Parse(*map);
    if (symbols && symbols->Timestamp() == run->image_->TimeDateStamp()) run->symbols_ = std::move(symbols);
  }
  ImageRun *self = run.get();
  Processor::Hooks hooks;
  hooks.service = [self](size_t slot) { self->services_->Serve(slot); };
  hooks.stop = [self](const Fault &fault) { self->Stop(fault); };
  hooks.mmioSeam = [self](uint64_t rip) { return self->InMmioSeam(rip); };
  run->processor_ = Processor::Create(machine, firmware.Memory(), std::move(hooks), error);
  if (!run->processor_) return nullptr;
  run->services_ = std::make_unique<ImageServices>(firmware, *run->processor_, [self](const std::string &problem) {
    self->Stop(Fault{problem, self->processor_->ServiceCaller(), self->processor_->State()});
  });

  const MappedImage &image = *run->image_;
  run->processor_->Protect(image.Base(), image.Size(), Processor::Access::Read);
  for (const MappedSection &section : image.Sections()) {
    run->processor_->Protect(section.start, section.size, AccessOf(section));
    if (section.Executable()) run->processor_->WatchInterruptFlagWrites(section.start, section.size);
  }
  run->HandOverServices();
  if (run->symbols_) {
    const std::optional<uint64_t> hook = run->symbols_->Find("ArchDeadLoopEntered");
    if (hook && image.InCode(image.Base() + *hook)) run->deadLoopHook_ = image.Base() + *hook;
  }
  run->WatchDeadLoop();
  return run;
}

void ImageRun::HandOverServices() {
  systemTable_ = firmware_.SetImageServices(
      [this](bool runtime, size_t offset) {
        return processor_->ServiceAddress(ImageServices::SlotOf(runtime, offset));
      },
      *this);
}

bool ImageRun::Reload(std::span<const uint8_t> file, std::string *error) {
  const uint64_t base = image_->Base();
  // Its block went with the reset; nothing lives at its address yet.
  image_.reset();
  image_ = MappedImage::Load(file, firmware_.Memory(), error);
  if (!image_) return false;
  if (image_->Base() != base) {
    *error = "the image was loaded again elsewhere than the first time";
    return false;
  }
  if (!processor_->Restart(error)) return false;
  HandOverServices();
  activity_ = "boot";
  return true;
}

void ImageRun::ObserveBlocks(std::function<void(uint64_t address, uint32_t size)> observer) {
  processor_->ObserveBlocks(std::move(observer));
}

ImageRun::ImageRun(Machine &machine, Firmware &firmware, std::string name)
    : machine_(machine), firmware_(firmware), name_(std::move(name)) {}

ImageRun::~ImageRun() = default;

uint64_t ImageRun::Instructions() const { return processor_->Instructions(); }
double ImageRun::CallSeconds() const { return processor_->CallSeconds(); }

void ImageRun::SetBudget(uint64_t instructions, uint64_t simulatedNs) {
  processor_->SetBudget(instructions, simulatedNs);
}

std::optional<uint64_t> ImageRun::SymbolAddress(std::string_view name) const {
  if (!symbols_) return std::nullopt;
  const std::optional<uint64_t> rva = symbols_->Find(name);
  if (!rva) return std::nullopt;
  return image_->Base() + *rva;
}

// What the host side of the seam does in ArchDeadLoopEntered, which does
// nothing on hardware: hands the dead loop's variable (the first argument)
// to the simulated CPU's debugger, which sets it. The map only names the
// function: the variable must be the image's own writable data.
void ImageRun::WatchDeadLoop() {
  if (deadLoopHook_ == 0) return;
  processor_->OnArrival(deadLoopHook_, [this] {
    const uint64_t variable = processor_->Argument(0);
    const MappedSection *section = image_->SectionAt(variable);
    if (section == nullptr || !section->Writable() || variable + 8 > section->start + section->size) {
      Stop(Fault{"ArchDeadLoopEntered was handed " + Hex(variable) + ", which is not the image's writable data",
                 deadLoopHook_, processor_->State()});
    }
    machine_.GetCpu().DeadLoopEntered(reinterpret_cast<volatile uint64_t *>(variable));
  });
}

void ImageRun::CountArrivals(uint64_t address) {
  processor_->ClearArrivals();
  WatchDeadLoop();
  arrivals_ = 0;
  if (address != 0) processor_->OnArrival(address, [this] { arrivals_++; });
}

std::string ImageRun::NameOf(uint64_t function) const {
  if (function == image_->EntryPoint()) return "ModuleEntryPoint";
  if (symbols_ && image_->Contains(function)) {
    if (std::optional<SymbolMap::Place> place = symbols_->At(function - image_->Base())) {
      if (place->offset == 0) return place->name;
    }
  }
  return "the function at " + Hex(function);
}

uint64_t ImageRun::Call(uint64_t function, std::initializer_list<uint64_t> arguments) {
  return processor_->Call(function, std::span(arguments.begin(), arguments.size()), NameOf(function));
}

bool ImageRun::Readable(const void *address, size_t size) const {
  return processor_->Readable(reinterpret_cast<uint64_t>(address), size);
}

bool ImageRun::InMmioSeam(uint64_t rip) const {
  if (!symbols_ || !image_->Contains(rip)) return false;
  const uint64_t rva = rip - image_->Base();
  return symbols_->InSymbol(rva, "ArchMmioRead8") || symbols_->InSymbol(rva, "ArchMmioWrite8");
}

void ImageRun::Refuse(const std::string &problem) const {
  Stop(Fault{problem, image_->EntryPoint(), processor_->State()});
}

void ImageRun::Stop(const Fault &fault) const {
  if (Debugger *debugger = processor_->AttachedDebugger()) debugger->OnFault(fault);
  FaultFacts facts;
  facts.problem = fault.problem;
  facts.activity = activity_;
  facts.imageName = name_;
  facts.address = fault.address;
  facts.state = fault.state;
  facts.instructions = Instructions();
  if (image_->InCode(fault.address)) {
    const uint64_t end = std::min<uint64_t>(fault.address + kMaxInstructionLength, image_->Base() + image_->Size());
    const auto *bytes = reinterpret_cast<const uint8_t *>(fault.address);
    facts.bytes.assign(bytes, bytes + (end - fault.address));
    facts.instruction = Decoder().Decode(facts.bytes, fault.address);
  }
  const std::string report = FaultReport(facts, *image_, HasSymbols() ? &*symbols_ : nullptr);
  std::fflush(stdout);
  for (size_t written = 0; written < report.size();) {
    const ssize_t n = write(STDERR_FILENO, report.data() + written, report.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (abortOnFault_) std::abort();
  _exit(kFaultExitStatus);
}

}  // namespace sim::image
