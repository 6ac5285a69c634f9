// errlog-sim given paths that are not files it can use: a directory, a FIFO,
// a missing file, a device that never ends. Each gets one line naming the
// path and exit status 1; nothing hangs and nothing is left half written.
// File arguments that go against each other (an output that is an input of
// the same run, two outputs in one file, "-" where the data cannot go) are
// refused before anything is written; a failed write to standard output is
// a failed write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Tools/ErrlogSimCli.h"

namespace {

using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

TEST(ErrlogSimFiles, UnusablePathsGetOneLineAndExitStatus1) {
  TempDir temp;
  const std::string scenario = temp.Write("ok.json", "{}");
  const std::string fifo = temp.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = temp.Path("");
  const std::string missing = temp.Path("missing.json");
  const struct {
    std::vector<std::string> args;
    std::string path;
    std::string reason;
  } cases[] = {
      {{"run", dir}, dir, "cannot open: Is a directory"},
      {{"run", fifo}, fifo, "cannot open: Is a FIFO, not a file"},
      {{"run", missing}, missing, "cannot open: No such file or directory"},
      {{"run", "/dev/zero"}, "/dev/zero", "cannot read: larger than 16 MiB"},
      {{"decode", dir}, dir, "cannot open: Is a directory"},
      {{"decode", fifo}, fifo, "cannot open: Is a FIFO, not a file"},
      {{"decode", missing}, missing, "cannot open: No such file or directory"},
      {{"image", dir}, dir, "cannot open: Is a directory"},
      {{"run", scenario, "--dump-log", dir}, dir, "cannot write: Is a directory"},
      {{"run", scenario, "--dump-log", fifo}, fifo, "cannot write: Is a FIFO, not a file"},
      {{"run", scenario, "--dump-log", temp.Path("no/such/dir")},
       temp.Path("no/such/dir"),
       "cannot write: No such file or directory"},
      {{"run", scenario, "--vcd", dir}, dir, "cannot write: Is a directory"},
      {{"run", scenario, "--vcd", "/dev/full"}, "/dev/full", "cannot write: No space left on device"},
      {{"run", scenario, "--timeline", fifo}, fifo, "cannot write: Is a FIFO, not a file"},
      {{"run", scenario, "--trace-events", temp.Path("no/such/dir")},
       temp.Path("no/such/dir"),
       "cannot write: No such file or directory"},
  };
  for (const auto &c : cases) {
    errlogsimtest::CliResult result = RunCli(c.args);
    EXPECT_EQ(result.status, 1) << c.args[0] << " " << c.path << ": " << result.err;
    EXPECT_EQ(result.err.rfind(c.path + ": " + c.reason, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  }
}

TEST(ErrlogSimFiles, AnOutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnythingIsWritten) {
  TempDir temp;
  const std::string scenario = temp.Write("s.json", "{}");
  std::filesystem::create_symlink(scenario, temp.Path("symlink.json"));
  std::filesystem::create_hard_link(scenario, temp.Path("hardlink.json"));
  const std::string dump = temp.Write("d.bin", std::string(3592, '\0'));
  const std::string image = temp.Write("c.efi", "not read: the files are checked first");
  const std::string map = temp.Write("c.map", "");
  std::filesystem::create_directories(temp.Path("boards"));
  const std::string board = temp.Write("boards/b.board", "SerialRegisterBase = 0x3F8\n");
  const std::string onBoard = temp.Write("on-board.json", R"({"board": "b"})");
  const std::string x = temp.Path("x");
  const std::vector<std::string> inputs = {scenario, dump, image, map, board, onBoard};
  const std::string input = " is the input file ";
  const std::string never = "; an input is never written";
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"decode", dump, "--scenario", dump}, "--scenario " + dump + input + dump + " (the dump)" + never},
      {{"run", scenario, "--timeline", scenario},
       "--timeline " + scenario + input + scenario + " (the scenario)" + never},
      {{"run", scenario, "--vcd", temp.Path("symlink.json")},
       "--vcd " + temp.Path("symlink.json") + input + scenario + " (the scenario)" + never},
      {{"run", scenario, "--dump-log", temp.Path("hardlink.json")},
       "--dump-log " + temp.Path("hardlink.json") + input + scenario + " (the scenario)" + never},
      {{"run", "--image", image, "--trace-events", image},
       "--trace-events " + image + input + image + " (the image)" + never},
      {{"run", "--image", image, "--vcd", map}, "--vcd " + map + input + map + " (the image's map)" + never},
      {{"run", onBoard, "--boards", temp.Path("boards"), "--dump-log", temp.Path("boards/./b.board")},
       "--dump-log " + temp.Path("boards/./b.board") + input + board + " (the scenario's board)" + never},
      {{"run", "--dump-log", x, "--vcd", x},
       "--dump-log " + x + " and --vcd " + x + " are the same file; each output needs its own"},
      {{"run", "--timeline", x, "--trace-events", temp.Path("boards/../x")},
       "--timeline " + x + " and --trace-events " + temp.Path("boards/../x") +
           " are the same file; each output needs its own"},
      {{"run", "--json", "--vcd", "-"}, "--json and --vcd - would both write to standard output"},
      {{"run", "--dump-log", "-", "--trace-events", "-"},
       "--dump-log - and --trace-events - would both write to standard output"},
      {{"decode", dump, "--json", "--scenario", "-"}, "--json and --scenario - would both write to standard output"},
      {{"run", "--image", "-"}, "--image takes a file, not - (the link's map is found beside it)"},
      {{"run", "--boards", "-"}, "--boards takes a directory, not - (a board NAME is DIR/NAME.board)"},
  };
  std::vector<std::string> before;
  for (const std::string &path : inputs) before.push_back(ReadFile(path));
  for (const auto &c : cases) {
    errlogsimtest::CliResult result = RunCli(c.args);
    EXPECT_EQ(result.status, 2) << c.problem;
    EXPECT_EQ(result.err,
              "errlog-sim: " + c.args[0] + ": " + c.problem + "; see 'errlog-sim " + c.args[0] + " --help'\n");
    EXPECT_EQ(result.out, "") << c.problem;
    EXPECT_FALSE(std::filesystem::exists(x)) << c.problem;
    for (size_t i = 0; i < inputs.size(); i++) EXPECT_EQ(ReadFile(inputs[i]), before[i]) << inputs[i];
  }
}

// /dev/full: whatever the command wrote to standard output, the report or a
// file given as "-", the write failed and the status says so.
TEST(ErrlogSimFiles, AFailedWriteToStandardOutputIsStatus1) {
  TempDir temp;
  const std::string dump = temp.Path("d.bin");
  ASSERT_EQ(RunCli({"run", "--dump-log", dump}).status, 0);
  const std::vector<std::string> cases[] = {
      {"run"},
      {"run", "--json"},
      {"run", "--dump-log", "-"},
      {"run", "--timeline", "-"},
      {"run", "--vcd", "-"},
      {"run", "--trace"},
      {"run", "--fail-on", "hang", "--json"},
      {"decode", dump},
      {"decode", dump, "--scenario", "-"},
  };
  for (const auto &args : cases) {
    errlogsimtest::CliResult result = errlogsimtest::RunCliOutputFull(args);
    EXPECT_EQ(result.status, 1) << args.back();
    EXPECT_EQ(result.err, "errlog-sim: standard output: cannot write: No space left on device\n") << args.back();
  }
}

}  // namespace
