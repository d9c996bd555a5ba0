/*
 * Works out which client a proxy names, from header text alone. NameClient picks the chosen header
 * and hands it to its parser. Both parsers cut out the last element and pass its node text to
 * NodeAddress, which splits the address from the port. The pieces are views into the caller's
 * text, so that text must outlive the call.
 */
#include "net/forwarded.h"

#include <cctype>
#include <string>

#include "common/text.h"

namespace vireod {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One to five digits: the bound keeps the sum in Port far from overflowing 32 bits, and a ':' with
// nothing after it gives no port text.
bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The port of `digits` (AllDigits); nullopt past 65535, which names no port.
std::optional<uint16_t> Port(std::string_view digits) {
  uint32_t port = 0;
  for (const char c : digits) port = port * 10 + static_cast<uint32_t>(c - '0');
  // "70000" passes AllDigits but stops here; NodeAddress then still returns the address, with no
  // port.
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// "192.0.2.7", "192.0.2.7:80", "2001:db8::1", "[2001:db8::1]", "[2001:db8::1]:80";
// the port, when there is one, into *port.
std::optional<IpAddress> NodeAddress(std::string_view node, std::optional<uint16_t>* port) {
  *port = std::nullopt;
  node = Trim(node);
  if (node.starts_with('[')) {
    const size_t close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = node.substr(close + 1);
    // Only nothing, or ':' and digits, may follow the bracket: "[2001:db8::1]x" is refused.
    if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) return std::nullopt;
    const std::optional<IpAddress> address = IpAddress::Parse(node.substr(1, close - 1));
    if (!address || address->is_v4()) return std::nullopt;
    if (!rest.empty()) *port = Port(rest.substr(1));
    return address;
  }
  // The whole text is tried before any port is split off, or the last group of "2001:db8::1" would
  // be taken for port 1.
  if (std::optional<IpAddress> address = IpAddress::Parse(node)) return address;  // IPv6 bare
  const size_t colon = node.rfind(':');
  if (colon == std::string_view::npos || !AllDigits(node.substr(colon + 1))) return std::nullopt;
  std::optional<IpAddress> address = IpAddress::Parse(node.substr(0, colon));
  // IPv6 with a port needs brackets: "2001:db8::1:70000" fails as a whole, and its part before the
  // last ':' is IPv6, so it is refused.
  if (!address || !address->is_v4()) return std::nullopt;
  *port = Port(node.substr(colon + 1));
  return address;
}

// The text after the last top-level `separator` of `value` (not inside a
// quoted string), or nullopt when a quoted string is not closed.
std::optional<std::string_view> LastPart(std::string_view value, char separator) {
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == separator) {
      start = i + 1;
    }
  }
  // With a quote left open, there is no telling which separators were real, so no part can be
  // trusted to be the last.
  if (quoted) return std::nullopt;
  return value.substr(start);
}

}  // namespace

std::optional<IpAddress> ForwardedFor(std::string_view value, std::optional<uint16_t>* port) {
  std::optional<uint16_t> ignored;
  if (port == nullptr) port = &ignored;
  const std::optional<std::string_view> element = LastPart(value, ',');
  if (!element) return std::nullopt;
  // Its parameters, "name=value" separated by ';'.
  std::string_view rest = *element;
  while (!rest.empty()) {
    size_t end = 0;
    bool quoted = false;
    // Finds the end of this parameter; a ';' inside a quoted string does not count.
    for (; end < rest.size(); ++end) {
      if (quoted) {
        if (rest[end] == '\\') {
          ++end;
        } else if (rest[end] == '"') {
          quoted = false;
        }
      } else if (rest[end] == '"') {
        quoted = true;
      } else if (rest[end] == ';') {
        break;
      }
    }
    const std::string_view pair = Trim(rest.substr(0, std::min(end, rest.size())));
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    const size_t equals = pair.find('=');
    // A piece without '=', such as the empty one between two ';', is skipped rather than failing
    // the element.
    if (equals == std::string_view::npos) continue;
    if (!EqualsIgnoringAsciiCase(Trim(pair.substr(0, equals)), "for")) continue;
    std::string_view node = Trim(pair.substr(equals + 1));
    if (node.size() >= 2 && node.front() == '"' && node.back() == '"') {
      node = node.substr(1, node.size() - 2);
      if (node.find('\\') != std::string_view::npos) return std::nullopt;  // no address has one
    }
    // The first "for" decides, even when it names no address; a later one in the same element is
    // not read.
    return NodeAddress(node, port);
  }
  return std::nullopt;
}

std::optional<IpAddress> XForwardedFor(std::string_view value, std::optional<uint16_t>* port) {
  std::optional<uint16_t> ignored;
  const size_t comma = value.rfind(',');
  return NodeAddress(comma == std::string_view::npos ? value : value.substr(comma + 1),
                     port != nullptr ? port : &ignored);
}

std::string_view HeaderName(ClientHeader header) {
  return header == ClientHeader::kForwarded ? "Forwarded" : "X-Forwarded-For";
}

ForwardedClient NameClient(ClientHeader chosen, std::optional<std::string_view> forwarded,
                           std::optional<std::string_view> x_forwarded_for) {
  const bool use_forwarded = chosen == ClientHeader::kForwarded;
  const std::optional<std::string_view>& named = use_forwarded ? forwarded : x_forwarded_for;
  const std::optional<std::string_view>& other = use_forwarded ? x_forwarded_for : forwarded;
  // There is no falling back to the other header: its presence is only reported, and its value is
  // never parsed.
  if (!named) {
    return {
        other ? ForwardedClient::Source::kOtherHeader : ForwardedClient::Source::kProxy, {}, {}};
  }
  std::optional<uint16_t> port;
  const std::optional<IpAddress> address =
      use_forwarded ? ForwardedFor(*named, &port) : XForwardedFor(*named, &port);
  if (!address) return {ForwardedClient::Source::kUnnamed, {}, {}};
  return {ForwardedClient::Source::kNamed, *address, port};
}

}  // namespace vireod
