#include "bench/ImageSpeed.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "Tools/Run/RunImage.h"
#include "Tools/Run/Runner.h"
#include "Tools/Scenario/Scenario.h"
#include "bench/Table.h"

namespace bench {

bool PrintImageSpeed(std::ostream &out, const std::string &imagePath, const std::vector<std::string> &scenarios) {
  out << "\n### The image on its emulated processor\n\n"
      << "Each scenario run with `errlog-sim run --image " << std::filesystem::path(imagePath).filename().string()
      << "` in one process of the `bench` preset: the image's instructions, the wall-clock time of the whole run "
         "(parsing, loading, the report included) and of the calls into the image alone (its instructions, their "
         "translation, and the simulated machine and firmware it reaches meanwhile), and the instructions a second "
         "that the calls come to. Wall-clock figures vary from run to run and machine to machine.\n\n";
  Table table({"scenario", "image instructions", "whole run, s", "calls into the image, s", "instructions a second"});
  bool ok = true;
  for (const std::string &path : scenarios) {
    std::string text = errlogsim::DefaultScenarioText();
    if (!path.empty()) {
      std::ifstream file(path, std::ios::binary);
      if (!file) {
        std::cerr << "image speed: cannot read " << path << '\n';
        ok = false;
        continue;
      }
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const std::string name = path.empty() ? "default" : std::filesystem::path(path).stem().string();
    try {
      const errlogsim::Scenario scenario = errlogsim::ParseScenario(text, path.empty() ? "(built-in default)" : path);
      errlogsim::RunOptions options;
      options.image = imagePath;
      const auto start = std::chrono::steady_clock::now();
      const errlogsim::RunOutcome outcome = errlogsim::RunScenario(scenario, options);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const uint64_t instructions = outcome.report["image"]["instructions"].get<uint64_t>();
      const double calls = outcome.imageCallSeconds;
      table.Row({name, Count(instructions), Fixed(seconds, 3), Fixed(calls, 3),
                 Count(calls > 0 ? static_cast<uint64_t>(instructions / calls) : 0)});
    } catch (const std::exception &error) {
      std::cerr << "image speed: " << name << ": " << error.what() << '\n';
      ok = false;
    }
  }
  table.Print(out);
  return ok;
}

}  // namespace bench
