// The JSON bodies of RDAP responses: a domain object built from a record,
// the help response and error responses. Pure functions; thread safe. Every
// string comes out as valid UTF-8 (invalid bytes in stored values become
// U+FFFD), so a response never fails to serialize.
//
// A body is built once per record and kept (ResponseCache), yet two of its
// values differ from one request to the next: the URL the client asked for
// (the "value" of every link) and the time of the store's data (the "last
// update of RDAP database" event). A built body leaves room for them, and
// FillResponse puts them in as it is sent; only a filled body is JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "lookup/record.h"
#include "lookup/registry.h"
#include "lookup/search.h"

namespace vireod {

// The gTLD RDAP Profile's identifiers in rdapConformance (its Response
// Profile and Technical Implementation Guide, 2024 editions).
inline constexpr std::string_view kResponseProfileConformance = "icann_rdap_response_profile_1";
inline constexpr std::string_view kImplementationGuideConformance =
    "icann_rdap_technical_implementation_guide_1";

// What a response is built with besides the record. The texts are viewed,
// not copied (a disclaimer may be large): the caller keeps them alive.
struct RdapOptions {
  // Ends with '/', e.g. "https://rdap.example/": the self link's href;
  // empty: no self link.
  std::string base_url;
  std::string_view notice;      // terms of use ('\n' separates lines); empty: none
  std::string_view disclaimer;  // a second notice ('\n' separates lines); empty: none
  std::string_view port43;      // host name of the WHOIS service; empty: no port43 member
  // kGtld: the profile's identifiers in rdapConformance, a terms notice on
  // every response, and on domain responses its "Status Codes" and "RDDS
  // Inaccuracy Complaint Form" notices and an empty country name beside cc.
  RdapProfile profile = RdapProfile::kNone;
  std::string_view terms_url;  // the terms notice's terms-of-service link; empty: none
  // Offered as contact-uri where redaction leaves an e-mail out (ContactUri
  // of RedactEmailText); empty: the e-mail is only left out.
  std::string_view contact_uri;
};

// The values FillResponse puts into a body.
struct RdapFill {
  std::string_view request_url;  // the URL the client asked for: every link's "value"
  // The time of the store's data (Record::data_as_of); the epoch: the time
  // of the fill.
  std::chrono::system_clock::time_point data_as_of;
};

// The domain object for `record` (46 values from the database or 56 from the
// configuration file), with its registry data (Record::registry) when it
// has any: handle, status (RFC 8056), the name servers with their glue
// (instead of the record's ns fields), DNSSEC (secureDNS: for a database
// record), and the registrar entity (its IANA ID, abuse contact and a
// "related" link to the registrar's own RDAP record of the name). `ldh_name` is the A-label (or
// ASCII) form of the name, `unicode_name` its U-label form, empty when the name has no IDN label.
// `redacted` names the record fields redaction took away (Redact()): they
// are left out and listed in a "redacted" member; index 0 is ignored.
std::string DomainResponse(const Record& record, std::string_view ldh_name,
                           std::string_view unicode_name, const RdapOptions& options,
                           const std::vector<size_t>& redacted);

// Text that decides a domain response beside the record's values: the
// registry data, appended to `key` (a response cache key).
void AppendRegistryKey(const RegistryDomain& registry, std::string* key);

// The name server object of a nameserver/<name> lookup.
std::string NameserverResponse(const Nameserver& nameserver, const RdapOptions& options);

// The entity object of an entity/<handle> lookup: a registrar.
std::string EntityResponse(const Registrar& registrar, const RdapOptions& options);

// A page of a search: its result objects (name, handle, status, self link)
// in domainSearchResults, nameserverSearchResults or entitySearchResults.
// `next_href`: the link to the next page (RFC 8977 paging_metadata, and
// "paging" in rdapConformance); empty: this is the last one. `paged`: the
// page is one of several (it had a cursor), so paging_metadata is shown
// even without a next page.
std::string SearchResponse(SearchKind kind, const std::vector<SearchHit>& hits,
                           std::string_view next_href, bool paged, const RdapOptions& options);

// The search's URL below the base URL for the page after `cursor`:
// "domains?name=ab%2A&cursor=...".
std::string SearchPagePath(SearchKind kind, std::string_view pattern, std::string_view cursor);

// An error response: errorCode `status`, the title (left out when empty) and
// the description split into lines (left out when empty), with the notices.
std::string ErrorResponse(int status, std::string_view title, std::string_view description,
                          const RdapOptions& options);

// The help response: the queries this server answers, with the notices.
std::string HelpResponse(const RdapOptions& options);

// `body` (one of the above) with its room filled: the response's JSON.
std::string FillResponse(std::string_view body, const RdapFill& fill);

}  // namespace vireod
