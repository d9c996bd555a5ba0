#include "lookup/search.h"

#include <array>

#include "common/ip_address.h"
#include "common/text.h"
#include "common/utf8.h"

namespace vireod {
namespace {

// Longer names are no names (253 characters, a trailing dot, and room for
// the longest UTF-8 of a U-label form); registrar names are free text.
constexpr size_t kMaxPatternBytes = 1024;

size_t CodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += DecodeUtf8(text, i, &cp);
    ++count;
  }
  return count;
}

bool IsLdh(std::string_view text) {
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A domain name in LDH form: labels of 1 to 63 letters, digits and
// hyphens, none starting or ending with a hyphen; 253 characters at most.
bool IsLdhName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !IsLdh(label))
      return false;
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

// The forms of a whole name, the one as given first.
std::optional<std::vector<std::string>> NameForms(std::string_view name) {
  const std::optional<DomainForms> forms = DomainFormsOf(name);
  if (!forms || !IsLdhName(forms->ldh)) return std::nullopt;
  if (forms->unicode.empty()) return std::vector<std::string>{forms->ldh};
  if (IsAscii(name)) return std::vector<std::string>{forms->ldh, forms->unicode};
  return std::vector<std::string>{forms->unicode, forms->ldh};
}

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Url(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Url[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kBase64Url[(bits << (6 - count)) & 0x3F];
  return out;
}

std::optional<std::string> FromBase64Url(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const char* at = std::char_traits<char>::find(kBase64Url, 64, c);
    if (at == nullptr) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(at - kBase64Url);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits are padding, and zero in a cursor this server made.
  if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string_view SearchParameter(SearchKind kind) {
  switch (kind) {
    case SearchKind::kDomainsByName:
      return "domains?name=";
    case SearchKind::kDomainsByNsLdhName:
      return "domains?nsLdhName=";
    case SearchKind::kDomainsByNsIp:
      return "domains?nsIp=";
    case SearchKind::kNameserversByName:
      return "nameservers?name=";
    case SearchKind::kNameserversByIp:
      return "nameservers?ip=";
    case SearchKind::kEntitiesByFn:
      return "entities?fn=";
  }
  return "";
}

std::optional<NamePattern> ParseNamePattern(SearchKind kind, std::string_view pattern,
                                            std::string* problem) {
  const auto refuse = [problem](std::string text) -> std::optional<NamePattern> {
    *problem = std::move(text);
    return std::nullopt;
  };
  if (pattern.empty()) return refuse("The search pattern is empty.");
  if (pattern.size() > kMaxPatternBytes) return refuse("The search pattern is too long.");
  if (!IsValidUtf8(pattern)) return refuse("The search pattern is not valid UTF-8.");
  NamePattern result;
  std::string_view text = pattern;
  if (text.back() == '*') {
    text.remove_suffix(1);
    result.prefix = true;
  }
  if (text.find('*') != std::string_view::npos)
    return refuse("A '*' may only end the search pattern.");
  if (result.prefix && kind == SearchKind::kDomainsByNsLdhName)
    return refuse("nsLdhName takes a whole host name, without '*'.");
  if (result.prefix && CodePoints(text) < 2)
    return refuse("A search pattern needs at least two characters before its '*'.");

  if (kind == SearchKind::kEntitiesByFn) {
    // Letter case is the name column's collation's business.
    result.texts.emplace_back(text);
    return result;
  }
  if (!result.prefix) {
    if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
    std::optional<std::vector<std::string>> forms = NameForms(text);
    if (!forms) return refuse("The search pattern is not a domain name.");
    result.texts = std::move(*forms);
    return result;
  }
  // A prefix: the complete labels in both forms, the partial one as given.
  const size_t dot = text.rfind('.');
  const std::string_view head =
      dot == std::string_view::npos ? std::string_view() : text.substr(0, dot);
  const std::string_view tail = dot == std::string_view::npos ? text : text.substr(dot + 1);
  std::string partial;
  if (IsAscii(tail)) {
    if (!IsLdh(tail)) return refuse("The search pattern is not a domain name.");
    partial = AsciiLower(tail);
  } else {
    // A partial U-label is checked and mapped as a label of its own.
    const std::optional<std::string> label = ToULabel(tail);
    if (!label || label->find('.') != std::string::npos)
      return refuse("The search pattern is not a domain name.");
    partial = *label;
  }
  if (head.empty()) {
    if (dot != std::string_view::npos) return refuse("The search pattern is not a domain name.");
    result.texts.push_back(std::move(partial));
    return result;
  }
  std::optional<std::vector<std::string>> forms = NameForms(head);
  if (!forms) return refuse("The search pattern is not a domain name.");
  for (const std::string& form : *forms) result.texts.push_back(form + "." + partial);
  return result;
}

std::optional<std::string> NormalizeAddress(std::string_view text) {
  if (text.empty() || text.front() == '[') return std::nullopt;
  const std::optional<IpAddress> address = IpAddress::Parse(text);
  if (!address) return std::nullopt;
  return address->ToString();
}

std::string SearchCursor::Encode() const {
  std::string raw(1, store == Store::kDatabase ? 'd' : 'f');
  raw += after;
  if (!after_more.empty()) {
    raw += '\0';
    raw += after_more;
  }
  return Base64Url(raw);
}

std::optional<SearchCursor> SearchCursor::Decode(std::string_view text) {
  if (text.empty() || text.size() > 4096) return std::nullopt;
  const std::optional<std::string> raw = FromBase64Url(text);
  if (!raw || raw->empty() || (raw->front() != 'd' && raw->front() != 'f')) return std::nullopt;
  SearchCursor cursor;
  cursor.store = raw->front() == 'd' ? Store::kDatabase : Store::kFile;
  std::string_view rest = std::string_view(*raw).substr(1);
  const size_t nul = rest.find('\0');
  cursor.after = std::string(rest.substr(0, nul));
  if (nul != std::string_view::npos) cursor.after_more = std::string(rest.substr(nul + 1));
  if (!IsValidUtf8(cursor.after) || !IsValidUtf8(cursor.after_more)) return std::nullopt;
  return cursor;
}

}  // namespace vireod
