#include "rdap/response_cache.h"

namespace vireod {

std::shared_ptr<const std::string> ResponseCache::Get(const std::string& key,
                                                      const std::function<std::string()>& make) {
  {
    MutexLock lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      order_.splice(order_.begin(), order_, it->second.position);
      return it->second.body;
    }
  }
  auto body = std::make_shared<const std::string>(make());
  MutexLock lock(mutex_);
  if (entries_.contains(key) || capacity_ == 0) return body;  // built twice meanwhile
  order_.push_front(key);
  entries_.emplace(key, Entry{body, order_.begin()});
  while (entries_.size() > capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  return body;
}

}  // namespace vireod
