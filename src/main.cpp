// vireod: a WHOIS server for a domain registry.
#include <locale.h>
#include <mysql.h>

#include <iostream>
#include <string>
#include <vector>

#include "service/daemon_app.h"
#include "service/vireod.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  vireod::InstallStopSignalHandling();
  // Lookup keys are lower-cased by the C library in the environment's locale.
  setlocale(LC_CTYPE, "");
  // The client library's global set-up is not thread safe; do it here.
  mysql_library_init(0, nullptr, nullptr);
  vireod::RegisterVireod();

  {
    vireod::TDaemonApplication application(std::vector<std::string>(argv, argv + argc), std::cout);
    application.Initialize();
    application.Run();
  }
  mysql_library_end();
  return 0;
}
