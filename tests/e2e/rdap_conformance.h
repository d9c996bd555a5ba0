// RDAP responses against the JSON Schemas of tests/conformance/schemas
// (RFC 9083, RFC 9537 and RFC 7095 as vireod answers them), validated by
// Debian's python3-jsonschema in one run for many responses.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vireod::testing {

struct SchemaCase {
  std::string name;    // for the report
  std::string schema;  // domain, nameserver, entity, search, error or help
  std::string body;
};

// The schema errors of each case by name: empty when it is valid. A case
// the validator did not report on (it did not run) gets an error too.
inline std::map<std::string, std::string> SchemaErrors(const std::vector<SchemaCase>& cases) {
  TempDir dir;
  std::string command = "/usr/bin/python3 " VIREOD_SOURCE_DIR "/tests/conformance/validate.py";
  std::map<std::string, std::string> file_case;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string file = dir.File(std::to_string(i) + ".json");
    WriteFile(file, cases[i].body);
    file_case[file] = cases[i].name;
    command += " " + cases[i].schema + ":" + file;
  }
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
  }
  std::map<std::string, std::string> errors;
  for (const auto& [file, name] : file_case) {
    std::string& error = errors[name];
    if (output.find("ok " + file + "\n") != std::string::npos) continue;
    for (size_t start = 0; start < output.size();) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      if (output.compare(start, file.size() + 9, "invalid " + file + ":") == 0)
        error += "\n  " + output.substr(start, end - start);
      start = end + 1;
    }
    if (error.empty()) error = "not validated:\n" + output;
  }
  return errors;
}

}  // namespace vireod::testing
