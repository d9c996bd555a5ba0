// vireod: a WHOIS server for a domain registry.
#include <locale.h>
#include <mysql.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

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
  // The client library's global set-up is not thread safe; do it here.
  mysql_library_init(0, nullptr, nullptr);
  const int status =
      vireod::RunHost(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  mysql_library_end();
  return status;
}
