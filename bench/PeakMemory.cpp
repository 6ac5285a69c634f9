#include "bench/PeakMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

std::optional<PeakRun> RunForPeakMemory(const std::vector<std::string> &command) {
  if (command.empty()) return std::nullopt;
  std::vector<char *> argv;
  for (const std::string &arg : command) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  // A fork, not a spawn that shares this process's memory: the child's count
  // starts from fewer of this process's pages. The pipe closes on a good exec
  // and carries a byte when the exec fails, so a program's own status 127
  // stays its status.
  int failed[2];
  if (pipe2(failed, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(failed[0]);
    close(failed[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(failed[0]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    const char byte = 1;
    (void)!write(failed[1], &byte, 1);
    _exit(127);
  }
  close(failed[1]);
  char byte = 0;
  const bool started = read(failed[0], &byte, 1) == 0;
  close(failed[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !started) return std::nullopt;
  PeakRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.maxResidentBytes = uint64_t(usage.ru_maxrss) * 1024;  // kilobytes on Linux
  return run;
}

}  // namespace bench
