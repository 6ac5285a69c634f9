// The tool's tests on the built image too. With ERRLOG_SIM_IMAGE_MIRROR
// naming the uefi preset's build directory, every `errlog-sim run` that a
// test makes through RunCli is made twice more, after the test's own run:
// once on the host build and once with --image on the image of the
// scenario's board (that directory's ErrorLogDxe.efi or
// boards/NAME/ErrorLogDxe.efi), both with --json --trace, and the two
// reports must agree (Tests/ImageRun/SameRun.h). The test's own options
// that only shape the output (--json, --trace, --dump-log, the pictures,
// --fail-on) are left out of both.
//
// Not compared, and counted by why: a scenario with "settings" of its own
// (the image has its own built in), a board directory of the test's own
// (no image is built for it), steps that only the host build can make, and
// a run that is not complete (the scenario is refused, or a step or the
// board is bad: what the test itself checks).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/ImageRun/SameRun.h"
#include "Tools/Cli.h"

namespace errlogsimtest {

inline const char *MirrorBuildDir() {
  const char *dir = std::getenv("ERRLOG_SIM_IMAGE_MIRROR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

struct MirrorOutcome {
  int status;
  std::string out;
  std::string err;
};

inline MirrorOutcome MirrorRun(const std::vector<std::string> &args, const std::string &in) {
  std::istringstream input(in);
  std::ostringstream out, err;
  errlogsim::CliIo io{input, out, err, false, false, false, {}};
  int status = errlogsim::ErrlogSimMain(args, io);
  return {status, out.str(), err.str()};
}

// The scenario and --boards of a `run` command line, or nullopt when it is
// not one to mirror (another command, --image already, --help).
struct MirrorArgs {
  std::optional<std::string> scenario;
  std::optional<std::string> boards;
};

inline std::optional<MirrorArgs> ParseMirrorArgs(const std::vector<std::string> &args) {
  if (args.empty() || args[0] != "run") return std::nullopt;
  MirrorArgs parsed;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string &arg = args[i];
    const std::string name = arg.substr(0, arg.find('='));
    const bool takesValue = name == "--dump-log" || name == "--boards" || name == "--vcd" || name == "--timeline" ||
                            name == "--trace-events" || name == "--fail-on" || name == "--image";
    if (name == "--image") return std::nullopt;
    if (takesValue) {
      std::string value;
      if (arg.find('=') != std::string::npos) {
        value = arg.substr(arg.find('=') + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (name == "--boards") parsed.boards = value;
    } else if (name == "--json" || name == "--trace") {
      continue;
    } else if (arg.starts_with("-") && arg != "-") {
      return std::nullopt;
    } else if (!parsed.scenario) {
      parsed.scenario = arg;
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

// The scenario's text as the run reads it; "" when it cannot be read here.
inline std::string MirrorScenarioText(const MirrorArgs &args, const std::string &in) {
  if (!args.scenario) return "{}";
  if (*args.scenario == "-") return in;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*args.scenario, error)) return "";
  std::ifstream file(*args.scenario, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void MirrorOnImage(const std::vector<std::string> &args, const std::string &in) {
  const char *build = MirrorBuildDir();
  if (build == nullptr) return;
  std::optional<MirrorArgs> parsed = ParseMirrorArgs(args);
  if (!parsed) return;
  imagetest::Comparison &tally = imagetest::Tally();
  tally.Begin("tools");
  if (parsed->boards) {
    tally.notCompared["a board directory of the test's own"]++;
    return;
  }
  const nlohmann::json scenario = nlohmann::json::parse(MirrorScenarioText(*parsed, in), nullptr, false);
  if (!scenario.is_object()) {
    tally.notCompared["not a complete run"]++;
    return;
  }
  if (scenario.contains("settings")) {
    tally.notCompared["settings of its own"]++;
    return;
  }
  std::string image = std::string(build) + "/ErrorLogDxe.efi";
  if (scenario.contains("board") && scenario["board"].is_string()) {
    image = std::string(build) + "/boards/" + scenario["board"].get<std::string>() + "/ErrorLogDxe.efi";
  }

  std::vector<std::string> hostArgs = {"run"};
  if (parsed->scenario) hostArgs.push_back(*parsed->scenario);
  hostArgs.insert(hostArgs.end(), {"--json", "--trace"});
  const MirrorOutcome host = MirrorRun(hostArgs, in);
  if (host.status != 0) {
    tally.notCompared["not a complete run"]++;
    return;
  }
  std::vector<std::string> imageArgs = hostArgs;
  imageArgs.insert(imageArgs.end(), {"--image", image});
  const MirrorOutcome run = MirrorRun(imageArgs, in);
  if (run.status == 2 && run.err.find("only the host build exposes") != std::string::npos) {
    tally.notCompared["steps only the host build can make"]++;
    return;
  }
  ASSERT_EQ(run.status, 0) << "on the image " << image << ": " << run.err;
  imagetest::ExpectSameRun(nlohmann::json::parse(host.out), nlohmann::json::parse(run.out));
}

}  // namespace errlogsimtest
