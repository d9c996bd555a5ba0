#include "common/binding.h"

#include <optional>

#include "common/ip_address.h"

namespace vireod {

std::string BindingText(const Binding& binding) {
  const std::optional<IpAddress> address = IpAddress::Parse(binding.ip);
  std::string text = binding.ip;
  if (address && !address->is_v4()) {
    // As configured, with one pair of brackets whether or not it had them.
    if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
    text = "[" + text + "]";
  }
  return text + ":" + std::to_string(binding.port);
}

}  // namespace vireod
