// errlog-sim driven in process through its command line, and files of a
// test's own, for the tests of the tool. Each `run` is made on the built
// image too when the environment asks for it (Tests/Tools/ImageMirror.h).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Tools/ImageMirror.h"
#include "Tools/Cli/Cli.h"

namespace errlogsimtest {

struct CliResult {
  int status;
  std::string out;
  std::string err;
};

// What the process around the tool would give it: standard input's bytes,
// which standard streams are terminals, and a real-time clock.
struct CliSetting {
  std::string in;
  bool inIsTerminal = false;
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The tool once, in this process.
inline CliResult RunCliOnce(const std::vector<std::string> &args, const CliSetting &setting) {
  std::istringstream in(setting.in);
  std::ostringstream out, err;
  errlogsim::CliIo io{in, out, err, setting.inIsTerminal, setting.outIsTerminal, setting.errIsTerminal, setting.now,
                      nullptr};
  int status = errlogsim::ErrlogSimMain(args, io);
  return {status, out.str(), err.str()};
}

// A `run` of a test's own, made again on both builds when the environment
// asks for it.
inline void Mirror(const std::vector<std::string> &args, const std::string &in) {
  MirrorOnImage(args, in, [](const std::vector<std::string> &again, const std::string &input) {
    return RunCliOnce(again, {.in = input});
  });
}

inline CliResult RunCli(const std::vector<std::string> &args) {
  std::ostringstream out, err;
  int status = errlogsim::ErrlogSimMain(args, out, err);
  Mirror(args, "");
  return {status, out.str(), err.str()};
}

inline CliResult RunCli(const std::vector<std::string> &args, const CliSetting &setting) {
  CliResult result = RunCliOnce(args, setting);
  Mirror(args, setting.in);
  return result;
}

// Standard output full, as /dev/full is: every write fails with ENOSPC.
inline CliResult RunCliOutputFull(const std::vector<std::string> &args) {
  struct Full : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
  } full;
  std::istringstream in;
  std::ostream out(&full);
  std::ostringstream err;
  errlogsim::CliIo io{in, out, err, false, false, false, nullptr, [] { return ENOSPC; }};
  int status = errlogsim::ErrlogSimMain(args, io);
  return {status, "", err.str()};
}

// A run that must succeed, its JSON report.
inline nlohmann::json RunJson(const std::vector<std::string> &args) {
  CliResult result = RunCli(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

// docs/examples/NAME.
inline std::string Example(const std::string &name) { return std::string(ERRLOG_SIM_EXAMPLES_DIR) + "/" + name; }

// A directory of the running test's own, removed afterwards: ctest runs
// tests side by side.
class TempDir {
 public:
  TempDir() {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("errlog-" + std::string(test->test_suite_name()) + "-" +
                                                     std::string(test->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &Dir() const { return dir_; }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  std::string Write(const std::string &name, const std::string &bytes) const {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace errlogsimtest
