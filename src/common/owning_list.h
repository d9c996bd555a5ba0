// OwningList: a list that owns its items, linked through a ListLink member
// of each (no allocation of its own): adding, taking an item out and
// finding the first cost O(1). An item leaves the list only with its
// ownership (Take); the items still in it when it goes are deleted.
//
// Not thread safe: one owner, which guards the list as it guards the items.
#pragma once

#include <cstddef>
#include <memory>

namespace vireod {

// An item's place in a list whose links live in the items (an OwningList,
// a DeadlineList).
template <class T>
struct ListLink {
  T* prev = nullptr;
  T* next = nullptr;
};

template <class T, ListLink<T> T::*kLink>
class OwningList {
 public:
  OwningList() = default;
  ~OwningList() {
    while (head_ != nullptr) Take(head_);
  }
  OwningList(const OwningList&) = delete;
  OwningList& operator=(const OwningList&) = delete;

  // Adds `item` at the front; returns it.
  T* Add(std::unique_ptr<T> item) {
    T* added = item.release();
    ListLink<T>& link = added->*kLink;
    link.prev = nullptr;
    link.next = head_;
    if (head_ != nullptr) (head_->*kLink).prev = added;
    head_ = added;
    return added;
  }

  // Takes `item`, which must be in this list, out of it, and with it the
  // ownership.
  std::unique_ptr<T> Take(T* item) {
    ListLink<T>& link = item->*kLink;
    if (link.prev != nullptr) (link.prev->*kLink).next = link.next;
    if (link.next != nullptr) (link.next->*kLink).prev = link.prev;
    if (head_ == item) head_ = link.next;
    link = ListLink<T>{};
    return std::unique_ptr<T>(item);
  }

  // The first item, or nullptr; the one after `item`, or nullptr.
  T* Front() const { return head_; }
  T* Next(const T* item) const { return (item->*kLink).next; }
  bool empty() const { return head_ == nullptr; }

 private:
  T* head_ = nullptr;
};

}  // namespace vireod
