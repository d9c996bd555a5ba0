// ResponseCache: the JSON of recent RDAP responses, by everything that goes
// into them, so that a popular name costs its JSON once, not per request.
// Bounded by bytes: an entry costs its key, its body and a fixed overhead,
// and the least recently used entries go once the total would pass the
// budget; a response larger than the whole budget is not kept.
//
// Thread safe.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace vireod {

class ResponseCache {
 public:
  // What an entry costs beside its key and body: the list node, the map
  // node and the shared body's control block, rounded up.
  static constexpr size_t kEntryOverhead = 160;

  // `max_bytes` 0: nothing is kept.
  explicit ResponseCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The body cached under `key`, or the one `make` builds (and the cache
  // keeps when it fits). `make` runs without the lock held.
  std::shared_ptr<const std::string> Get(const std::string& key,
                                         const std::function<std::string()>& make) EXCLUDES(mutex_);

  // What the entries cost now; never more than the budget.
  size_t Bytes() const EXCLUDES(mutex_);
  size_t Entries() const EXCLUDES(mutex_);

 private:
  using Order = std::list<std::string>;  // keys, most recently used first
  struct Entry {
    std::shared_ptr<const std::string> body;
    Order::iterator position;
    size_t cost = 0;
  };

  const size_t max_bytes_;
  mutable Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vireod
