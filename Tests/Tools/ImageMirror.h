// The tool's tests on the built image too. With ERRLOG_SIM_IMAGE_MIRROR
// naming the uefi preset's build directory, every `errlog-sim run` that a
// test makes through RunCli is made twice more, after the test's own run:
// once on the host build and once with --image on the image of the
// scenario's board (that directory's ErrorLogDxe.efi or
// boards/NAME/ErrorLogDxe.efi), both with --json --trace, and the two
// reports must agree (Tests/Sim/ImageRun/SameRun.h). The command line is read
// as the tool reads it (AddRunCommand); of it only the scenario is kept, as
// the test's options shape the output alone (--json, --trace, --dump-log,
// the pictures, --fail-on). Command lines the tool refuses, and those with
// --image already, are not made again.
//
// Not compared, and counted by why: a scenario with "settings" of its own
// (the image has its own built in), a board directory of the test's own
// (no image is built for it), steps that only the host build can make, and
// a run that is not complete (the scenario is refused, or a step or the
// board is bad: what the test itself checks).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Sim/ImageRun/SameRun.h"
#include "Tools/Run/RunCommand.h"

namespace errlogsimtest {

inline const char *MirrorBuildDir() {
  const char *dir = std::getenv("ERRLOG_SIM_IMAGE_MIRROR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

// `args` as errlog-sim reads them, when they are a `run` it accepts.
inline std::optional<errlogsim::RunRequest> ParseRunRequest(const std::vector<std::string> &args) {
  if (args.empty() || args[0] != "run") return std::nullopt;
  CLI::App app;
  errlogsim::RunRequest request;
  CLI::App *run = errlogsim::AddRunCommand(app, request);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::Error &) {
    return std::nullopt;
  }
  if (!run->parsed()) return std::nullopt;
  return request;
}

// The scenario's text as the run reads it; "" when it cannot be read here.
inline std::string MirrorScenarioText(const errlogsim::RunRequest &request, const std::string &in) {
  if (!request.scenario) return "{}";
  if (*request.scenario == "-") return in;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*request.scenario, error)) return "";
  std::ifstream file(*request.scenario, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// `run(args, in)` runs the tool once and gives its status, out and err.
template <typename Run>
void MirrorOnImage(const std::vector<std::string> &args, const std::string &in, Run run) {
  const char *build = MirrorBuildDir();
  if (build == nullptr) return;
  const std::optional<errlogsim::RunRequest> request = ParseRunRequest(args);
  if (!request || request->image) return;
  imagetest::Comparison &tally = imagetest::Tally();
  tally.Begin("tools");
  if (request->boardsDir) {
    tally.notCompared["a board directory of the test's own"]++;
    return;
  }
  const nlohmann::json scenario = nlohmann::json::parse(MirrorScenarioText(*request, in), nullptr, false);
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
  if (request->scenario) hostArgs.push_back(*request->scenario);
  hostArgs.insert(hostArgs.end(), {"--json", "--trace"});
  const auto host = run(hostArgs, in);
  if (host.status != 0) {
    tally.notCompared["not a complete run"]++;
    return;
  }
  std::vector<std::string> imageArgs = hostArgs;
  imageArgs.insert(imageArgs.end(), {"--image", image});
  const auto onImage = run(imageArgs, in);
  if (onImage.status == 2 && onImage.err.find("only the host build exposes") != std::string::npos) {
    tally.notCompared["steps only the host build can make"]++;
    return;
  }
  ASSERT_EQ(onImage.status, 0) << "on the image " << image << ": " << onImage.err;
  imagetest::ExpectSameRun(nlohmann::json::parse(host.out), nlohmann::json::parse(onImage.out));
}

}  // namespace errlogsimtest
