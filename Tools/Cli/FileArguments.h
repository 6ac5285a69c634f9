// The files one command line names, and the one rule for all of them:
// "-" is standard input for an input and standard output for an output
// whose data can go there, and refused for an option whose data cannot; at
// most one thing writes standard output; no output is an input of the same
// run under any name (the same path, a symbolic or hard link), and no two
// outputs are one file. Checked before anything is read or written.
#pragma once

#include <string>
#include <vector>

namespace errlogsim {

// Whether two paths name one file: the same file under another name, a
// link to it, or the same path once `.`, `..` and links are resolved.
bool SameFile(const std::string &a, const std::string &b);

class FileArguments {
 public:
  // An input: `what` says what it is ("the scenario"). "-" is standard input.
  void Input(const std::string &path, const std::string &what);
  // An input that cannot be standard input: `takes` is what the option
  // takes ("a file"), `why` says why ("the link's map is found beside it").
  void NamedInput(const std::string &option, const std::string &path, const std::string &what, const std::string &takes,
                  const std::string &why);
  // An output; "-" is standard output.
  void Output(const std::string &option, const std::string &path);
  // Something that writes standard output besides the files (--json).
  void StandardOutputUser(const std::string &option);

  // Throws UsageError (Tools/Cli/CliUsage.h) with the first problem.
  void Check() const;
  // An output is "-": the report for people is then left out.
  bool OutputToStandardOutput() const;

 private:
  struct Entry {
    std::string option;  // empty for an input given by position
    std::string path;
    std::string what;
    bool output;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> refusedDashes_;  // the line for each "-" refused
};

}  // namespace errlogsim
