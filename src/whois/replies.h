// Every text a WHOIS client can get: a record as labelled lines (with the
// disclaimer after it), or one of the bare replies. Pure functions; thread
// safe.
#pragma once

#include <string>
#include <string_view>

#include "lookup/lookup_result.h"
#include "lookup/record.h"

namespace vireod {

// The reply when neither store has a record: these nine bytes, no line end.
inline constexpr std::string_view kNotFound = "NOT FOUND";
// The reply when no store has a record and a store could not be asked:
// never NOT FOUND, which says the domain is free.
inline constexpr std::string_view kServiceUnavailable = "SERVICE UNAVAILABLE";
// The reply to a query over the rate limit: like NOT FOUND, no line end.
inline constexpr std::string_view kRateLimitExceeded = "RATE LIMIT EXCEEDED";

// One "<label><value>\n" line per value of `record`, in field order.
std::string ComposeReply(const Record& record);

// The reply to a lookup: the record's lines, then, after an empty line,
// `disclaimer` with each of its lines ended by LF (none when it is empty);
// or NOT FOUND; or SERVICE UNAVAILABLE.
std::string WhoisReply(const LookupResult& lookup, std::string_view disclaimer);

}  // namespace vireod
