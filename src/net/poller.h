// Poller: the epoll set of a thread that serves sockets (a WHOIS event
// loop, the HTTP front door) with the eventfd that wakes it; EpollTag, what
// each of its events names. Every change to the set says whether it took.
//
// Thread safety: Wake from any thread once Open has returned; the rest on
// the owning thread.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/unique_fd.h"

namespace vireod {

// What an epoll event names: the wake-up, a listening socket (by its index
// in the thread's list), or an item of the thread's own (its address:
// aligned, so its three low bits are zero and it never looks like either
// of the others).
class EpollTag {
 public:
  static EpollTag Wake() { return EpollTag(kWake); }
  static EpollTag Listening(size_t index) {
    return EpollTag(kListening | uint64_t{index} << kKindBits);
  }
  template <class T>
  static EpollTag Item(T* item) {
    static_assert(alignof(T) > kKindMask, "the low bits of an item's address tell the kind");
    return EpollTag(reinterpret_cast<uintptr_t>(item));
  }
  static EpollTag Of(const epoll_event& event) { return EpollTag(event.data.u64); }

  bool IsWake() const { return value_ == kWake; }
  bool IsListening() const { return (value_ & kKindMask) == kListening; }
  size_t listening_index() const { return static_cast<size_t>(value_ >> kKindBits); }
  // The item, when the tag is neither the wake-up nor a listening socket.
  template <class T>
  T* item() const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(value_));
  }
  uint64_t value() const { return value_; }

 private:
  static constexpr int kKindBits = 3;
  static constexpr uint64_t kKindMask = (uint64_t{1} << kKindBits) - 1;
  static constexpr uint64_t kWake = 1;
  static constexpr uint64_t kListening = 2;  // | index << kKindBits

  explicit EpollTag(uint64_t value) : value_(value) {}

  uint64_t value_;
};

class Poller {
 public:
  using Clock = std::chrono::steady_clock;

  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Creates the set and the wake-up, and watches the wake-up (EpollTag::
  // Wake, level-triggered). False, errno set, when a step failed.
  [[nodiscard]] bool Open();

  // EPOLL_CTL_ADD, _MOD and _DEL of `fd`: false, errno set, when it failed.
  [[nodiscard]] bool Add(int fd, uint32_t events, EpollTag tag) {
    return Control(EPOLL_CTL_ADD, fd, events, tag);
  }
  [[nodiscard]] bool Modify(int fd, uint32_t events, EpollTag tag) {
    return Control(EPOLL_CTL_MOD, fd, events, tag);
  }
  [[nodiscard]] bool Remove(int fd) {
    return epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr) == 0;
  }

  // Waits for at most `max` events until `due` (nullopt: until one comes),
  // counted from `now`. Returns how many came, or -1 with errno set (EINTR).
  int Wait(epoll_event* events, int max, std::optional<Clock::time_point> due,
           Clock::time_point now);

  // Makes the wait return: at once, or at its next call. Thread safe.
  void Wake();
  // Takes the wake-ups that came (after an EpollTag::Wake event), so that
  // the next wait waits again.
  void ClearWake();

 private:
  bool Control(int op, int fd, uint32_t events, EpollTag tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag.value();
    return epoll_ctl(epoll_.Get(), op, fd, &event) == 0;
  }

  UniqueFd epoll_;
  UniqueFd wake_;
};

// epoll_wait's timeout for a wait from `now` until `due` (nullopt: -1, no
// limit): rounded up to whole milliseconds, so that the thread never wakes
// just before the deadline and spins; 0 once it has passed.
int WaitMs(std::optional<Poller::Clock::time_point> due, Poller::Clock::time_point now);

}  // namespace vireod
