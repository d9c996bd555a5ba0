/*
 * Joins an epoll set with an eventfd, so that other threads can interrupt the owner's wait. Open
 * comes first, as the other calls use its descriptors. Wake raises the eventfd's counter, which
 * ends the wait, and ClearWake drains it.
 */
#include "net/poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace vireod {

bool Poller::Open() {
  epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  wake_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return false;
  return Add(wake_.Get(), EPOLLIN, EpollTag::Wake());
}

int Poller::Wait(epoll_event* events, int max, std::optional<Clock::time_point> due,
                 Clock::time_point now) {
  return epoll_wait(epoll_.Get(), events, max, WaitMs(due, now));
}

void Poller::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the wait; nothing else can go wrong here.
  [[maybe_unused]] const ssize_t n = write(wake_.Get(), &one, sizeof one);
}

void Poller::ClearWake() {
  uint64_t count;
  // One read resets the counter to zero, however many Wake calls raised it.
  [[maybe_unused]] const ssize_t n = read(wake_.Get(), &count, sizeof count);
}

int WaitMs(std::optional<Poller::Clock::time_point> due, Poller::Clock::time_point now) {
  if (!due) return -1;
  // The cast drops the fraction: 2.4 ms left becomes 2, and the added 1 makes the wait 3 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace vireod
