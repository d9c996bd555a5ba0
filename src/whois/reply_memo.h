// ReplyMemo: the WHOIS text of records that are kept elsewhere as well
// (the file store hands the same record to every lookup of its key), so
// that a record asked for again is neither rendered nor copied again: the
// listener sends the kept text. A record nobody else holds (a database row,
// a redacted copy) is rendered and not kept: it will not come again.
//
// Thread safe: one lock, held for a lookup in a small table.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "listener/listener_handler.h"
#include "lookup/lookup_result.h"
#include "lookup/record.h"

namespace vireod {

class ReplyMemo {
 public:
  explicit ReplyMemo(std::string disclaimer) : disclaimer_(std::move(disclaimer)) {}

  // WhoisReply(lookup, disclaimer); shared with the memo (no copy) when the
  // record is one its store keeps (lookup.record_kept).
  ReplyText Reply(const LookupResult& lookup) EXCLUDES(mutex_);

 private:
  // Keeps its record alive, so that no other record can take its address
  // while the text is kept under it.
  struct Slot {
    std::shared_ptr<const Record> record;
    std::shared_ptr<const std::string> text;
  };
  static constexpr size_t kSlots = 64;  // the index is an address's top 6 hashed bits

  const std::string disclaimer_;
  Mutex mutex_;
  std::array<Slot, kSlots> slots_ GUARDED_BY(mutex_);  // direct-mapped by the record's address
};

}  // namespace vireod
