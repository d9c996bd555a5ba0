#include "whois/replies.h"

#include <algorithm>
#include <cstring>

namespace vireod {

std::string ComposeReply(const Record& record) {
  const size_t count = std::min(record.values.size(), kWhoisFields.size());
  size_t size = 0;
  for (size_t i = 0; i < count; ++i)
    size += kWhoisFields[i].label.size() + record.values[i].size() + 1;
  // Sized once and filled with plain copies: appending piece by piece
  // checks the capacity for each of the 112 pieces of a record.
  std::string reply(size, '\n');
  char* out = reply.data();
  for (size_t i = 0; i < count; ++i) {
    const std::string_view label = kWhoisFields[i].label;
    const std::string& value = record.values[i];
    std::memcpy(out, label.data(), label.size());
    out += label.size();
    std::memcpy(out, value.data(), value.size());
    out += value.size() + 1;  // past the line's LF, already in place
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
