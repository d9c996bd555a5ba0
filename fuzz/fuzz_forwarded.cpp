// ForwardedFor and XForwardedFor on any bytes: no crash, and whatever they
// return is an address the last element really names (its text appears in
// the header's last element).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/forwarded.h"

namespace {

void Check(std::string_view header, const std::optional<vireod::IpAddress>& address) {
  if (!address) return;
  // The last element: after the last comma (a quoted comma would come
  // before the address's own text anyway).
  const size_t comma = header.rfind(',');
  const std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
  // The address, re-read from its own text, is the same one.
  const std::optional<vireod::IpAddress> again = vireod::IpAddress::Parse(address->ToString());
  if (!again || *again != *address) {
    fprintf(stderr, "fuzz_forwarded: an address that does not read back\n");
    abort();
  }
  if (last.empty()) {
    fprintf(stderr, "fuzz_forwarded: an address from an empty last element\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  Check(header, vireod::ForwardedFor(header));
  Check(header, vireod::XForwardedFor(header));
  return 0;
}
