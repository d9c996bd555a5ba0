// The value rules of the Daemon keys on arbitrary values: the first byte
// picks a row of the key table, the rest is the value as written after it. The value
// its kind reads is checked against the rule stated plainly, then the row
// applied to the defaults, which must leave every setting usable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/daemon_keys.h"
#include "config/ini_file.h"
#include "config/whole_number.h"

namespace {

using vireod::ConfigProblem;
using vireod::DaemonKey;
using vireod::KeyKind;
using vireod::KeyValue;

[[noreturn]] void Fail(const char* what, std::string_view context) {
  std::fprintf(stderr, "check failed: %s (at \"%.*s\")\n", what, static_cast<int>(context.size()),
               context.data());
  std::abort();
}
#define CHECK(cond, context) \
  if (!(cond)) Fail(#cond, context)

void CheckValue(const DaemonKey& key, std::string_view written, const KeyValue& value,
                size_t problems) {
  CHECK(value.line == 7, written);
  CHECK(value.default_text == key.default_value, written);
  switch (key.kind) {
    case KeyKind::kWholeNumber: {
      const std::optional<int32_t> number = vireod::ParseWholeNumber(written);
      const bool fits = number && *number >= key.min && *number <= key.max;
      const int32_t fallback = vireod::ParseWholeNumber(key.default_value).value_or(0);
      CHECK(value.default_number == fallback, written);
      CHECK(value.given == (!written.empty() && fits), written);
      CHECK(value.number == (value.given ? *number : fallback), written);
      CHECK(value.text == (value.given ? written : key.default_value), written);
      CHECK(problems == (written.empty() || fits ? 0u : 1u), written);
      break;
    }
    case KeyKind::kBoolean: {
      const bool on = written.empty() ? key.default_value.starts_with('1') : written[0] == '1';
      CHECK(value.flag == on, written);
      CHECK(value.given == !written.empty(), written);
      const bool plain = written.empty() || written[0] == '0' || written[0] == '1';
      CHECK(problems == (plain ? 0u : 1u), written);
      break;
    }
    case KeyKind::kText:
    case KeyKind::kList:
    case KeyKind::kPath:
      CHECK(value.given && value.text == written && problems == 0, written);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const DaemonKey> keys = vireod::DaemonKeys();
  const DaemonKey& key = keys[data[0] % keys.size()];
  // The value as the file's parser leaves it: trimmed, up to its line end.
  const vireod::IniFile ini =
      vireod::IniFile::Parse("[Daemon]\n\n\n\n\n\n" + std::string(key.name) + "=" +
                             std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  const vireod::IniFile::Entry& entry = ini.Sections().front().entries.front();
  const std::string_view written = entry.value;

  std::vector<ConfigProblem> problems;
  vireod::KeyReport report(&problems, entry.line);
  const KeyValue value = vireod::ReadKeyValue(key, &entry, report);
  CheckValue(key, written, value, problems.size());

  // Applied to the defaults (the database off, so no password file is
  // read), every setting stays one the start can use.
  vireod::Settings settings = vireod::DefaultSettings();
  key.apply(settings, value, report);
  for (const ConfigProblem& problem : problems) CHECK(problem.line == 7, written);
  CHECK(!settings.mysql_hosts.empty(), written);
  CHECK(settings.listen_queue > 0 && settings.mysql_connections >= 1, written);
  CHECK(settings.max_config_size > 0 && !settings.rdap_tls_priorities.empty(), written);
  CHECK(settings.rdap_client_header == "X-Forwarded-For" ||
            settings.rdap_client_header == "Forwarded",
        written);
  return 0;
}
