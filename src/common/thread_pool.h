// ThreadPool: a fixed number of threads running submitted tasks in order of
// submission. For work that may block (the database, reading a changed
// file), so that it never blocks an event loop.
//
// Thread safe. The destructor runs every task already submitted, then joins.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace vireod {

class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`; one of the threads runs it. A task must not throw.
  void Submit(std::function<void()> task) EXCLUDES(mutex_);

  size_t size() const { return threads_.size(); }

 private:
  void Run() EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar work_available_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // constant after construction
};

}  // namespace vireod
