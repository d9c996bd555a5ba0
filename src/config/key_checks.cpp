/*
 * Checks configuration values that have been read already and reports what would trouble a start:
 * bad addresses, unreadable TLS files, missing directories, odd ports and bindings that collide.
 * The checks share no state and write to the KeyReport passed in; the file checks look at the file
 * system as it is at the time of the call. CheckOverlaps takes each binding of the last listener,
 * and FirstOverlap looks through those before it with Overlap.
 */
#include "config/key_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/ip_address.h"
#include "common/text.h"
#include "config/file_text.h"
#include "config/password_file.h"

namespace vireod {
namespace {

// The address a binding's socket is bound to: an empty one is 0.0.0.0.
std::optional<IpAddress> BoundAddress(const Binding& binding) {
  return binding.ip.empty() ? IpAddress() : IpAddress::Parse(binding.ip);
}

std::string Shown(const Binding& binding) {
  return binding.ip.empty() ? BindingText({"0.0.0.0", binding.port}) : BindingText(binding);
}

// Whether one socket bound to `a` keeps another from binding `b`: the same
// port (0 is a new one for each), the same family (a bound "::" takes no
// IPv4 address), and the same address or a wildcard on either side.
bool Overlap(const Binding& a, const Binding& b) {
  if (a.port != b.port || a.port == 0) return false;
  const std::optional<IpAddress> x = BoundAddress(a), y = BoundAddress(b);
  // Text that is no address overlaps nothing here; CheckAddresses is what reports it.
  if (!x || !y || x->family() != y->family()) return false;
  const auto any = [](const IpAddress& address) {
    return std::ranges::all_of(address.bytes(), [](uint8_t byte) { return byte == 0; });
  };
  return *x == *y || any(*x) || any(*y);
}

// The first binding bound before the one at `index` of the last listener
// (its own earlier ones included) that it overlaps, and its listener.
std::optional<std::pair<const ListenerBindings*, const Binding*>> FirstOverlap(
    std::initializer_list<ListenerBindings> listeners, size_t index) {
  // The list must hold at least one listener. The pointers returned lead into the caller's list
  // and vectors, so they hold only as long as those do.
  const ListenerBindings& last = *(listeners.end() - 1);
  for (const ListenerBindings& earlier : listeners) {
    // In the last listener the search stops before the binding itself, so that it is not matched
    // against itself and a pair within the listener is met once.
    const size_t count = &earlier == &last ? index : earlier.bindings->size();
    for (size_t i = 0; i < count; ++i)
      if (Overlap((*earlier.bindings)[i], (*last.bindings)[index]))
        return std::make_pair(&earlier, &(*earlier.bindings)[i]);
  }
  return std::nullopt;
}

}  // namespace

void CheckAddresses(std::string_view key, const std::vector<Binding>& bindings, KeyReport& report) {
  for (const Binding& binding : bindings)
    if (!binding.ip.empty() && !IpAddress::Parse(binding.ip))
      report.Error("'" + std::string(key) + "' holds '" + binding.ip +
                   "', which is no IPv4 or IPv6 address");
}

void CheckTlsFile(std::string_view key, const std::string& path, std::string_view other_key,
                  const std::string& other_path, KeyReport& report) {
  if (path.empty()) return;
  // Does not return: the file is still read, so one call can report both the missing partner and a
  // fault in this file. An empty path has returned above, so a lone other_path is found only by a
  // call with the pair swapped.
  if (other_path.empty())
    report.Error("'" + std::string(key) + "' without '" + std::string(other_key) +
                 "': RDAP over HTTPS needs both");
  std::string text, error;
  if (!ReadFileText(path, kMaxCredentialFileSize, &text, &error)) {
    report.Error("cannot read " + path + ": " + error);
  } else if (text.empty()) {
    report.Error(path + " is empty");
  }
}

void CheckDirectoryOf(std::string_view key, const std::string& path, KeyReport& report) {
  if (!path.starts_with('/')) return;
  // "/run/a.pid" gives "/run"; "/a.pid" gives an empty string, meaning the root directory, which
  // needs no test.
  const std::string directory = path.substr(0, path.rfind('/'));
  struct stat st {};
  if (!directory.empty() && (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    report.Warning("'" + std::string(key) + "': " + directory +
                   " is no directory; the start cannot create the file");
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool IsWebUrl(std::string_view text) {
  for (const std::string_view scheme : {"https://", "http://"})
    if (text.size() > scheme.size() && StartsWithIgnoringAsciiCase(text, scheme)) return true;
  return false;
}

void CheckPortRange(const std::string& source, int32_t number, KeyReport& report) {
  if (number >= 1 && number <= 65535) return;
  // 65579 becomes 43, -1 becomes 65535 and 65536 becomes 0.
  const uint16_t port = LowBits(number);
  report.Warning(source + " is outside 1 to 65535: WHOIS listens on port " + std::to_string(port) +
                 (port == 0 ? ", one the system picks" : " (its low 16 bits)"));
}

void CheckOverlaps(std::initializer_list<ListenerBindings> listeners, std::string_view key,
                   KeyReport& report) {
  const ListenerBindings& last = *(listeners.end() - 1);
  for (size_t j = 0; j < last.bindings->size(); ++j) {
    const auto overlap = FirstOverlap(listeners, j);
    if (!overlap) continue;
    report.Error("'" + std::string(key) + "': the " + std::string(last.name) + " binding " +
                 Shown((*last.bindings)[j]) + " overlaps the " + std::string(overlap->first->name) +
                 " binding " + Shown(*overlap->second) + "; the start cannot bind both");
  }
}

}  // namespace vireod
