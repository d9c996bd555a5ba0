#include "service/detach.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "common/program_name.h"

namespace vireod {
namespace {

constexpr char kRunning = 'R';

// 0, 1 and 2 become /dev/null; reopened rather than closed, so that no
// later file or socket takes their numbers.
void NullStandardFds(int first, int last) {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int fd = first; fd <= last; ++fd) dup2(null_fd, fd);
  if (null_fd > last) close(null_fd);
}

[[noreturn]] void AwaitVerdict(pid_t child, UniqueFd verdict) {
  // The signals the service handles are blocked in every thread from the
  // start; here the default actions apply, so Ctrl-C ends the waiting
  // parent and never the detached service.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char byte = 0;
  ssize_t n;
  do {
    n = read(verdict.Get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && byte == kRunning) _exit(0);
  // End of file: the child ended before it ran (or closed the pipe by dying).
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == child && WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (reaped == child && WIFSIGNALED(status))
    dprintf(STDERR_FILENO, "%s: the service ended by signal %d during its start\n",
            std::string(BaseName(ProgramPath())).c_str(), WTERMSIG(status));
  _exit(1);
}

}  // namespace

DetachedStart DetachedStart::Detach() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("Failed to fork daemon process.");
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // Nothing buffered may be written twice, by parent and child.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("Failed to fork daemon process.");
  if (pid > 0) {
    write_end.Reset();  // so that the child's end alone keeps the pipe open
    AwaitVerdict(pid, std::move(read_end));
  }
  read_end.Reset();
  if (setsid() < 0) throw std::runtime_error("Failed to fork daemon process.");
  umask(0);
  if (chdir("/") != 0) {
    // "/" always exists; nothing sensible is left to do if it cannot be entered.
  }
  NullStandardFds(STDIN_FILENO, STDIN_FILENO);
  return DetachedStart(std::move(write_end));
}

void DetachedStart::Running() {
  std::cout.flush();
  std::cerr.flush();
  // First: the parent's exit must find the caller's output no longer held.
  NullStandardFds(STDOUT_FILENO, STDERR_FILENO);
  const char byte = kRunning;
  ssize_t n;
  do {
    n = write(verdict_.Get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  verdict_.Reset();
}

}  // namespace vireod
