// Detaching into the background so that the start still reports: the
// parent waits for the detached service's verdict and exits with it, so
// `vireod -b -r` ends with the status (and the messages) a start in the
// foreground would have.
//
// Not thread safe: detach while the process has a single thread.
#pragma once

#include "common/unique_fd.h"

namespace vireod {

class DetachedStart {
 public:
  // Forks. The parent never returns: it waits until the child reports that
  // it runs (exit status 0) or ends before that (its exit status; one line
  // on standard error and status 1 when a signal ended it), then exits.
  // No timeout: it waits exactly as long as the start takes.
  //
  // The child continues in a session of its own, in "/", with umask 0 and
  // standard input from /dev/null; its standard output and error stay the
  // caller's until Running(), so a failed start's reason and the host's
  // report still reach them. Throws std::runtime_error when the fork or the
  // new session fails.
  static DetachedStart Detach();

  // The service runs: standard output and error go to /dev/null, then the
  // parent is told (and exits 0). Called once.
  void Running();

 private:
  explicit DetachedStart(UniqueFd verdict) : verdict_(std::move(verdict)) {}

  UniqueFd verdict_;  // the pipe's write end; closed at exit if never written
};

}  // namespace vireod
