// errlog-sim given paths that are not files it can use: a directory, a FIFO,
// a missing file, a device that never ends. Each gets one line naming the
// path and exit status 1; nothing hangs and nothing is left half written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Tests/ErrlogSimCli.h"

namespace {

using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

// Gives run, decode and image paths that cannot be read or written, and expects status 1 with a
// single line that starts with the path and the reason. Input and output paths are both covered,
// since the wording differs: "cannot open" or "cannot read" against "cannot write".
TEST(ErrlogSimFiles, UnusablePathsGetOneLineAndExitStatus1) {
  TempDir temp;
  // An empty object is enough of a scenario here, so in the output cases the failure comes from
  // the output path.
  const std::string scenario = temp.Write("ok.json", "{}");
  const std::string fifo = temp.Path("fifo");
  // Nobody opens the other end. A plain blocking open of this FIFO would wait for ever, so a tool
  // that did not look at the file type first would hang the test.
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
      {{"run", scenario, "--dump-log", temp.Path("no/such/dir")}, temp.Path("no/such/dir"),
       "cannot write: No such file or directory"},
      {{"run", scenario, "--vcd", dir}, dir, "cannot write: Is a directory"},
      {{"run", scenario, "--timeline", fifo}, fifo, "cannot write: Is a FIFO, not a file"},
      {{"run", scenario, "--trace-events", temp.Path("no/such/dir")}, temp.Path("no/such/dir"),
       "cannot write: No such file or directory"},
  };
  for (const auto &c : cases) {
    errlogsimtest::CliResult result = RunCli(c.args);
    EXPECT_EQ(result.status, 1) << c.args[0] << " " << c.path << ": " << result.err;
    // With a start position of 0, rfind can match only at the beginning, so this tests for a
    // prefix.
    EXPECT_EQ(result.err.rfind(c.path + ": " + c.reason, 0), 0u) << result.err;
    // The first newline has to be the last character, which rules out a second line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  }
}

}  // namespace
