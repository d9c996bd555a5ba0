/*
 * Turns a comma-separated setting into hosts that keep the order written. ParseDatabaseHosts trims
 * the value, cuts it at the commas and passes each item that is not empty to ParseItem, which
 * parts host from port and leaves the digits to ParsePort. A bad item costs only itself: its
 * reason becomes a message and the loop goes on, so a value made of bad items gives an empty list,
 * unlike the empty value.
 */
#include "config/database_hosts.h"

#include "common/text.h"

namespace vireod {
namespace {

// "3307" -> 3307; 0 for anything that is no decimal number from 1 to 65535.
uint16_t ParsePort(std::string_view text) {
  // Five digits reach 99999 at most, so the sum cannot wrap before the range test below; "003307"
  // is refused for its length.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// One item, trimmed; false with the reason in *problem when it is left out.
bool ParseItem(std::string_view item, DatabaseHost* host, std::string* problem) {
  const std::string quoted = "'MySQLDB' holds '" + std::string(item) + "', ";
  host->text = std::string(item);
  std::string_view port_text;
  // Kept apart from port_text, so that "db:" is refused for its empty port while "db" takes the
  // default port.
  bool has_port = false;
  if (item.starts_with('[')) {
    const size_t close = item.find(']');
    if (close == std::string_view::npos) {
      *problem = quoted + "whose '[' is not closed";
      return false;
    }
    // For "[::1]:3307", close is 4: the host is the three characters "::1" and rest is ":3307".
    host->host = std::string(item.substr(1, close - 1));
    const std::string_view rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *problem = quoted + "where only ':PORT' may follow ']'";
        return false;
      }
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    const size_t colon = item.find(':');
    // Two colons or more: an IPv6 address, which takes no port unless it
    // is in brackets.
    if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
      host->host = std::string(item);
    } else {
      host->host = std::string(item.substr(0, colon));
      has_port = true;
      port_text = item.substr(colon + 1);
    }
  }
  if (host->host.empty()) {
    *problem = quoted + "which names no host";
    return false;
  }
  host->port = 0;
  if (has_port) {
    host->port = ParsePort(port_text);
    if (host->port == 0) {
      *problem = quoted + "whose port is no number from 1 to 65535";
      return false;
    }
  }
  return true;
}

}  // namespace

DatabaseHost DefaultPortHost(std::string host) {
  DatabaseHost result{host, 0, host};
  return result;
}

std::vector<DatabaseHost> ParseDatabaseHosts(std::string_view value,
                                             std::vector<std::string>* problems) {
  const std::string_view trimmed = TrimBlanksAndControls(value);
  // No list: the empty value is the library's default host, as it always was.
  if (trimmed.empty()) return {DefaultPortHost("")};
  std::vector<DatabaseHost> hosts;
  size_t begin = 0;
  for (;;) {
    const size_t comma = trimmed.find(',', begin);
    const std::string_view item = TrimBlanksAndControls(trimmed.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    DatabaseHost host;
    std::string problem;
    if (item.empty()) {
      problem = "'MySQLDB' holds an empty item";
    } else if (ParseItem(item, &host, &problem)) {
      hosts.push_back(std::move(host));
    }
    if (!problem.empty() && problems != nullptr) problems->push_back(problem + "; left out");
    // Tested after the item is handled, so the empty item behind a trailing comma, as in "db1,",
    // is reported too.
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return hosts;
}

}  // namespace vireod
