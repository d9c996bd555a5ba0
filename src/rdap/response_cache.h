// ResponseCache: the JSON of recent RDAP responses, by everything that goes
// into them, so that a popular name costs its JSON once, not per request.
// Least recently used entries go once there are more than `capacity`.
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
  explicit ResponseCache(size_t capacity) : capacity_(capacity) {}

  // The body cached under `key`, or the one `make` builds (and the cache
  // keeps). `make` runs without the lock held.
  std::shared_ptr<const std::string> Get(const std::string& key,
                                         const std::function<std::string()>& make) EXCLUDES(mutex_);

 private:
  using Order = std::list<std::string>;  // keys, most recently used first
  struct Entry {
    std::shared_ptr<const std::string> body;
    Order::iterator position;
  };

  const size_t capacity_;
  Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace vireod
