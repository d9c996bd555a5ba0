/*
 * Looks up and stores under separate holds of the lock, changing order_ and entries_ together so
 * that each map entry points at its own list node and bytes_ stays the sum of the costs.
 */
#include "rdap/response_cache.h"

namespace vireod {

std::shared_ptr<const std::string> ResponseCache::Get(const std::string& key,
                                                      const std::function<std::string()>& make) {
  if (max_bytes_ > 0) {
    MutexLock lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      // Splicing moves the node without copying it, so the stored position stays valid.
      order_.splice(order_.begin(), order_, it->second.position);
      return it->second.body;
    }
  }
  auto body = std::make_shared<const std::string>(make());
  // The key is held twice: in the map and in the order list.
  const size_t cost = 2 * key.size() + body->size() + kEntryOverhead;
  // Past this check the eviction loop must end, as an empty cache has room for cost.
  if (cost > max_bytes_) return body;
  MutexLock lock(mutex_);
  if (entries_.contains(key)) return body;  // built twice meanwhile
  while (bytes_ + cost > max_bytes_) {
    const auto oldest = entries_.find(order_.back());
    bytes_ -= oldest->second.cost;
    entries_.erase(oldest);
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{body, order_.begin(), cost});
  bytes_ += cost;
  return body;
}

size_t ResponseCache::Bytes() const {
  MutexLock lock(mutex_);
  return bytes_;
}

size_t ResponseCache::Entries() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace vireod
