/*
 * Runs the errlog-sim command line in process. ErrlogSimMain picks the command from the first
 * argument; help and image are dealt with there, while run and decode go through ParseOptions into
 * one Options value and then to Run or Decode. Both read a file argument whole through ReadFile,
 * obtain a JSON report, and print it as JSON or as text. Reports and messages go to the two
 * streams passed in, and the exit status is the return value.
 */
#include "Tools/Cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "Tools/FileAccess.h"
#include "Tools/ImageCommand.h"
#include "Tools/LogDecoder.h"
#include "Tools/RunImage.h"
#include "Tools/Runner.h"
#include "Tools/Scenario.h"
#include "Tools/TextReport.h"

namespace errlogsim {

const char kUsage[] =
    "usage: errlog-sim run [SCENARIO.json] [--json] [--trace] [--dump-log FILE] [--boards DIR] [--image FILE]\n"
    "       errlog-sim decode FILE [--json] [--format auto|raw|guid-hob|hob-list] [--all-slots]\n"
    "       errlog-sim image FILE [--json]\n"
    "       errlog-sim image FILE --set NAME=VALUE [--set NAME=VALUE] -o OUT\n"
    "       errlog-sim --help\n"
    "\n"
    "run     Boots the error log driver on a simulated board and makes the scenario's\n"
    "        calls. Without SCENARIO.json it runs the built-in default\n"
    "        (docs/examples/default.json).\n"
    "  --json           print one JSON document instead of the report for people\n"
    "  --trace          add every port and MMIO access to the report\n"
    "  --dump-log FILE  write the log's 3592 bytes after the run to FILE\n"
    "  --boards DIR     a scenario's \"board\": NAME is DIR/NAME.board instead of\n"
    "                   the boards built in (Boards/*.board when configured)\n"
    "  --image FILE     boot a built ErrorLogDxe.efi instead of the host build; it\n"
    "                   keeps its own settings; a fault in it ends the run, status 1\n"
    "decode  Reads the error log in a memory dump: the raw log (3592 bytes), its GUID\n"
    "        HOB (24-byte header and the log), or a whole HOB list.\n"
    "  --json           print one JSON document\n"
    "  --format F       how to read FILE; auto (the default) tells them apart\n"
    "  --all-slots      list all 128 slots, not only the unread entries\n"
    "image   Shows a built ErrorLogDxe.efi: file size, sections, entry point and the\n"
    "        settings the image keeps in its data (DebugPrintLevelDefault,\n"
    "        DebugPrintLevelOverride). With --set, writes a copy to OUT with those\n"
    "        values changed; FILE itself is never written.\n"
    "  --json           print one JSON document\n"
    "  --set NAME=VALUE a value in decimal or 0x hex that fits the setting\n"
    "  -o, --output OUT where the changed copy goes; not FILE\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be read or written, or decode found no\n"
    "whole log in FILE; 2 bad usage, a bad scenario (one line on stderr names the\n"
    "field), or for image a FILE that is not this driver's image or a --set that\n"
    "does not fit (one line on stderr says what is wrong).\n";

// Reads a whole file or nothing. A truncated read counts as a failure, because a cut-off scenario
// or dump would otherwise be taken for a complete one. With a limit of 16 * 1024 * 1024 bytes the
// message says 16 MiB.
std::optional<std::string> ReadFile(const std::string &path, std::ostream &err) {
  std::optional<InputFile> input = ReadInput(path, kMaxInputFile, err);
  if (!input) return std::nullopt;
  if (input->truncated) {
    err << path << ": cannot read: larger than " << kMaxInputFile / (1024 * 1024) << " MiB, the most this tool reads\n";
    return std::nullopt;
  }
  return std::move(input->data);
}

// Puts the message ahead of the full help text on err and returns the status, so callers can
// report and leave in one statement.
int UsageError(const std::string &message, std::ostream &err) {
  err << "errlog-sim: " << message << "\n" << kUsage;
  return kUsageError;
}

namespace {

// The replace handler substitutes U+FFFD for invalid UTF-8; the library's default handler would
// throw and lose the whole report.
std::string DumpJson(const nlohmann::ordered_json &document) {
  // UART bytes need not be UTF-8; the hex fields keep them exactly.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Shared by run and decode. ParseOptions rejects an option that belongs to the other command, so
// the fields for it keep their defaults.
struct Options {
  std::vector<std::string> positional;
  bool json = false;
  bool trace = false;
  bool allSlots = false;
  std::optional<std::string> dumpLog;
  std::optional<std::string> boardsDir;
  std::optional<std::string> image;
  std::optional<std::string> format;
};

// Flags with a value take it as the next argument or after '='.
std::optional<std::string> ParseOptions(const std::vector<std::string> &args, bool run, Options &options) {
  // args[0] is the command name, so options start at index 1.
  for (size_t i = 1; i < args.size(); i++) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=' and just for arguments that start with "--": "--format=raw" becomes
    // "--format" and "raw", while a file called "a=b.json" stays whole.
    if (arg.rfind("--", 0) == 0) {
      if (size_t equals = arg.find('='); equals != std::string::npos) {
        inlineValue = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
      }
    }
    // Advances i when it takes the next argument, so the loop does not read the value again as an
    // option or a file. That argument is taken whatever it looks like, even with a leading dash. A
    // repeated option replaces the earlier value.
    auto value = [&](std::optional<std::string> &into) -> std::optional<std::string> {
      if (inlineValue) {
        into = inlineValue;
      } else if (i + 1 < args.size()) {
        into = args[++i];
      } else {
        return arg + " needs a value";
      }
      return std::nullopt;
    };
    auto flag = [&](bool &into) -> std::optional<std::string> {
      if (inlineValue) return arg + " takes no value";
      into = true;
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (arg == "--json") {
      problem = flag(options.json);
    } else if (run && arg == "--trace") {
      problem = flag(options.trace);
    } else if (run && arg == "--dump-log") {
      problem = value(options.dumpLog);
    } else if (run && arg == "--boards") {
      problem = value(options.boardsDir);
    } else if (run && arg == "--image") {
      problem = value(options.image);
    } else if (!run && arg == "--format") {
      problem = value(options.format);
    } else if (!run && arg == "--all-slots") {
      // The branch after this one catches what no known option matched, which includes an option
      // of the other command: "run --format" is reported as unknown for run. A lone "-" is too
      // short for that branch and counts as positional.
      problem = flag(options.allSlots);
    } else if (arg.size() > 1 && arg[0] == '-') {
      problem = "unknown option " + arg + " for " + args[0];
    } else {
      options.positional.push_back(arg);
    }
    if (problem) return problem;
  }
  return std::nullopt;
}

int Run(const Options &options, std::ostream &out, std::ostream &err) {
  if (options.positional.size() > 1) return UsageError("run takes at most one scenario file", err);
  // The origin serves as the name of the text in messages; for the default scenario there is no
  // path to show.
  std::string origin = "(built-in default)";
  std::string text = DefaultScenarioText();
  if (!options.positional.empty()) {
    origin = options.positional[0];
    std::optional<std::string> file = ReadFile(origin, err);
    if (!file) return kFailure;
    text = *file;
  }
  // Declared outside the try block because the report and the log are used after it.
  RunOutcome outcome;
  // A scenario error is the user's input being wrong and gives kUsageError, with the field named
  // between origin and message. An image load error brings its own status, so it is passed on
  // unchanged.
  try {
    BoardCatalogue boards = options.boardsDir ? BoardCatalogue(*options.boardsDir) : BoardCatalogue();
    Scenario scenario = ParseScenario(text, origin, boards);
    outcome = RunScenario(scenario, RunOptions{options.trace, options.image});
  } catch (const ScenarioError &error) {
    err << origin << ": " << error.Where() << ": " << error.what() << "\n";
    return kUsageError;
  } catch (const ImageLoadError &error) {
    err << error.what() << "\n";
    return error.Status();
  }
  // The report goes out before the log is written, so a failed --dump-log still leaves the
  // complete report on out, with kFailure as the status.
  if (options.json) {
    out << DumpJson(outcome.report);
  } else {
    PrintRunReport(outcome.report, out);
  }
  if (options.dumpLog) {
    // A run may end without a log. Asking for a dump of it is then a failure, and the file is not
    // written.
    if (!outcome.log) {
      err << "errlog-sim: --dump-log: the scenario has no error log HOB; " << *options.dumpLog << " not written\n";
      return kFailure;
    }
    if (!WriteOutput(*options.dumpLog, std::span(reinterpret_cast<const char *>(outcome.log->data()), outcome.log->size()),
                     err)) {
      return kFailure;
    }
  }
  return 0;
}

int Decode(const Options &options, std::ostream &out, std::ostream &err) {
  if (options.positional.size() != 1) return UsageError("decode takes one FILE", err);
  DumpFormat format = DumpFormat::Auto;
  if (options.format) {
    if (*options.format == "raw") {
      format = DumpFormat::Raw;
    } else if (*options.format == "guid-hob") {
      format = DumpFormat::GuidHob;
    } else if (*options.format == "hob-list") {
      format = DumpFormat::HobList;
    } else if (*options.format != "auto") {
      // "auto" passes all the tests and keeps the preset format; other names end up here.
      return UsageError("--format is auto, raw, guid-hob or hob-list, not " + *options.format, err);
    }
  }
  const std::string &path = options.positional[0];
  std::optional<std::string> file = ReadFile(path, err);
  if (!file) return kFailure;
  // A view into the string held by file, which therefore has to outlive the decoding.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(file->data()), file->size());
  DecodeOutcome outcome = DecodeDump(bytes, format);
  if (options.json) {
    out << DumpJson(outcome.report);
  } else {
    PrintDecodeReport(outcome.report, path, options.allSlots, out);
  }
  // The error is repeated on err in JSON mode too, so it is seen when out is redirected.
  if (outcome.report.contains("error")) {
    err << path << ": " << outcome.report["error"].get<std::string>() << "\n";
  }
  // The status follows wholeLog and not the presence of an error.
  return outcome.wholeLog ? 0 : kFailure;
}

}  // namespace

int ErrlogSimMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  if (args.empty()) return UsageError("no command", err);
  const std::string &command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return 0;
  }
  // Handed over before ParseOptions, with the raw arguments, since that parser knows just the
  // options of run and decode.
  if (command == "image") return ImageCommand(args, out, err);
  if (command != "run" && command != "decode") return UsageError("unknown command " + command, err);
  Options options;
  // The boolean selects which command's options are accepted; the name was checked above, so false
  // means decode.
  if (std::optional<std::string> problem = ParseOptions(args, command == "run", options)) {
    return UsageError(*problem, err);
  }
  return command == "run" ? Run(options, out, err) : Decode(options, out, err);
}

}  // namespace errlogsim
