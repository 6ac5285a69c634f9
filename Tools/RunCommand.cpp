#include "Tools/RunCommand.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "Tools/Cli.h"
#include "Tools/CliUsage.h"
#include "Tools/Progress.h"
#include "Tools/RunConditions.h"
#include "Tools/RunCoverage.h"
#include "Tools/RunImage.h"
#include "Tools/RunTrace.h"
#include "Tools/Runner.h"
#include "Tools/Scenario.h"
#include "Tools/TextReport.h"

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
  // Pads each name to a column of 12 after the indent: "assert" gets 6 spaces, "bytes-lost" gets
  // 2. A name must stay shorter than 12 characters: at 12 it would touch its meaning, and beyond
  // that the unsigned subtraction wraps to a huge count.
  for (const RunCondition &condition : RunConditions()) {
    text += "  " + std::string(condition.name) + std::string(12 - condition.name.size(), ' ') +
            std::string(condition.meaning) + "\n";
  }
  return text;
}

std::string DumpJson(const nlohmann::ordered_json &document) {
  // UART bytes need not be UTF-8; the hex fields keep them exactly.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
         "--coverage", [&request](const std::string &path) { request.coverage = path; },
         "with --image: write the image's lines and instructions the run executed as an lcov tracefile (from "
         "the DWARF of ErrorLogDxe.debug.efi beside it); - for standard output")
      ->type_name("FILE");
  run->add_option_function<std::string>(
         "--vcd", [&request](const std::string &path) { request.pictures.vcd = path; },
         "write the UART lines, the interrupt flag and a strobe per device access as a Value Change Dump (1 ns "
         "steps)")
      ->type_name("FILE");
  run->add_option_function<std::string>(
         "--timeline", [&request](const std::string &path) { request.pictures.timeline = path; },
         "write the run's timeline as an SVG picture")
      ->type_name("FILE.svg");
  run->add_option_function<std::string>(
         "--trace-events", [&request](const std::string &path) { request.pictures.traceEvents = path; },
         "write the timeline as Chrome trace events (Perfetto, chrome://tracing)")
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

int RunCommand(const RunRequest &request, CliIo &io) {
  const bool dumpToOutput = request.dumpLog && IsStandardStream(*request.dumpLog);
  if (dumpToOutput && request.json) throw UsageError("--json and --dump-log - would both write to standard output");
  const std::optional<std::string> coverage = CoverageOutput(request);
  const bool coverageToOutput = request.coverage && IsStandardStream(*request.coverage);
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
    Progress progress(io.err, io.errIsTerminal && !request.json, io.now);
    RunOptions options;
    options.trace = !request.trace.empty();
    // --trace without a list (CLI11 gives it the value "true") traces every
    // device, whatever else names some.
    if (std::find(request.trace.begin(), request.trace.end(), "true") == request.trace.end()) {
      options.traceDevices = request.trace;
    }
    options.progress = [&progress](uint64_t done, uint64_t total) { progress.Update(done, total); };
    options.recordEvents = request.pictures.Wanted();
    options.image = request.image;
    options.coverage = coverage.has_value();
    try {
      BoardCatalogue boards = request.boardsDir ? BoardCatalogue(*request.boardsDir) : BoardCatalogue();
      Scenario scenario = ParseScenario(text, origin, boards);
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

  if (!dumpToOutput && !coverageToOutput) {
    if (request.json) {
      io.out << DumpJson(outcome.report);
    } else {
      PrintRunReport(outcome.report, io.out);
    }
  }
  if (outcome.events && !WriteRunPictures(request.pictures, *outcome.events, "errlog-sim run " + origin, io.err)) {
    return kFailure;
  }
  if (outcome.executed &&
      !WriteCoverage(*coverage, *request.image, *outcome.executed, request.coverage.has_value(), io)) {
    return kFailure;
  }
  if (request.dumpLog) {
    if (!outcome.log) {
      io.err << "errlog-sim: run: --dump-log: the driver's HOB walk reaches no error log HOB; "
             << OutputName(*request.dumpLog) << " not written\n";
      return kFailure;
    }
    if (!WriteArgument(io, *request.dumpLog,
                       std::span(reinterpret_cast<const char *>(outcome.log->data()), outcome.log->size()))) {
      return kFailure;
    }
  }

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

}  // namespace errlogsim
