// Searches for domains, name servers and registrars (the RDAP searches of
// RFC 9082, 3.2): what is asked, the pattern rules, the paging cursor and
// what a page holds. Pure values and functions; thread safe.
//
// A search runs over the database (its whois and rdap_* tables) and the
// configuration file's records alike: the database's results first, in the
// order of their names, then the file's that the database does not have.
// A page holds at most the limit it is asked for; when there are more, it
// carries a cursor for the next page (RFC 8977 paging), which names where
// the page ended, so pages never repeat or skip an object that stays put.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/idn.h"
#include "lookup/record.h"
#include "lookup/registry.h"

namespace vireod {

enum class SearchKind {
  kDomainsByName,       // domains?name=PATTERN
  kDomainsByNsLdhName,  // domains?nsLdhName=NAME (a whole host name)
  kDomainsByNsIp,       // domains?nsIp=ADDRESS
  kNameserversByName,   // nameservers?name=PATTERN
  kNameserversByIp,     // nameservers?ip=ADDRESS
  kEntitiesByFn,        // entities?fn=PATTERN (registrars, by name)
};

// "domains?name=", "nameservers?ip=", ...: the path and parameter of a
// search, as RDAP requests and the log name it.
std::string_view SearchParameter(SearchKind kind);

// A search as the client asked it.
struct SearchRequest {
  SearchKind kind = SearchKind::kDomainsByName;
  std::string pattern;  // the parameter's value, percent-decoded, as sent
  std::string cursor;   // the cursor parameter of a paging link; empty: the first page
  // The most results the page may hold: the tokens the client holds (see
  // query/query_path.h), at most RdapSearchLimit; at least 1.
  size_t limit = 1;
};

// A name pattern: text with one '*' at its end at most, which stands for
// any text. Partial matching of a name needs at least two characters
// before the '*' (one would make every name with that letter a candidate);
// a '*' anywhere else is refused. For domains and name servers the pattern
// is lower-cased as a lookup key is, and matched against the stored names
// in both IDN forms: a pattern whose labels before the last are complete
// is tried with them as A-labels and as U-labels, the last (partial) label
// as given ("münchen.d*" and "xn--mnchen-3ya.d*" find the same names).
struct NamePattern {
  // The texts a stored name must equal, or with `prefix` begin with: one
  // or two (both IDN forms), the first the form as given.
  std::vector<std::string> texts;
  bool prefix = false;
};

// The pattern of a search by name (kDomainsByName, kNameserversByName,
// kEntitiesByFn; kDomainsByNsLdhName, which takes a whole name, no '*');
// nullopt, with the reason for the client in *problem, when it is refused.
// A domain or host name is mapped as a lookup's name is (DomainFormsOf),
// one trailing dot dropped; the partial label of a prefix must be letters,
// digits and hyphens or a valid U-label. For kEntitiesByFn the text is
// kept as given, in one form: the registrar name column's collation
// compares it without regard to letter case.
std::optional<NamePattern> ParseNamePattern(SearchKind kind, std::string_view pattern,
                                            std::string* problem);

// The address of nsIp= and ip=, as the tables store it: IPv4 dotted,
// IPv6 in RFC 5952 form ("2001:DB8:0::1" -> "2001:db8::1"); nullopt when
// `text` is no address.
std::optional<std::string> NormalizeAddress(std::string_view text);

// Where a page ended: the store it ended in, and the sort key of its last
// object there. Carried in paging links as opaque text (URL-safe: letters,
// digits, '-' and '_').
struct SearchCursor {
  enum class Store { kDatabase, kFile };
  Store store = Store::kDatabase;
  std::string after;       // the last object's name (registrars: name, then handle)
  std::string after_more;  // registrars: the last one's handle; otherwise empty

  std::string Encode() const;
  // nullopt when `text` is no cursor this server made.
  static std::optional<SearchCursor> Decode(std::string_view text);
};

// One object of a search result: not the whole record, but what a result
// shows of it. Nothing here is personal data, so redaction leaves every
// object of a result as it is.
struct SearchHit {
  Record::Source source = Record::Source::kDatabase;
  DomainForms name;                            // domains and name servers
  std::string handle;                          // empty: not known
  std::vector<std::string> status;             // EPP status values, as stored
  std::shared_ptr<const Registrar> registrar;  // kEntitiesByFn only
};

enum class SearchStatus {
  kDone,         // `hits` is the page (perhaps empty: nothing matched)
  kOff,          // RdapSearchLimit is 0: searches are not offered (501)
  kBadRequest,   // the pattern, address or cursor is refused; `problem` says why (400)
  kUnavailable,  // the database could not be asked, or the file read: the page could be
                 // incomplete, so there is none (503)
  kTooBroad,     // the database gave up on the statement at its time limit (the search
                 // matched too much to sort): narrow the pattern
};

struct SearchResult {
  SearchStatus status = SearchStatus::kDone;
  std::string problem;  // kBadRequest: why, for the client
  std::vector<SearchHit> hits;
  std::string next_cursor;  // empty: this is the last page
  // The database server that ran the search's SELECT; empty when none did.
  // For the access log.
  std::string database;
};

}  // namespace vireod
