// vireod: a WHOIS server for a domain registry.
#include <locale.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "lookup/database_library.h"
#include "service/host.h"

namespace {

// Every client holds a descriptor for as long as it is connected; the
// common soft limit of 1024 would refuse the thousand-and-first while the
// hard limit allows far more.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  vireod::BlockHandledSignals();
  RaiseOpenFileLimit();
  // Lookup keys are lower-cased by the C library in the environment's locale.
  setlocale(LC_CTYPE, "");
  const vireod::DatabaseLibrary database_library;
  return vireod::RunHost(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
