#include "Tools/Decode/DecodeCommand.h"

#include <CLI/CLI.hpp>

#include "ErrorLogProtocol.h"
#include "Hob.h"

#include "Tools/Cli/CliUsage.h"
#include "Tools/Cli/ExitStatus.h"
#include "Tools/Cli/FileAccess.h"
#include "Tools/Cli/FileArguments.h"
#include "Tools/Decode/DumpScenario.h"
#include "Tools/Decode/DumpSearch.h"
#include "Tools/Decode/LogDecoder.h"
#include "Tools/Report/Counted.h"
#include "Tools/Report/JsonLayout.h"
#include "Tools/Report/Names.h"
#include "Tools/Decode/DecodeReport.h"
#include "Tools/Scenario/JsonReader.h"

namespace errlogsim {

namespace {

constexpr size_t kLogGuidHobSize = sizeof(EFI_HOB_GUID_TYPE) + sizeof(ErrorLogBuffer);

const char kFooter[] =
    "FILE holds the raw log (3592 bytes), its GUID HOB (the 24-byte header, then\n"
    "the log), or a whole HOB list. decode reads at most 65536 bytes of it, from\n"
    "its start or from --offset: a HOB list here is at most 64 KiB. --search looks\n"
    "through at most 256 MiB (from --offset on) for the error log GUID HOB\n"
    "(ACE4C26A-4A31-4861-8EF9-DAD07CFD391F) at 8-byte aligned offsets, and for a\n"
    "handoff HOB before it from which the driver's walk lands on it; it decodes\n"
    "that HOB list, or else the GUID HOB alone, and says at which offsets it found\n"
    "them. Offsets in the report are from where decoding starts.\n"
    "\n"
    "--scenario writes a scenario for run whose hand-over is exactly the memory\n"
    "decoded: the log's bytes and, for a HOB list, every HOB the driver's walk\n"
    "reads, in order. The exit status is still that of the decoding.\n";

std::optional<DumpFormat> FormatByName(const std::string &name) {
  if (name == "auto") return DumpFormat::Auto;
  if (name == "raw") return DumpFormat::Raw;
  if (name == "guid-hob") return DumpFormat::GuidHob;
  if (name == "hob-list") return DumpFormat::HobList;
  return std::nullopt;
}

std::string DumpJson(const nlohmann::ordered_json &document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The one line that says a dump went on past what was read.
std::string BoundNote(const DecodeRequest &request, uint64_t offset, size_t bound) {
  const std::string from = offset == 0 ? "the first " + std::to_string(bound) + " bytes"
                                       : std::to_string(bound) + " bytes from offset " + Hex(offset);
  if (request.search) {
    return "searched " + from + " only, the most --search reads (use --offset to search further on)";
  }
  return "read " + from + " only; a HOB list is at most 64 KiB (use " +
         (offset == 0 ? "--offset or --search" : "--search") + " for a larger dump)";
}

// The scenario of what was decoded, to `path`; false after one line on
// stderr when there is none or it cannot be written.
bool WriteScenario(CliIo &io, std::span<const uint8_t> bytes, const DecodeOutcome &decoded, const std::string &name,
                   const std::string &path) {
  DumpScenarioOutcome made = ScenarioFromDump(bytes, decoded, name);
  if (!made.scenario) {
    io.err << name << ": " << made.problem << "\n";
    return false;
  }
  const std::string text = LayoutJson(*made.scenario);
  return WriteArgument(io, path, text, false);
}

}  // namespace

CLI::App *AddDecodeCommand(CLI::App &app, DecodeRequest &request) {
  CLI::App *decode = app.add_subcommand("decode", "explain the error log in a memory dump");
  decode->add_option("FILE", request.file, "the dump; - reads it from standard input")->required()->type_name("");
  decode->add_flag("--json", request.json, "print one JSON document")->disable_flag_override();
  decode->add_option("--format", request.format, "auto (the default), raw, guid-hob or hob-list: how to read FILE")
      ->type_name("FORMAT")
      ->check(ValueCheck([](const std::string &name) {
        return FormatByName(name) ? "" : name + " is not auto, raw, guid-hob or hob-list";
      }));
  decode->add_flag("--all-slots", request.allSlots, "list all 128 slots, not only the unread entries")
      ->disable_flag_override();
  decode
      ->add_option_function<std::string>(
          "--offset", [&request](const std::string &offset) { request.offset = offset; },
          "start at byte N of FILE (decimal, or hex with 0x)")
      ->type_name("N")
      ->check(ValueCheck([](const std::string &text) {
        return ParseUnsigned(text) ? "" : text + " is not a whole number (decimal, or hex with 0x)";
      }));
  decode->add_flag("--search", request.search, "find the log in a larger dump (a memory image)")
      ->disable_flag_override();
  decode
      ->add_option_function<std::string>(
          "--scenario", [&request](const std::string &path) { request.scenario = path; },
          "write a scenario whose hand-over is this dump's memory to OUT; - for standard output")
      ->type_name("OUT");
  decode->footer(kFooter);
  return decode;
}

int DecodeCommand(const DecodeRequest &request, CliIo &io) {
  if (request.search && request.format != "auto") {
    throw UsageError("--search finds the format itself; it does not go with --format");
  }
  FileArguments files;
  if (request.json) files.StandardOutputUser("--json");
  files.Input(request.file, "the dump");
  if (request.scenario) files.Output("--scenario", *request.scenario);
  files.Check();
  const bool scenarioToOutput = files.OutputToStandardOutput();
  const std::string name = InputName(request.file);
  const uint64_t offset = request.offset ? *ParseUnsigned(*request.offset) : 0;
  const size_t bound = request.search ? kMaxSearchedDump : kMaxHobList;
  std::optional<InputFile> input = ReadArgument(io, request.file, offset, bound, true);
  if (!input) return kFailure;
  if (offset != 0 && input->data.empty()) {
    io.err << name << ": nothing to decode: the file ends before --offset " << *request.offset << "\n";
    return kFailure;
  }
  if (input->truncated) io.err << name << ": " << BoundNote(request, offset, bound) << "\n";

  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(input->data.data()), input->data.size());
  DumpFormat format = *FormatByName(request.format);
  nlohmann::ordered_json search;
  uint64_t start = offset;
  if (request.search) {
    const DumpFind find = SearchDump(bytes);
    if (!find.guidHob) {
      const std::string searched = offset == 0 ? "the first " + Counted(bytes.size(), "byte", "bytes")
                                               : Counted(bytes.size(), "byte", "bytes") + " from offset " + Hex(offset);
      io.err << name << ": no error log GUID HOB (ACE4C26A-4A31-4861-8EF9-DAD07CFD391F) at an 8-byte aligned offset in "
             << searched << "\n";
      return kFailure;
    }
    search["guidHobOffset"] = offset + *find.guidHob;
    search["hobListOffset"] = find.hobList ? nlohmann::ordered_json(offset + *find.hobList) : nullptr;
    // The HOB list, as far as a list goes; or the GUID HOB of a whole log.
    const size_t from = find.hobList.value_or(*find.guidHob);
    format = find.hobList ? DumpFormat::HobList : DumpFormat::GuidHob;
    bytes = bytes.subspan(from);
    bytes = bytes.first(std::min(bytes.size(), find.hobList ? kMaxHobList : kLogGuidHobSize));
    start += from;
  }

  DecodeOutcome outcome = DecodeDump(bytes, format);
  if (start != 0 || request.offset) outcome.report["offset"] = start;
  if (request.search) outcome.report["search"] = search;
  if (request.json) {
    io.out << DumpJson(outcome.report);
  } else if (!scenarioToOutput) {
    PrintDecodeReport(outcome.report, name, request.allSlots, io.out);
  }
  if (outcome.report.contains("error")) io.err << name << ": " << outcome.report["error"].get<std::string>() << "\n";
  if (request.scenario && !WriteScenario(io, bytes, outcome, name, *request.scenario)) return kFailure;
  return outcome.wholeLog ? 0 : kFailure;
}

}  // namespace errlogsim
