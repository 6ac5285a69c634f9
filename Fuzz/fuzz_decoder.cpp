// The log decoder of the simulator CLI (errlog-sim decode) on arbitrary
// files: the decoding in every format, and the log analysis on the raw
// bytes, as the structs the decoder gives; and the JSON report and the text
// report the CLI makes of them.
//
// The file lies in a heap allocation of exactly its size, so reading past it
// is an AddressSanitizer report. An exception out of the decoder is a crash
// too: the CLI would die on that file. Checked on every input: a file with
// no whole log says why; the slots are those the data holds; the unread
// entries are those from ReadIndex on, oldest first, as far as the data
// holds them.
//
// The reports are rendered and checked (not empty; no whole log, an
// "error" in the report) once per shape of decoding: which parts are there,
// the state, which kinds of finding. The renderers choose what to write by
// those alone and put the values in as they are, so every input of one shape
// renders alike; a replayed input always renders. Their JSON and text are
// left out of coverage (Fuzz/coverage-ignorelist.txt), so that an input's
// coverage does not hang on the inputs before it.
//
// Input: options u8 (bits 1:0 the format: auto, raw, GUID HOB, HOB list;
// bit 2: the text report lists every slot), then the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "ErrorLogProtocol.h"
#include "Fuzz/FuzzInput.h"
#include "Tools/Decode/DecodeReport.h"
#include "Tools/Decode/LogDecoder.h"

namespace {

using errlogsim::DumpDecoding;
using errlogsim::LogAnalysis;

constexpr size_t kHeaderSize = offsetof(ErrorLogBuffer, Slots);
constexpr unsigned kSlots = ERROR_LOG_MAX_ENTRIES;

void CheckAnalysis(const LogAnalysis &log) {
  if (log.header.has_value() != (log.dataSize >= kHeaderSize)) {
    fuzz::Fail("decoder-header", "%zu bytes of data, %s header", log.dataSize, log.header ? "a" : "no");
  }
  const size_t present =
      log.dataSize < kHeaderSize ? 0 : std::min<size_t>((log.dataSize - kHeaderSize) / sizeof(ErrorLogEntry), kSlots);
  if (log.slots.size() != present) {
    fuzz::Fail("decoder-slots", "%zu bytes of data hold %zu slots, the analysis has %zu", log.dataSize, present,
               log.slots.size());
  }
  for (size_t i = 0; i < log.slots.size(); ++i) {
    if (log.slots[i].slot != i) fuzz::Fail("decoder-slots", "slot %zu is numbered %u", i, log.slots[i].slot);
  }
  const unsigned unread = log.unread.value_or(0);
  if (log.entries.size() > unread) fuzz::Fail("decoder-entries", "%zu entries, %u unread", log.entries.size(), unread);
  if (unread == 0) return;
  if (!log.header) fuzz::Fail("decoder-entries", "%u unread entries without a header", unread);
  const unsigned readIndex = log.header->readIndex;
  for (size_t i = 0; i < log.entries.size(); ++i) {
    if (log.entries[i] != (readIndex + i) % kSlots || log.entries[i] >= log.slots.size()) {
      fuzz::Fail("decoder-entries", "entry %zu is slot %u; ReadIndex %u, %zu slots", i, log.entries[i], readIndex,
                 log.slots.size());
    }
  }
  // Short of the unread count only where the data ends before the next one.
  if (log.entries.size() < unread && (readIndex + log.entries.size()) % kSlots < log.slots.size()) {
    fuzz::Fail("decoder-entries", "%zu of %u unread entries, ReadIndex %u, %zu slots", log.entries.size(), unread,
               readIndex, log.slots.size());
  }
}

void CheckDecoding(const DumpDecoding &decoding) {
  if (!decoding.wholeLog && decoding.error.empty()) fuzz::Fail("decoder-says-why", "no whole log, and no error");
  if (decoding.wholeLog && !(decoding.log && decoding.log->dataSize == sizeof(ErrorLogBuffer))) {
    fuzz::Fail("decoder-whole-log", "a whole log without %zu bytes of log data", sizeof(ErrorLogBuffer));
  }
  if (decoding.log) CheckAnalysis(*decoding.log);
}

// What the renderers look at to choose what to write.
uint64_t Shape(const LogAnalysis &log) {
  uint64_t shape = static_cast<uint64_t>(log.state);
  const auto bit = [&shape](bool value) { shape = shape << 1 | (value ? 1 : 0); };
  bit(log.header.has_value());
  bit(!log.stateNote.empty());
  bit(log.unread.has_value());
  bit(log.entries.empty());
  bit(log.slots.empty());
  bit(log.totalCount.has_value());
  bit(log.totalCount && log.totalCount->overwrittenUnreadAtMost == 0);
  bit(log.totalCount && log.totalCount->exactIfNeverDrained);
  bool certain = false, doubtful = false;
  for (const errlogsim::LogFinding &finding : log.inconsistencies) (finding.certain ? certain : doubtful) = true;
  bit(certain);
  bit(doubtful);
  return shape;
}

uint64_t Shape(const DumpDecoding &decoding, bool allSlots) {
  uint64_t shape = decoding.log ? Shape(*decoding.log) : 0;
  const auto bit = [&shape](bool value) { shape = shape << 1 | (value ? 1 : 0); };
  bit(decoding.format == "raw");
  bit(decoding.format == "guid-hob");
  bit(decoding.format == "hob-list");
  bit(!decoding.note.empty());
  bit(decoding.walked);
  bit(decoding.hobs.empty());
  bool named = false, unnamed = false;
  for (const errlogsim::WalkedHob &hob : decoding.hobs) (hob.guid ? named : unnamed) = true;
  bit(named);
  bit(unnamed);
  bit(decoding.logHob.has_value());
  bit(decoding.log.has_value());
  bit(!decoding.error.empty());
  bit(decoding.wholeLog);
  bit(allSlots);
  return shape;
}

std::string Serialized(const nlohmann::ordered_json &report) {
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void RenderOncePerShape(const DumpDecoding &decoding, const LogAnalysis &analysis, bool allSlots) {
  static std::set<uint64_t> decodingShapes, analysisShapes;
  if (decodingShapes.insert(Shape(decoding, allSlots)).second) {
    const nlohmann::ordered_json report = errlogsim::DumpDecodingJson(decoding);
    const std::string text = Serialized(report);
    if (text.empty()) fuzz::Fail("decoder-report", "empty report");
    if (!decoding.wholeLog && !report.contains("error")) {
      fuzz::Fail("decoder-says-why", "no whole log, and the report does not say why: %s", text.c_str());
    }
    std::ostringstream out;
    errlogsim::PrintDecodeReport(report, "fuzz.bin", allSlots, out);
    if (out.str().empty()) fuzz::Fail("decoder-text", "empty text report");
  }
  if (analysisShapes.insert(Shape(analysis)).second) {
    if (Serialized(errlogsim::LogAnalysisJson(analysis)).empty()) fuzz::Fail("decoder-report", "empty log analysis");
  }
}

}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);
  static constexpr errlogsim::DumpFormat kFormats[] = {errlogsim::DumpFormat::Auto, errlogsim::DumpFormat::Raw,
                                                       errlogsim::DumpFormat::GuidHob, errlogsim::DumpFormat::HobList};
  const uint8_t options = input.U8();
  const errlogsim::DumpFormat format = kFormats[options % 4];
  const bool allSlots = (options & 4) != 0;
  std::span<const uint8_t> rest = input.Rest();
  std::unique_ptr<uint8_t[]> file(new uint8_t[rest.size() == 0 ? 1 : rest.size()]);
  if (!rest.empty()) std::memcpy(file.get(), rest.data(), rest.size());
  const std::span<const uint8_t> bytes(file.get(), rest.size());

  const DumpDecoding decoding = errlogsim::DecodeDumpData(bytes, format);
  CheckDecoding(decoding);
  const LogAnalysis analysis = errlogsim::AnalyzeLogData(bytes);
  CheckAnalysis(analysis);
  RenderOncePerShape(decoding, analysis, allSlots);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
