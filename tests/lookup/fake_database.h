// FakeDatabase: a RecordDatabase of the test's own rows, which counts its
// calls, can fail as a server does, and can hold the calls for a key until
// the test releases them. A steady clock the test moves by hand.
//
// Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "lookup/record.h"
#include "lookup/record_database.h"

namespace vireod::testing {

// A database record of `key` whose registrant name is `rname`.
inline Record DatabaseRecord(std::string_view key, std::string_view rname) {
  Record record;
  record.source = Record::Source::kDatabase;
  record.values.assign(kDatabaseFieldCount, std::string());
  record.values[0] = std::string(key);
  record.values[4] = std::string(rname);
  return record;
}

class FakeDatabase final : public RecordDatabase {
 public:
  // The host an answer names, and the one a failure names.
  static constexpr const char* kAnsweringHost = "db1.example";
  static constexpr const char* kFailedHost = "db2.example";

  DatabaseOutcome Find(std::string_view key, Record* record, DatabaseSource* source) override
      EXCLUDES(mutex_) {
    calls_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mutex_);
    asked_.emplace_back(key);
    while (held_.contains(key)) released_.Wait(mutex_);
    if (throws_) throw std::runtime_error("fake database: thrown");
    if (failure_) {
      if (source != nullptr) source->host = kFailedHost;
      return *failure_;
    }
    if (source != nullptr) source->host = kAnsweringHost;
    const auto row = rows_.find(key);
    if (row == rows_.end()) return DatabaseOutcome::kNoRecord;
    *record = row->second;
    return DatabaseOutcome::kFound;
  }

  DatabaseOutcome FindNameserver(std::string_view key, Nameserver* nameserver,
                                 DatabaseSource* source) override EXCLUDES(mutex_) {
    return FindIn(nameservers_, key, nameserver, source);
  }
  DatabaseOutcome FindRegistrar(std::string_view handle, Registrar* registrar,
                                DatabaseSource* source) override EXCLUDES(mutex_) {
    return FindIn(registrars_, handle, registrar, source);
  }
  void SetNameserver(std::string_view key, Nameserver nameserver) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nameservers_[std::string(key)] = std::move(nameserver);
  }
  void SetRegistrar(std::string_view handle, Registrar registrar) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    registrars_[std::string(handle)] = std::move(registrar);
  }

  void SetRow(std::string_view key, std::string_view rname) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    rows_[std::string(key)] = DatabaseRecord(key, rname);
  }
  void SetRecord(std::string_view key, Record record) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    rows_[std::string(key)] = std::move(record);
  }
  // Every call fails so from now on (nullopt: no more).
  void SetFailure(std::optional<DatabaseOutcome> failure) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    failure_ = failure;
  }
  // Every call throws so from now on (as a library out of memory would).
  void SetThrows(bool throws) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    throws_ = throws;
  }
  // Calls for `key` wait until Release.
  void Hold(std::string_view key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    held_.emplace(key);
  }
  void Release(std::string_view key) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (const auto held = held_.find(key); held != held_.end()) held_.erase(held);
    }
    released_.NotifyAll();
  }

  // What LastAnswer says from now on.
  void SetLastAnswer(std::optional<std::chrono::steady_clock::time_point> at) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    last_answer_ = at;
  }
  std::optional<std::chrono::steady_clock::time_point> LastAnswer() const override
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return last_answer_;
  }

  int Calls() const { return calls_.load(std::memory_order_relaxed); }
  // The keys asked, in order.
  std::vector<std::string> Asked() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return asked_;
  }

 private:
  template <class T>
  DatabaseOutcome FindIn(const std::map<std::string, T, std::less<>>& rows, std::string_view key,
                         T* found, DatabaseSource* source) EXCLUDES(mutex_) {
    calls_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mutex_);
    asked_.emplace_back(key);
    if (failure_) {
      if (source != nullptr) source->host = kFailedHost;
      return *failure_;
    }
    if (source != nullptr) source->host = kAnsweringHost;
    const auto row = rows.find(key);
    if (row == rows.end()) return DatabaseOutcome::kNoRecord;
    *found = row->second;
    return DatabaseOutcome::kFound;
  }

  mutable Mutex mutex_;
  CondVar released_;
  std::map<std::string, Record, std::less<>> rows_ GUARDED_BY(mutex_);
  std::map<std::string, Nameserver, std::less<>> nameservers_ GUARDED_BY(mutex_);
  std::map<std::string, Registrar, std::less<>> registrars_ GUARDED_BY(mutex_);
  std::optional<DatabaseOutcome> failure_ GUARDED_BY(mutex_);
  bool throws_ GUARDED_BY(mutex_) = false;
  std::set<std::string, std::less<>> held_ GUARDED_BY(mutex_);
  std::vector<std::string> asked_ GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> last_answer_ GUARDED_BY(mutex_);
  std::atomic<int> calls_{0};
};

// A steady clock that stands still until the test moves it.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void Advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }
  // As RecordCache::Clock wants it; the clock must outlive its users.
  auto Function() const {
    return [this] { return Now(); };
  }

 private:
  // Anywhere but zero: an hour into the clock's epoch.
  std::atomic<int64_t> nanos_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace vireod::testing
