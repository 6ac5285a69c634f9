// The log decoder of the simulator CLI (errlog-sim decode) on arbitrary
// files: every format, the text report the CLI prints from the result, and
// the log analysis on the raw bytes.
//
// The file lies in a heap allocation of exactly its size, so reading past it
// is an AddressSanitizer report. An exception out of the decoder is a crash
// too: the CLI would die on that file. Checked besides: a file that holds no
// whole log says why in the report. The report is serialised and printed as
// the CLI does it.
//
// Input: options u8 (bits 1:0 the format: auto, raw, GUID HOB, HOB list;
// bit 2: the text report lists every slot), then the file.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "Fuzz/FuzzInput.h"
#include "Tools/LogDecoder.h"
#include "Tools/TextReport.h"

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

  const auto outcome = errlogsim::DecodeDump(bytes, format);
  const std::string text = outcome.report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.empty()) fuzz::Fail("decoder-report", "empty report");
  if (!outcome.wholeLog && !outcome.report.contains("error")) {
    fuzz::Fail("decoder-says-why", "no whole log, and the report does not say why: %s", text.c_str());
  }

  std::ostringstream out;
  errlogsim::PrintDecodeReport(outcome.report, "fuzz.bin", allSlots, out);
  if (out.str().empty()) fuzz::Fail("decoder-text", "empty text report");

  const auto analysis = errlogsim::AnalyzeLog(bytes);
  (void)analysis.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
