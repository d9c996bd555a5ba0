#include "logging/access_log.h"

#include <charconv>

#include "logging/log_escape.h"
#include "logging/time_stamp.h"

namespace vireod {
namespace {

// What a privacy rule keeps of a client: its network.
constexpr int kMaskedV4Prefix = 24;
constexpr int kMaskedV6Prefix = 48;

template <class Number>
void AppendNumber(std::string& out, Number number) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// A field after the first: ,"name":
void AppendName(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

// A text the server made itself (never a client's): no escapes needed.
void AppendOwnText(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

std::string_view AccessOutcomeName(AccessOutcome outcome) {
  switch (outcome) {
    case AccessOutcome::kDatabase:
      return "database";
    case AccessOutcome::kFile:
      return "file";
    case AccessOutcome::kCache:
      return "cache";
    case AccessOutcome::kNotFound:
      return "not_found";
    case AccessOutcome::kUnavailable:
      return "unavailable";
    case AccessOutcome::kRateLimited:
      return "rate_limited";
    case AccessOutcome::kRefused:
      return "refused";
    case AccessOutcome::kBadRequest:
      return "bad_request";
  }
  return "unavailable";
}

void AccessLog::AppendLine(std::string& out, const AccessEntry& entry, std::string_view stamp,
                           bool mask_clients) {
  out += "{\"time\":\"";
  out += stamp;
  out += '"';
  AppendName(out, "protocol");
  out += entry.protocol == AccessProtocol::kRdap ? "\"rdap\"" : "\"whois\"";
  AppendName(out, "client");
  if (!entry.client) {
    out += "null";
  } else {
    out += '"';
    if (mask_clients) {
      const IpAddress client = entry.client->Unmapped();
      client.Masked(client.is_v4() ? kMaskedV4Prefix : kMaskedV6Prefix).AppendTo(out);
    } else {
      entry.client->AppendTo(out);
    }
    out += '"';
  }
  // A port and the time name one client behind a shared address: left out
  // with the rest of what masking hides.
  AppendName(out, "port");
  if (entry.port && !mask_clients) {
    AppendNumber(out, *entry.port);
  } else {
    out += "null";
  }
  AppendName(out, "key");
  if (entry.key) {
    AppendJsonString(out, *entry.key);
  } else {
    out += "null";
  }
  AppendName(out, "outcome");
  AppendOwnText(out, AccessOutcomeName(entry.outcome));
  AppendName(out, "reason");
  AppendOwnText(out, entry.reason);
  AppendName(out, "status");
  if (entry.status != 0) {
    AppendNumber(out, entry.status);
  } else {
    out += "null";
  }
  // As MySQLDB names the server: the administrator's own text, escaped all
  // the same.
  AppendName(out, "database");
  if (entry.database.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, entry.database);
  }
  AppendName(out, "bytes");
  AppendNumber(out, entry.bytes);
  AppendName(out, "duration_us");
  AppendNumber(out, entry.duration.count() > 0 ? entry.duration.count() : 0);
  out += "}\n";
}

void AccessLog::Write(const AccessEntry& entry) const {
  if (!file_.IsOpen()) return;
  // One buffer per thread, kept: no allocation per line once it has grown
  // to the longest line the thread wrote.
  thread_local std::string line;
  line.clear();
  char stamp[kMaxStampLength];
  const size_t stamp_length = WriteTimeStamp(StampForm::kUtc, stamp);
  AppendLine(line, entry, std::string_view(stamp, stamp_length), mask_clients_);
  file_.Write(line);
}

}  // namespace vireod
