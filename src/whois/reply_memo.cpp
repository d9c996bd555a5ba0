#include "whois/reply_memo.h"

#include <cstdint>

#include "whois/replies.h"

namespace vireod {

ReplyText ReplyMemo::Reply(const LookupResult& lookup) {
  // The lookup's own copy: nobody will ask for this record again.
  if (!lookup.record || !lookup.record_kept) return WhoisReply(lookup, disclaimer_);
  // Fibonacci hashing: an address's low bits are the allocator's alignment.
  const size_t index = static_cast<size_t>(
      (reinterpret_cast<uintptr_t>(lookup.record.get()) * 0x9E3779B97F4A7C15ULL) >> 58);
  {
    MutexLock lock(mutex_);
    const Slot& slot = slots_[index];
    if (slot.record == lookup.record) return slot.text;
  }
  auto text = std::make_shared<const std::string>(WhoisReply(lookup, disclaimer_));
  MutexLock lock(mutex_);
  slots_[index] = Slot{lookup.record, text};
  return text;
}

}  // namespace vireod
