#include "Tools/Run/SourceLines.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "HostLib/Numbers.h"

extern char **environ;

namespace errlogsim {

namespace {

// addr2line's answer for one address: "FILE:LINE", "FILE:LINE
// (discriminator N)", "FILE:?" or "??:0" when it knows none.
std::optional<SourceLine> ParseAnswer(const std::string &text) {
  std::string place = text.substr(0, text.find(" (discriminator "));
  const size_t colon = place.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  SourceLine line;
  const std::string number = place.substr(colon + 1);
  if (number == "?") return line;
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
    return std::nullopt;
  }
  line.line = static_cast<unsigned>(std::stoul(number));
  if (line.line != 0 && place.substr(0, colon) != "??") line.file = place.substr(0, colon);
  if (line.file.empty()) line.line = 0;
  return line;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Runs `argv` with its standard output and error on pipes; false with
// errno set when it cannot be started.
bool Start(std::vector<std::string> &argv, Child &child) {
  int out[2], err[2];
  if (pipe(out) != 0) return false;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char *> args;
  for (std::string &arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int failed = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    close(out[0]);
    close(err[0]);
    errno = failed;
    return false;
  }
  child.out = out[0];
  child.err = err[0];
  return true;
}

// Both of the child's streams to their ends, read as they come so that
// neither pipe can fill while the other is waited on.
void Drain(const Child &child, std::string &out, std::string &err) {
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string *into[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
}

// Runs a binutils program whose standard output is the answer; nullopt
// with `error` set when it cannot be run or fails.
std::optional<std::string> RunReader(std::vector<std::string> argv, const std::string &debugFile, std::string *error) {
  const std::string who = argv[0] + " (binutils)";
  Child child;
  if (!Start(argv, child)) {
    *error = "cannot run " + who + " to read " + debugFile + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string out, err;
  Drain(child, out, err);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string reason = err.substr(0, err.find('\n'));
    if (reason.empty()) reason = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed";
    *error = who + " failed on " + debugFile + ": " + reason;
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::vector<SourceLine>> ReadSourceLines(const std::string &debugFile,
                                                       std::span<const uint64_t> addresses, std::string *error) {
  std::vector<std::string> argv = {"addr2line", "-e", debugFile};
  for (uint64_t address : addresses) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(address));
    argv.push_back(text);
  }
  const std::optional<std::string> out = RunReader(std::move(argv), debugFile, error);
  if (!out) return std::nullopt;
  const std::string who = "addr2line -e " + debugFile;
  std::vector<SourceLine> lines;
  std::istringstream answers(*out);
  for (std::string answer; std::getline(answers, answer);) {
    std::optional<SourceLine> line = ParseAnswer(answer);
    if (!line) {
      *error = who + " answered '" + answer + "', which is no FILE:LINE";
      return std::nullopt;
    }
    lines.push_back(std::move(*line));
  }
  if (lines.size() != addresses.size()) {
    *error = who + " answered " + std::to_string(lines.size()) + " lines for " + std::to_string(addresses.size()) +
             " addresses";
    return std::nullopt;
  }
  return lines;
}

std::optional<std::vector<CodeSymbol>> ReadCodeSymbols(const std::string &debugFile, std::string *error) {
  const std::optional<std::string> out = RunReader({"nm", "--defined-only", debugFile}, debugFile, error);
  if (!out) return std::nullopt;
  std::vector<CodeSymbol> symbols;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    // "0000000140001000 T ?DebugPrint@@YAX_KPEBDZZ"
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name) || (type != "T" && type != "t")) continue;
    std::optional<uint64_t> value = ParseUnsigned("0x" + address);
    if (value) symbols.push_back({*value, name});
  }
  return symbols;
}

}  // namespace errlogsim
