// What an RDAP request path asks for, and the HTTP status when it cannot be
// answered. Pure function; thread safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lookup/search.h"

namespace vireod {

enum class RdapQuery {
  kDomain,          // domain/<name>: look the name up
  kNameserver,      // nameserver/<name>: a host, by its name
  kEntity,          // entity/<handle>: a registrar, by its handle
  kSearch,          // domains?, nameservers?, entities?: one of the searches
  kHelp,            // help
  kNotImplemented,  // a lookup or search this server does not offer: 501
  kBadRequest,      // not an RDAP query, or a malformed one: 400
};

struct RdapRequest {
  RdapQuery query = RdapQuery::kBadRequest;
  int status = 400;         // 200 for the lookups (404 if they find nothing), searches and kHelp
  std::string title;        // for an error response: "Bad Request", "Not Implemented"
  std::string description;  // for an error response: what was wrong
  // kDomain only. `name` is the decoded name as sent, without one trailing
  // dot; `ldh_name` and `unicode_name` its forms (DomainFormsOf): the
  // A-label (or ASCII) form, lower case, and the U-label form when it has an
  // IDN label, else empty. The lookup asks for these forms, never `name`.
  // kNameserver: the host name, alike.
  std::string name;
  std::string ldh_name;
  std::string unicode_name;
  std::string handle;  // kEntity: decoded, as sent
  // kSearch: its kind, the pattern (decoded, as sent) and the paging cursor
  // (empty: the first page); the pattern itself is judged by the lookup.
  SearchKind search_kind = SearchKind::kDomainsByName;
  std::string pattern;
  std::string cursor;
};

// A query string's parameters, names and values as sent (percent-encoded).
using RdapParameters = std::vector<std::pair<std::string, std::string>>;

// `path` is the percent-encoded request path without the query string,
// relative to the RDAP base URL ("/domain/example.com"). Empty segments are
// ignored, so a leading, trailing or doubled '/' does not matter.
// `parameters`: the query string's, which only searches read. A search
// takes one search parameter of its path (domains: name, nsLdhName, nsIp;
// nameservers: name, ip; entities: fn) and the optional "cursor"; others
// are ignored. Without `searches` (RdapSearchLimit 0) every search path
// gets 501, as do searches the server does not offer (entities?handle=).
RdapRequest ClassifyRdapRequest(std::string_view path, const RdapParameters& parameters = {},
                                bool searches = false);

// A request path as the client sent it, fit for a URL: every byte that may
// stand in a path as it is (RFC 3986 pchar, '/', and '%' with two hex digits
// after it) kept, every other one percent-escaped; a path that does not
// start with '/' gets one.
std::string RequestUrlPath(std::string_view path);

}  // namespace vireod
