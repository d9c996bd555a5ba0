// DeadlineList: the items that wait for one kind of deadline (a time limit
// that is the same for all of them), in the order their deadlines come.
// Every item is added with the same delay after "now", so adding at the
// tail keeps the list sorted: adding, removing and finding the next
// deadline cost O(1), with no allocation (the links live in the items).
//
// Not thread safe: one owner, one thread.
#pragma once

#include <chrono>

#include "common/owning_list.h"

namespace vireod {

template <class T>
struct DeadlineLink : ListLink<T> {
  std::chrono::steady_clock::time_point due{};
  bool linked = false;
};

template <class T, DeadlineLink<T> T::*kLink>
class DeadlineList {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds `item` (or moves it) to the tail; `due` must be no earlier than
  // that of any item in the list.
  void Add(T* item, Clock::time_point due) {
    Remove(item);
    DeadlineLink<T>& link = item->*kLink;
    link.due = due;
    link.linked = true;
    link.prev = tail_;
    link.next = nullptr;
    if (tail_ != nullptr) (tail_->*kLink).next = item;
    tail_ = item;
    if (head_ == nullptr) head_ = item;
  }

  void Remove(T* item) {
    DeadlineLink<T>& link = item->*kLink;
    if (!link.linked) return;
    if (link.prev != nullptr) (link.prev->*kLink).next = link.next;
    if (link.next != nullptr) (link.next->*kLink).prev = link.prev;
    if (head_ == item) head_ = link.next;
    if (tail_ == item) tail_ = link.prev;
    link = DeadlineLink<T>{};
  }

  // The item whose deadline comes first, or nullptr.
  T* Front() const { return head_; }
  // The front item when its deadline has come at `now`, else nullptr.
  T* Expired(Clock::time_point now) const {
    return head_ != nullptr && (head_->*kLink).due <= now ? head_ : nullptr;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace vireod
