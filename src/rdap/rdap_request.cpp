/*
 * Sorts an RDAP request path into a query kind with its decoded arguments, or into a 400 or 501
 * with an explanation. ClassifyRdapRequest splits the path at '/' while it is still
 * percent-encoded, decodes the first segment to choose the query, and hands the argument to a
 * classifier that decodes and checks it. Splitting before decoding matters: an escaped %2F stays
 * inside its segment instead of starting a new one. RequestUrlPath stands apart from this and only
 * makes a path fit for use in a URL.
 */
#include "rdap/rdap_request.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "common/utf8.h"
#include "lookup/idn.h"

namespace vireod {
namespace {

// A domain name has at most 253 bytes in text form (no trailing dot), a
// label at most 63.
constexpr size_t kMaxDomainNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

// Gives -1 for anything but a hex digit; the decoder and RequestUrlPath both rely on that to
// recognize a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves %XX escapes; nullopt when a '%' is not followed by two hex digits.
// '+' stays '+': it only means a blank in query strings.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The '%' and its two digits need three bytes, so a text ending in "%" or "%4" fails here
    // before the digits are read.
    if (text.size() - i < 3) return std::nullopt;
    const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For %2F this is 2 << 4 | 15 = 47, the '/'. Decoded bytes are not scanned again: %252F gives
    // the text "%2F".
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass for
    // control bytes without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// A domain name in LDH form: labels of 1 to 63 letters, digits and hyphens,
// none starting or ending with a hyphen.
bool IsLdhName(std::string_view name) {
  // Each round checks one label. An empty name, a doubled dot or a trailing dot produces an empty
  // label and so fails.
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    // The empty test has to come first, as front() and back() need at least one character.
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
        label.back() == '-')
      return false;
    for (const char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

// Fields not set here keep their defaults, so an error carries no name, handle or pattern.
RdapRequest ErrorRequest(RdapQuery query, int status, const char* title, std::string description) {
  RdapRequest request;
  request.query = query;
  request.status = status;
  request.title = title;
  request.description = std::move(description);
  return request;
}

RdapRequest BadRequest(std::string description) {
  return ErrorRequest(RdapQuery::kBadRequest, 400, "Bad Request", std::move(description));
}

RdapRequest NotImplemented(std::string description) {
  return ErrorRequest(RdapQuery::kNotImplemented, 501, "Not Implemented", std::move(description));
}

// A domain name (kDomain) or a name server's host name (kNameserver).
RdapRequest ClassifyName(std::string_view segment, RdapQuery query) {
  // Only the wording of the messages depends on the query; both kinds of name go through the same
  // checks.
  const std::string what = query == RdapQuery::kDomain ? "domain name" : "host name";
  std::optional<std::string> name = PercentDecode(segment);
  if (!name) return BadRequest("The " + what + " has an invalid percent escape.");
  // The path was already split at each raw '/', so one found here came from %2F.
  if (name->find('/') != std::string::npos) return BadRequest("A " + what + " has no '/'.");
  if (HasControlByte(*name)) return BadRequest("The " + what + " has a control character.");
  if (!IsValidUtf8(*name)) return BadRequest("The " + what + " is not valid UTF-8.");
  // A fully qualified name may end in the root's dot; the stores hold
  // names without it.
  if (!name->empty() && name->back() == '.') name->pop_back();
  // Tested after the dot is gone, so that a lone "." counts as empty.
  if (name->empty()) return BadRequest("The " + what + " is empty.");

  // The forms the response names are the ones looked up: a record found
  // is always the record of the name the response shows.
  std::optional<DomainForms> forms = DomainFormsOf(*name);
  if (!forms) return BadRequest("The " + what + " is not a valid internationalized domain name.");
  RdapRequest request;
  request.ldh_name = std::move(forms->ldh);
  request.unicode_name = std::move(forms->unicode);
  // WHOIS serves any key a store holds; RDAP answers for domain names only.
  if (!IsLdhName(request.ldh_name)) {
    return BadRequest("The " + what +
                      " is not made of labels of 1 to 63 letters, digits and hyphens.");
  }
  // The limit applies to the ASCII form, which can be longer than the name as sent; that is why it
  // waits until the forms are known.
  if (request.ldh_name.size() > kMaxDomainNameLength) {
    return BadRequest("The " + what + " is longer than 253 characters.");
  }
  // The request turns into a success only here, after the last check; the error returns above
  // build a fresh request and drop the forms already stored.
  request.query = query;
  request.status = 200;
  request.name = std::move(*name);
  return request;
}

// A handle is any text but control characters, in UTF-8; a registrar's is
// short.
constexpr size_t kMaxHandleLength = 255;

// Unlike a name, a handle may contain '/', sent as %2F.
RdapRequest ClassifyEntity(std::string_view segment) {
  std::optional<std::string> handle = PercentDecode(segment);
  if (!handle) return BadRequest("The handle has an invalid percent escape.");
  if (handle->empty()) return BadRequest("The handle is empty.");
  // Counts decoded bytes: an escape is three characters in the path but one here.
  if (handle->size() > kMaxHandleLength) return BadRequest("The handle is longer than 255 bytes.");
  if (HasControlByte(*handle)) return BadRequest("The handle has a control character.");
  if (!IsValidUtf8(*handle)) return BadRequest("The handle is not valid UTF-8.");
  RdapRequest request;
  request.query = RdapQuery::kEntity;
  request.status = 200;
  request.handle = std::move(*handle);
  return request;
}

// One row allows one parameter on one search path and tells which search it starts.
struct SearchParameterName {
  std::string_view path, parameter;
  SearchKind kind;
};
// ClassifySearch both matches against this table and builds its "needs one of" message from it, so
// a new row shows up in both.
constexpr SearchParameterName kSearchParameters[] = {
    {"domains", "name", SearchKind::kDomainsByName},
    {"domains", "nsLdhName", SearchKind::kDomainsByNsLdhName},
    {"domains", "nsIp", SearchKind::kDomainsByNsIp},
    {"nameservers", "name", SearchKind::kNameserversByName},
    {"nameservers", "ip", SearchKind::kNameserversByIp},
    {"entities", "fn", SearchKind::kEntitiesByFn},
};

// A pattern may be long, but not without bound: a domain name's length
// and a bit.
constexpr size_t kMaxPatternLength = 512;

// `path` must be one that has rows in kSearchParameters. First the parameters are scanned to pick
// the search and its cursor, then the chosen values are decoded and checked.
RdapRequest ClassifySearch(std::string_view path, const RdapParameters& parameters) {
  RdapRequest request;
  const SearchParameterName* found = nullptr;
  const std::string* value = nullptr;
  const std::string* cursor = nullptr;
  // The pointers set in this loop refer into `parameters`, which outlives the call; nothing is
  // copied until the values are decoded.
  for (const auto& [name, text] : parameters) {
    if (name == "cursor") {
      if (cursor != nullptr) return BadRequest("The search has more than one cursor.");
      cursor = &text;
      continue;
    }
    for (const SearchParameterName& candidate : kSearchParameters) {
      // Names are compared as sent, with case and without decoding. A parameter that matches no
      // row for this path is passed over.
      if (candidate.path != path || candidate.parameter != name) continue;
      // Also catches the same parameter given twice, as in name=a&name=b.
      if (found != nullptr) return BadRequest("A search takes one search parameter.");
      found = &candidate;
      value = &text;
    }
  }
  // Asking for entities by handle gets its 501 only when there is no fn; with both, the search
  // runs by fn and handle is ignored.
  if (found == nullptr) {
    if (path == "entities" && std::any_of(parameters.begin(), parameters.end(),
                                          [](const auto& p) { return p.first == "handle"; }))
      return NotImplemented("This server searches entities by fn only.");
    // For "domains" this gives "name=, nsLdhName=, nsIp=".
    std::string names;
    for (const SearchParameterName& candidate : kSearchParameters) {
      if (candidate.path != path) continue;
      if (!names.empty()) names += ", ";
      names += std::string(candidate.parameter) + "=";
    }
    return BadRequest("The search needs one of " + names + ".");
  }
  // `value` was set together with `found`, so it is not null here.
  std::optional<std::string> pattern = PercentDecode(*value);
  if (!pattern) return BadRequest("The search pattern has an invalid percent escape.");
  if (pattern->empty()) return BadRequest("The search pattern is empty.");
  if (pattern->size() > kMaxPatternLength)
    return BadRequest("The search pattern is longer than 512 bytes.");
  if (HasControlByte(*pattern)) return BadRequest("The search pattern has a control character.");
  if (!IsValidUtf8(*pattern)) return BadRequest("The search pattern is not valid UTF-8.");
  if (cursor != nullptr) {
    std::optional<std::string> decoded = PercentDecode(*cursor);
    // A cursor that is present but empty is an error; only leaving it out asks for the first page.
    if (!decoded || decoded->empty() || decoded->size() > kMaxPatternLength)
      return BadRequest("The cursor is not one this server gave.");
    request.cursor = std::move(*decoded);
  }
  request.query = RdapQuery::kSearch;
  request.status = 200;
  request.search_kind = found->kind;
  request.pattern = std::move(*pattern);
  return request;
}

}  // namespace

// An empty path becomes "/".
std::string RequestUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') out += '/';
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const unsigned char u = static_cast<unsigned char>(c);
    // Just the '%' is decided here; its two digits are plain characters and are copied by the next
    // rounds. "%2F" stays as it is, while the '%' of "100%" has no digits after it and becomes
    // "%25".
    const bool escape =
        c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (plain || escape) {
      out += c;
    } else {
      out += '%';
      // The unsigned value keeps both indexes within 0 to 15; the bytes C3 A9 come out as
      // "%C3%A9".
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

RdapRequest ClassifyRdapRequest(std::string_view path, const RdapParameters& parameters,
                                bool searches) {
  // Views into `path`, still percent-encoded; "/domain//example.com/" gives "domain" and
  // "example.com".
  std::vector<std::string_view> segments;
  // After the last segment `start` is one past the size, which ends the loop.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (segments.empty()) return BadRequest("The path names no RDAP query.");

  // The type is decoded before it is compared, so "%64omain" also means "domain"; the comparison
  // is case-sensitive.
  const std::optional<std::string> type = PercentDecode(segments[0]);
  if (!type) return BadRequest("The path has an invalid percent escape.");
  if (*type == "domain") {
    if (segments.size() == 1) return BadRequest("The domain name is missing.");
    if (segments.size() > 2) return BadRequest("A domain name has no '/'.");
    return ClassifyName(segments[1], RdapQuery::kDomain);
  }
  if (*type == "nameserver") {
    if (segments.size() == 1) return BadRequest("The host name is missing.");
    if (segments.size() > 2) return BadRequest("A host name has no '/'.");
    return ClassifyName(segments[1], RdapQuery::kNameserver);
  }
  if (*type == "entity") {
    if (segments.size() == 1) return BadRequest("The handle is missing.");
    // A raw '/' has already split the handle, so the message tells the client how to send it.
    if (segments.size() > 2) return BadRequest("The handle has a '/': escape it as %2F.");
    return ClassifyEntity(segments[1]);
  }
  if (*type == "help") {
    if (segments.size() > 1) return BadRequest("The help query takes no argument.");
    RdapRequest request;
    request.query = RdapQuery::kHelp;
    request.status = 200;
    return request;
  }
  // These are RDAP lookups too, so they get a 501, while an unknown type falls through to the 400
  // at the end.
  if (*type == "ip" || *type == "autnum") {
    return NotImplemented("This server answers domain, nameserver and entity lookups only.");
  }
  if (*type == "domains" || *type == "nameservers" || *type == "entities") {
    // Comes before the segment count, so that with searches off a search path gets 501 whatever
    // follows its first segment.
    if (!searches) return NotImplemented("This server offers no searches.");
    if (segments.size() > 1) return BadRequest("A search's path has one segment.");
    return ClassifySearch(*type, parameters);
  }
  return BadRequest("The path is not an RDAP query.");
}

}  // namespace vireod
