#include "Tools/Run/RunCommand.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "Tools/Cli/CliUsage.h"
#include "Tools/Cli/ExitStatus.h"
#include "Tools/Cli/FileArguments.h"
#include "Tools/Cli/Progress.h"
#include "Tools/Run/RunConditions.h"
#include "Tools/Run/RunCoverage.h"
#include "Tools/Run/RunGdb.h"
#include "Tools/Run/RunImage.h"
#include "Tools/Run/RunReport.h"
#include "Tools/Run/Runner.h"
#include "Tools/Scenario/Scenario.h"
#include "Tools/Writers/RunTrace.h"

namespace errlogsim {

namespace {

std::string ConditionList() {
  std::string names;
  for (const RunCondition &condition : RunConditions()) {
    names += (names.empty() ? "" : ", ") + std::string(condition.name);
  }
  return names;
}

std::string Footer() {
  std::string text =
      "Without SCENARIO, run runs the built-in default (docs/examples/default.json).\n"
      "With --dump-log -, the log goes to standard output and the report is not\n"
      "printed. A run that takes more than a second shows how many of its steps are\n"
      "done on standard error, when that is a terminal and the output is not --json.\n"
      "\n"
      "Conditions for --fail-on:\n";
  for (const RunCondition &condition : RunConditions()) {
    text += "  " + std::string(condition.name) + std::string(12 - condition.name.size(), ' ') +
            std::string(condition.meaning) + "\n";
  }
  return text;
}

// The report as one JSON document, the trace its last member, written as it
// is read.
void WriteJson(const nlohmann::ordered_json &report, const RunTrace *trace, std::ostream &out) {
  // UART bytes need not be UTF-8; the hex fields keep them exactly.
  std::string text = report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (trace == nullptr || !text.ends_with("\n}")) {
    out << text << "\n";
    return;
  }
  text.resize(text.size() - 2);  // the object's closing line
  out << text << ",\n  \"trace\": ";
  trace->WriteJson(out);
  out << "\n}\n";
}

}  // namespace

CLI::App *AddRunCommand(CLI::App &app, RunRequest &request) {
  CLI::App *run = app.add_subcommand("run", "boot the driver on a simulated board and make a scenario's calls");
  run->add_option_function<std::string>(
         "SCENARIO", [&request](const std::string &path) { request.scenario = path; },
         "the scenario (JSON); - reads it from standard input")
      ->type_name("");
  run->add_flag("--json", request.json, "print one JSON document instead of the report for people")
      ->disable_flag_override();
  run->add_flag("--trace", request.trace,
                "add every port and MMIO access to the report; --trace=LIST only those of the devices named "
                "(uart0, pci, unclaimed, ... as the report names them)")
      ->type_name("[=LIST]")
      ->delimiter(',');
  run->add_option_function<std::string>(
         "--dump-log", [&request](const std::string &path) { request.dumpLog = path; },
         "write the log's bytes after the run to FILE; - for standard output")
      ->type_name("FILE");
  run->add_option_function<std::string>(
         "--boards", [&request](const std::string &dir) { request.boardsDir = dir; },
         "a scenario's \"board\": NAME is DIR/NAME.board instead of the boards built in")
      ->type_name("DIR");
  run->add_option_function<std::string>(
         "--image", [&request](const std::string &path) { request.image = path; },
         "boot a built ErrorLogDxe.efi instead of the host build; it keeps its own settings; a fault in it ends "
         "the run with a report and status 1")
      ->type_name("FILE");
  run->add_option_function<std::string>(
         "--gdb", [&request](const std::string &port) { request.gdbPort = ParseGdbPort(port); },
         "with --image: wait for gdb on 127.0.0.1:PORT before the image's entry, and run under it")
      ->type_name("PORT")
      ->check(ValueCheck([](const std::string &port) {
        return ParseGdbPort(port) ? std::string() : port + " is not a port (1-65535)";
      }));
  run->add_option_function<std::string>(
         "--coverage", [&request](const std::string &path) { request.coverage = path; },
         "with --image: write the image's lines and instructions the run executed as an lcov tracefile (from "
         "the DWARF of ErrorLogDxe.debug.efi beside it); - for standard output")
      ->type_name("FILE");
  run->add_option_function<std::string>(
         "--vcd", [&request](const std::string &path) { request.pictures.vcd = path; },
         "write the UART lines, the interrupt flag and a strobe per device as a Value Change Dump (1 ns steps); "
         "a run of identical accesses is one pulse; - for standard output")
      ->type_name("FILE");
  run->add_flag("--vcd-each-access", request.pictures.vcdEachAccess,
                "with --vcd, a pulse for every access, a poll loop's included")
      ->disable_flag_override();
  run->add_option_function<std::string>(
         "--timeline", [&request](const std::string &path) { request.pictures.timeline = path; },
         "write the run's timeline as an SVG picture; - for standard output")
      ->type_name("FILE.svg");
  run->add_option_function<std::string>(
         "--trace-events", [&request](const std::string &path) { request.pictures.traceEvents = path; },
         "write the timeline as Chrome trace events (Perfetto, chrome://tracing); - for standard output")
      ->type_name("FILE.json");
  run->add_option("--fail-on", request.failOn, "exit 3 when one of these happened: " + ConditionList())
      ->type_name("LIST")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(ValueCheck([](const std::string &name) {
        for (const RunCondition &condition : RunConditions()) {
          if (condition.name == name) return std::string();
        }
        return name + " is not a condition (" + ConditionList() + ")";
      }));
  run->footer(Footer());
  return run;
}

namespace {

// Every file the command line names; the scenario's board file joins them
// once the scenario is read.
FileArguments RunFiles(const RunRequest &request) {
  FileArguments files;
  if (request.json) files.StandardOutputUser("--json");
  if (request.scenario) files.Input(*request.scenario, "the scenario");
  if (request.image) {
    files.NamedInput("--image", *request.image, "the image", "a file", "the link's map is found beside it");
    if (const std::string map = MapPathFor(*request.image); !map.empty()) files.Input(map, "the image's map");
  }
  if (request.boardsDir) {
    files.NamedInput("--boards", *request.boardsDir, "the boards' directory", "a directory",
                     "a board NAME is DIR/NAME.board");
  }
  if (request.dumpLog) files.Output("--dump-log", *request.dumpLog);
  const RunPictures &pictures = request.pictures;
  if (pictures.vcd) files.Output("--vcd", *pictures.vcd);
  if (pictures.timeline) files.Output("--timeline", *pictures.timeline);
  if (pictures.traceEvents) files.Output("--trace-events", *pictures.traceEvents);
  if (request.coverage) files.Output("--coverage", *request.coverage);
  return files;
}

// --trace without a list (CLI11 gives it the value "true") traces every
// device, whatever else names some: no list.
std::vector<std::string> TraceDevices(const RunRequest &request) {
  if (std::find(request.trace.begin(), request.trace.end(), "true") != request.trace.end()) return {};
  return request.trace;
}

int RunAndReport(const RunRequest &request, CliIo &io, GdbSession *gdb) {
  if (request.pictures.vcdEachAccess && !request.pictures.vcd) throw UsageError("--vcd-each-access needs --vcd");
  FileArguments files = RunFiles(request);
  files.Check();
  const std::optional<std::string> coverage = CoverageOutput(request);
  // The data given to standard output is all it carries.
  const bool reportShown = !files.OutputToStandardOutput();
  if (request.dumpLog && !BinaryOutputAllowed(io, *request.dumpLog)) return kFailure;

  std::string origin = "(built-in default)";
  std::string text = DefaultScenarioText();
  if (request.scenario) {
    origin = InputName(*request.scenario);
    std::optional<std::string> file = ReadWhole(io, *request.scenario, kMaxInputFile, false);
    if (!file) return kFailure;
    text = std::move(*file);
  }

  RunOutcome outcome;
  {
    Progress progress(io.err, io.errIsTerminal && !request.json && !gdb, io.now);
    RunOptions options;
    options.trace = !request.trace.empty();
    options.traceDevices = TraceDevices(request);
    options.progress = [&progress](uint64_t done, uint64_t total) { progress.Update(done, total); };
    options.recordEvents = request.pictures.Wanted();
    options.image = request.image;
    if (gdb) options.imageLoaded = [gdb, &io](const RunImage &image) { gdb->Attach(image, io.err); };
    options.coverage = coverage.has_value();
    try {
      BoardCatalogue boards = request.boardsDir ? BoardCatalogue(*request.boardsDir) : BoardCatalogue();
      Scenario scenario = ParseScenario(text, origin, boards);
      if (request.boardsDir && scenario.board) {
        files.Input(scenario.board->origin, "the scenario's board");
        files.Check();
      }
      outcome = RunScenario(scenario, options);
    } catch (const ScenarioError &error) {
      progress.Finish();
      io.err << origin << ": " << error.Where() << ": " << error.what() << "\n";
      return kUsageError;
    } catch (const ImageLoadError &error) {
      progress.Finish();
      io.err << error.what() << "\n";
      return error.Status();
    } catch (const TraceFilterError &error) {
      progress.Finish();
      throw UsageError(std::string("--trace: ") + error.what());
    }
  }
  outcome.report["conditions"] = ConditionsMet(outcome);

  // The files first: a reader of the report that stops early ends the
  // tool, and they are written by then.
  bool written = true;
  if (outcome.events) {
    written = WriteRunPictures(request.pictures, *outcome.events, "errlog-sim run " + origin, io);
  }
  if (request.dumpLog && !outcome.log) {
    io.err << "errlog-sim: run: --dump-log: the driver's HOB walk reaches no error log HOB; "
           << OutputName(*request.dumpLog) << " not written\n";
    written = false;
  } else if (request.dumpLog) {
    written =
        WriteArgument(io, *request.dumpLog,
                      std::span(reinterpret_cast<const char *>(outcome.log->data()), outcome.log->size()), true) &&
        written;
  }
  if (outcome.executed) {
    written = WriteCoverage(*coverage, *request.image, *outcome.executed, request.coverage.has_value(), io) && written;
  }
  std::optional<RunTrace> trace;
  if (!request.trace.empty()) trace.emplace(*outcome.events, TraceDevices(request));
  if (reportShown && request.json) {
    WriteJson(outcome.report, trace ? &*trace : nullptr, io.out);
  } else if (reportShown) {
    PrintRunReport(outcome.report, io.out);
    if (trace) trace->WriteText(io.out);
  }
  if (!written) return kFailure;

  int status = 0;
  for (const RunCondition &condition : RunConditions()) {
    const std::string name(condition.name);
    const nlohmann::ordered_json &met = outcome.report["conditions"][name];
    const bool named = std::find(request.failOn.begin(), request.failOn.end(), name) != request.failOn.end();
    if (met.is_null() || !named) continue;
    io.err << "errlog-sim: run: --fail-on " << name << ": " << met.get<std::string>() << "\n";
    status = kConditionMet;
  }
  return status;
}

}  // namespace

int RunCommand(const RunRequest &request, CliIo &io) {
  std::unique_ptr<GdbSession> gdb;
  if (request.gdbPort) {
    if (!request.image) throw UsageError("--gdb needs --image: gdb attaches to a built image's processor");
    std::string error;
    gdb = GdbSession::Listen(*request.gdbPort, &error);
    if (!gdb) {
      io.err << "errlog-sim: run: --gdb: " << error << "\n";
      return kUsageError;
    }
  }
  const int status = RunAndReport(request, io, gdb.get());
  if (gdb) gdb->Exited(status);
  return status;
}

}  // namespace errlogsim
