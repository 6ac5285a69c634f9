#include "bench/ImageFigures.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "Debug.h"
#include "Sim/Image/ImageRun.h"
#include "Tools/Report/TextPieces.h"
#include "Tools/Run/RunImage.h"
#include "bench/Board.h"
#include "bench/Measure.h"
#include "bench/Table.h"

namespace bench {

namespace {

// A run-time level that enables no error message.
constexpr UINTN kInfoLevel = 0x40;
constexpr unsigned kFullLog = ERROR_LOG_MAX_ENTRIES;

// The values of the append numbered `n`.
ErrorLogRecord RecordOf(unsigned n) {
  // Values differ by record and by position: record 2 holds 0x2000 to 0x2005. A lost, repeated or
  // swapped entry therefore shows up in the bytewise comparison after the drain.
  ErrorLogRecord record{};
  for (unsigned i = 0; i < 6; i++) record.Values[i] = 0x1000 * n + i;
  return record;
}

// Holds references only, so the image and the board must outlive it.
class Meter {
 public:
  Meter(sim::image::ImageRun &image, Board &board, uint64_t formatter)
      : image_(image), board_(board), formatter_(formatter) {}

  // Runs the call once. Instructions and port accesses are differences of running totals, so
  // earlier work on the board does not count. The arrivals are used as read, which relies on
  // CountArrivals starting a new count, and they are read before it is called again with 0.
  ImageCall Measure(const std::function<void()> &call) {
    sim::IoBus &bus = board_.Machine().GetIoBus();
    image_.CountArrivals(formatter_);
    const uint64_t instructions = image_.Instructions();
    const uint64_t accesses = bus.TotalAccesses();
    call();
    ImageCall result;
    result.instructions = image_.Instructions() - instructions;
    result.portAccesses = bus.TotalAccesses() - accesses;
    result.formatterCalls = image_.Arrivals();
    image_.CountArrivals(0);
    return result;
  }

 private:
  sim::image::ImageRun &image_;
  Board &board_;
  uint64_t formatter_;
};

// Records a problem and carries on, so one call can collect several and the later checks still
// run.
void Expect(ImageCall &call, bool ok, const std::string &problem) {
  if (!ok) call.problems.push_back(problem);
}

// Taking the wires also empties them, so the text compared is what was sent since the last take,
// and the next call starts with nothing left in flight. It runs after Measure has returned, which
// keeps the settling time out of the figures. An absent UART reads as empty and fails wherever
// text is expected.
void ExpectWires(ImageCall &call, Board &board, const std::string &text) {
  const std::vector<std::string> wires = board.TakeWires();
  for (size_t slot = 0; slot < wires.size(); slot++) {
    Expect(call, wires[slot] == text,
           "uart" + std::to_string(slot) + " sent \"" + errlogsim::QuotedText(wires[slot]) + '"');
  }
}

// The image's functions, which its processor calls with the Microsoft x64
// convention, EFIAPI or not.
struct Symbols {
  uint64_t debugPrint;
  uint64_t serialPortWrite;
  uint64_t formatter;
};

// `text` where the image can read it, for the life of the board.
uint64_t InImageMemory(Board &board, const std::string &text) {
  auto *copy = static_cast<char *>(board.bed.ClientMemory(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return reinterpret_cast<uint64_t>(copy);
}

std::optional<Symbols> FindSymbols(const sim::image::ImageRun &image, std::string *error) {
  uint64_t addresses[3] = {};
  const char *const names[3] = {"DebugPrint", "SerialPortWrite", kImageFormatter};
  for (size_t i = 0; i < 3; i++) {
    const std::optional<uint64_t> address = image.SymbolAddress(names[i]);
    if (!address) {
      *error = std::string("the map names no ") + names[i];
      return std::nullopt;
    }
    addresses[i] = *address;
  }
  return Symbols{addresses[0], addresses[1], addresses[2]};
}

void MeasureMessages(ImageFigures &figures, Meter &meter, Board &board, const Symbols &symbols,
                     sim::image::ImageRun &image) {
  auto *mask = board.bed.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  if (mask == nullptr) {
    figures.filtered.problems.push_back("no debug mask protocol on the image handle");
    return;
  }
  const uint64_t text = InImageMemory(board, "text");
  board.bed.CallDriver(mask->SetDebugMask, mask, kInfoLevel);
  const uint64_t filtered = InImageMemory(board, "filtered %a\n");
  figures.filtered = meter.Measure([&] { image.Call(symbols.debugPrint, {DEBUG_ERROR, filtered, text}); });
  Expect(figures.filtered, figures.filtered.portAccesses == 0, "the filtered message made port accesses");
  Expect(figures.filtered, figures.filtered.formatterCalls == 0, "the filtered message was formatted");
  ExpectWires(figures.filtered, board, "");

  board.bed.CallDriver(mask->SetDebugMask, mask, DEBUG_ERROR);
  const uint64_t passing = InImageMemory(board, "passing %a\n");
  figures.passing = meter.Measure([&] { image.Call(symbols.debugPrint, {DEBUG_ERROR, passing, text}); });
  Expect(figures.passing, figures.passing.formatterCalls == 1, "the passing message was not formatted once");
  // The formatter writes a line end as CR LF.
  ExpectWires(figures.passing, board, "passing text\r\n");
}

void MeasureLog(ImageFigures &figures, Meter &meter, Board &board) {
  auto *add = board.bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  auto *acquire = board.bed.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
  if (add == nullptr || acquire == nullptr) {
    figures.append.problems.push_back("the error log protocols are not installed");
    return;
  }
  // The append clears the interrupt flag and puts it back as it found it.
  sim::Cpu &cpu = board.Machine().GetCpu();
  cpu.SetInterruptsEnabled(true);
  std::vector<bool> flagWrites;
  cpu.SetInterruptFlagObserver([&flagWrites](bool enabled) { flagWrites.push_back(enabled); });
  EFI_STATUS status = EFI_SUCCESS;
  const ErrorLogRecord first = RecordOf(0);
  const UINT32 *v = first.Values;
  figures.append =
      meter.Measure([&] { status = board.bed.CallDriver(add->AddErrorLog, add, v[0], v[1], v[2], v[3], v[4], v[5]); });
  cpu.SetInterruptFlagObserver({});
  Expect(figures.append, status == EFI_SUCCESS, "AddErrorLog returned " + std::to_string(status));
  Expect(figures.append, flagWrites == std::vector<bool>{false, true} && cpu.InterruptsEnabled(),
         "the append did not clear the interrupt flag and set it again");

  for (unsigned n = 1; n < kFullLog && status == EFI_SUCCESS; n++) {
    const ErrorLogRecord record = RecordOf(n);
    status = board.bed.CallDriver(add->AddErrorLog, add, record.Values[0], record.Values[1], record.Values[2],
                                  record.Values[3], record.Values[4], record.Values[5]);
  }
  const bool filled = status == EFI_SUCCESS;
  auto *snapshot = static_cast<ErrorLogSnapshot *>(board.bed.ClientMemory(sizeof(ErrorLogSnapshot)));
  figures.drain = meter.Measure([&] { status = board.bed.CallDriver(acquire->AcquireErrorLog, acquire, snapshot); });
  Expect(figures.drain, filled, "filling the log failed");
  Expect(figures.drain, status == EFI_SUCCESS && snapshot->EntryCount == kFullLog,
         "the drain returned " + std::to_string(snapshot->EntryCount) + " entries");
  for (unsigned n = 0; n < kFullLog; n++) {
    const ErrorLogRecord expected = RecordOf(n);
    if (std::memcmp(&snapshot->Entries[n], &expected, sizeof(expected)) != 0) {
      figures.drain.problems.push_back("entry " + std::to_string(n) + " is not the one appended");
      break;
    }
  }
}

void MeasureWrite(ImageFigures &figures, Meter &meter, Board &board, const Symbols &symbols,
                  sim::image::ImageRun &image) {
  const std::string text = MessageText(kImageWriteLength);
  const uint64_t buffer = InImageMemory(board, text);
  // No caller in the image uses what SerialPortWrite returns, and the
  // link-time optimisation dropped it: the image's copy leaves RAX as it
  // happens to be. The wires say what it did.
  figures.write = meter.Measure([&] { image.Call(symbols.serialPortWrite, {buffer, text.size()}); });
  Expect(figures.write, figures.write.formatterCalls == 0, "SerialPortWrite called the formatter");
  ExpectWires(figures.write, board, text);
}

}  // namespace

std::optional<ImageFigures> MeasureImage(const std::string &imagePath, std::string *error) {
  Board board(sim::DefaultMachineConfig());
  errlogsim::RunImage loaded;
  try {
    loaded = errlogsim::LoadRunImage(imagePath, board.Machine(), board.bed.GetFirmware());
  } catch (const errlogsim::ImageLoadError &failure) {
    *error = failure.what();
    return std::nullopt;
  }
  sim::image::ImageRun *image = loaded.run.get();
  if (!image->HasSymbols()) {
    *error = "no map of this link beside " + imagePath + " (" +
             std::filesystem::path(imagePath).replace_extension(".map").string() + ")";
    return std::nullopt;
  }
  const std::optional<Symbols> symbols = FindSymbols(*image, error);
  if (!symbols) return std::nullopt;
  board.bed.UseImage(*image);
  board.bed.PublishLog();
  Meter meter(*image, board, symbols->formatter);

  ImageFigures figures;
  EFI_STATUS status = EFI_SUCCESS;
  figures.startup = meter.Measure([&] { status = board.bed.Boot(); });
  if (status != EFI_SUCCESS) {
    *error = "the image did not start: status " + std::to_string(status);
    return std::nullopt;
  }
  ExpectWires(figures.startup, board, std::string(sim::kEntryBanner) + sim::kExitBanner);

  MeasureMessages(figures, meter, board, *symbols, *image);
  MeasureLog(figures, meter, board);
  MeasureWrite(figures, meter, board, *symbols, *image);
  return figures;
}

bool PrintImageFigures(std::ostream &out, const std::string &imagePath) {
  std::string error;
  const std::optional<ImageFigures> figures = MeasureImage(imagePath, &error);
  if (!figures) {
    std::cerr << "image figures: " << error << '\n';
    return false;
  }
  struct Row {
    const char *operation;
    const ImageCall &call;
    uint64_t bound;  // 0: none
    size_t bytes;    // bytes sent, for a figure per byte; 0: none
  };
  const Row rows[] = {
      {"start-up: the entry on the default board, a log HOB published", figures->startup, 0, 0},
      {"DEBUG_ERROR message, level 0x40: filtered", figures->filtered, kFilteredMessageBound, 0},
      {"DEBUG_ERROR message \"passing %a\\n\", level 0x80000000", figures->passing, 0, 0},
      {"AddErrorLog through the protocol, into the empty log", figures->append, kAppendBound, 0},
      {"AcquireErrorLog, 128 unread entries", figures->drain, kFullDrainBound, 0},
      {"SerialPortWrite, 255 characters", figures->write, 0, kImageWriteLength},
  };
  out << "\n### The image's own instructions\n\n"
      << "ErrorLogDxe.efi itself, loaded into the simulator on sim::DefaultMachineConfig() and run on its emulated "
         "processor: every instruction it executes from the call to the return is counted, those the simulator "
         "performs "
         "for it (in, out, cli, sti, pushfq, popfq) included, the firmware's own code behind the services it calls "
         "not. The calls are made in this order on one board, after its start-up. "
      << kImageFormatter << " calls are the arrivals at the formatter's entry, read from the map. "
      << "Each call is checked: the text on both wires, no port access and no formatting for the filtered "
         "message, the interrupt flag cleared and put back by the append, the drain's 128 entries as "
         "appended.\n\n";
  Table table({"operation", "image instructions", "per byte sent", "port accesses", "AsciiVSPrint calls", "bound"});
  bool ok = true;
  for (const Row &row : rows) {
    for (const std::string &problem : row.call.problems) {
      std::cerr << "image figures: " << row.operation << ": " << problem << '\n';
      ok = false;
    }
    const std::string bound =
        row.bound == 0 ? ""
                       : "at most " + Count(row.bound) + (row.call.instructions <= row.bound ? ": met" : ": not met");
    table.Row({row.operation, Count(row.call.instructions),
               row.bytes == 0 ? "" : Decimal(double(row.call.instructions) / double(row.bytes), 1),
               Count(row.call.portAccesses), Count(row.call.formatterCalls), bound});
  }
  table.Print(out);
  return ok;
}

}  // namespace bench
