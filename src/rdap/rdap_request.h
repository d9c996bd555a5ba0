// What an RDAP request path asks for, and the HTTP status when it cannot be
// answered. Pure function; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace vireod {

enum class RdapQuery {
  kDomain,          // domain/<name>: look the name up
  kHelp,            // help
  kNotImplemented,  // a lookup or search this server does not offer: 501
  kBadRequest,      // not an RDAP query, or a malformed one: 400
};

struct RdapRequest {
  RdapQuery query = RdapQuery::kBadRequest;
  int status = 400;         // 200 for kDomain (404 if the lookup finds nothing) and kHelp
  std::string title;        // for an error response: "Bad Request", "Not Implemented"
  std::string description;  // for an error response: what was wrong
  // kDomain only. `name` is the decoded name as sent, without one trailing
  // dot; `ldh_name` and `unicode_name` its forms (DomainFormsOf): the
  // A-label (or ASCII) form, lower case, and the U-label form when it has an
  // IDN label, else empty. The lookup asks for these forms, never `name`.
  std::string name;
  std::string ldh_name;
  std::string unicode_name;
};

// `path` is the percent-encoded request path without the query string,
// relative to the RDAP base URL ("/domain/example.com"). Empty segments are
// ignored, so a leading, trailing or doubled '/' does not matter.
RdapRequest ClassifyRdapRequest(std::string_view path);

// A request path as the client sent it, fit for a URL: every byte that may
// stand in a path as it is (RFC 3986 pchar, '/', and '%' with two hex digits
// after it) kept, every other one percent-escaped; a path that does not
// start with '/' gets one.
std::string RequestUrlPath(std::string_view path);

}  // namespace vireod
