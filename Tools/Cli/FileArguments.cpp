#include "Tools/Cli/FileArguments.h"

#include <filesystem>

#include "Tools/Cli/CliIo.h"
#include "Tools/Cli/CliUsage.h"

namespace errlogsim {

bool SameFile(const std::string &a, const std::string &b) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  // An output that does not exist yet may still be the same path.
  const fs::path first = fs::weakly_canonical(a, error);
  if (error) return false;
  const fs::path second = fs::weakly_canonical(b, error);
  return !error && first == second;
}

void FileArguments::Input(const std::string &path, const std::string &what) {
  entries_.push_back({"", path, what, false});
}

void FileArguments::NamedInput(const std::string &option, const std::string &path, const std::string &what,
                               const std::string &takes, const std::string &why) {
  if (IsStandardStream(path)) refusedDashes_.push_back(option + " takes " + takes + ", not - (" + why + ")");
  entries_.push_back({option, path, what, false});
}

void FileArguments::Output(const std::string &option, const std::string &path) {
  entries_.push_back({option, path, "", true});
}

void FileArguments::StandardOutputUser(const std::string &option) { entries_.push_back({option, "", "", true}); }

bool FileArguments::OutputToStandardOutput() const {
  for (const Entry &entry : entries_) {
    if (entry.output && IsStandardStream(entry.path)) return true;
  }
  return false;
}

void FileArguments::Check() const {
  if (!refusedDashes_.empty()) throw UsageError(refusedDashes_.front());
  auto toOutput = [](const Entry &entry) { return entry.path.empty() || IsStandardStream(entry.path); };
  auto name = [](const Entry &entry) { return entry.path.empty() ? entry.option : entry.option + " " + entry.path; };
  for (size_t i = 0; i < entries_.size(); i++) {
    const Entry &output = entries_[i];
    if (!output.output) continue;
    for (size_t j = 0; j < entries_.size(); j++) {
      const Entry &other = entries_[j];
      if (j == i || (other.output && j < i)) continue;
      if (other.output && toOutput(output) && toOutput(other)) {
        throw UsageError(name(output) + " and " + name(other) + " would both write to standard output");
      }
      if (toOutput(output) || toOutput(other) || !SameFile(output.path, other.path)) continue;
      if (other.output) {
        throw UsageError(name(output) + " and " + name(other) + " are the same file; each output needs its own");
      }
      throw UsageError(name(output) + " is the input file " + other.path + " (" + other.what +
                       "); an input is never written");
    }
  }
}

}  // namespace errlogsim
