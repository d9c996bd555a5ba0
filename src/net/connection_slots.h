// ConnectionSlots: MaxConnections of one listener, a slot per open
// connection, shared by the threads that accept its connections and those
// that end them.
//
// Thread safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace vireod {

class ConnectionSlots {
 public:
  // `max_connections`: 0 for as many as the descriptors allow, and never
  // more than they allow (DescriptorLimit).
  explicit ConnectionSlots(size_t max_connections);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Takes a slot for a new connection; false when none is left.
  bool TryTake() {
    if (open_.fetch_add(1, std::memory_order_relaxed) < max_) return true;
    open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // A connection that held a slot has ended.
  void Release() { open_.fetch_sub(1, std::memory_order_relaxed); }

  // Connections open now.
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  // How many may be open at once.
  size_t max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> open_{0};
};

}  // namespace vireod
