#include "whois/replies.h"

#include <algorithm>

namespace vireod {

std::string ComposeReply(const Record& record) {
  const size_t count = std::min(record.values.size(), kWhoisFields.size());
  size_t size = 0;
  for (size_t i = 0; i < count; ++i)
    size += kWhoisFields[i].label.size() + record.values[i].size() + 1;
  std::string reply;
  reply.reserve(size);
  for (size_t i = 0; i < count; ++i) {
    reply += kWhoisFields[i].label;
    reply += record.values[i];
    reply += '\n';
  }
  return reply;
}

std::string WhoisReply(const LookupResult& lookup, std::string_view disclaimer) {
  if (!lookup.record) return std::string(lookup.Unavailable() ? kServiceUnavailable : kNotFound);
  std::string reply = ComposeReply(*lookup.record);
  if (!disclaimer.empty()) {
    reply += '\n';
    reply += disclaimer;
    if (reply.back() != '\n') reply += '\n';
  }
  return reply;
}

}  // namespace vireod
