// The rows of the key table check, beyond what a value's kind reads:
// addresses, TLS files, directories, ports and listeners whose bindings
// overlap. Each reports to the row's KeyReport.
//
// Stateless; may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/binding.h"
#include "config/daemon_keys.h"

namespace vireod {

// The low 16 bits of a number, the port a start takes from it.
inline uint16_t LowBits(int32_t number) {
  return static_cast<uint16_t>(static_cast<uint32_t>(number));
}

// The start binds these and fails at the first that is no address.
void CheckAddresses(std::string_view key, const std::vector<Binding>& bindings, KeyReport& report);

// RDAP over HTTPS reads both files at its start, and refuses one alone.
void CheckTlsFile(std::string_view key, const std::string& path, std::string_view other_key,
                  const std::string& other_path, KeyReport& report);

// The start creates a file at `path`: its directory must be there. Where
// the path is relative, the directory is the service's working directory,
// which a check may not share.
void CheckDirectoryOf(std::string_view key, const std::string& path, KeyReport& report);

// Whether `text` starts with `prefix`, ASCII case ignored.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// An http:// or https:// URL with something after the scheme.
bool IsWebUrl(std::string_view text);

// A port the start takes without a word, though it is rarely meant: the low
// 16 bits of a larger number, or 0, a port the system picks.
void CheckPortRange(const std::string& source, int32_t number, KeyReport& report);

// The listeners in the order the start binds them.
struct ListenerBindings {
  std::string_view name;
  const std::vector<Binding>* bindings;
};

// Each binding of the last listener in `listeners` against those bound
// before it: the start fails at the first that overlaps.
void CheckOverlaps(std::initializer_list<ListenerBindings> listeners, std::string_view key,
                   KeyReport& report);

}  // namespace vireod
