#include "lookup/record_cache.h"

#include <utility>

namespace vireod {
namespace {

bool Failed(DatabaseOutcome outcome) {
  return outcome == DatabaseOutcome::kConnectFailed || outcome == DatabaseOutcome::kQueryFailed;
}

size_t TextCost(const std::string& text) { return sizeof(std::string) + text.size(); }

size_t TextsCost(const std::vector<std::string>& texts) {
  size_t cost = 0;
  for (const std::string& text : texts) cost += TextCost(text);
  return cost;
}

size_t RegistrarCost(const Registrar& registrar) {
  return sizeof(Registrar) + registrar.handle.size() + registrar.name.size() +
         registrar.iana_id.size() + registrar.url.size() + registrar.rdap_url.size() +
         registrar.whois_server.size() + registrar.abuse_email.size() +
         registrar.abuse_phone.size();
}

size_t NameserverCost(const Nameserver& nameserver) {
  return sizeof(Nameserver) + nameserver.stored.size() + nameserver.name.ldh.size() +
         nameserver.name.unicode.size() + nameserver.handle.size() + TextsCost(nameserver.status) +
         TextsCost(nameserver.addresses);
}

size_t RegistryCost(const RegistryDomain& registry) {
  size_t cost = sizeof(RegistryDomain) + registry.handle.size() + TextsCost(registry.status) +
                registry.registrar_handle.size();
  if (registry.registrar) cost += RegistrarCost(*registry.registrar);
  for (const Nameserver& nameserver : registry.name_servers) cost += NameserverCost(nameserver);
  for (const DsRecord& ds : registry.ds) cost += sizeof(DsRecord) + ds.digest.size();
  return cost;
}

}  // namespace

RecordCache::RecordCache(RecordDatabase& database, std::chrono::seconds lifetime, size_t max_bytes,
                         Clock clock)
    : database_(database), lifetime_(lifetime), max_bytes_(max_bytes), clock_(std::move(clock)) {}

RecordCache::~RecordCache() = default;

size_t RecordCache::Cost(std::string_view key, const Record* record) {
  size_t cost = kEntryOverhead + key.size();
  if (record != nullptr) {
    for (const std::string& value : record->values) cost += TextCost(value);
    if (record->registry) cost += RegistryCost(*record->registry);
  }
  return cost;
}

size_t RecordCache::NameserverEntryCost(std::string_view key, const Nameserver* nameserver) {
  return kEntryOverhead + key.size() + (nameserver != nullptr ? NameserverCost(*nameserver) : 0);
}

size_t RecordCache::RegistrarEntryCost(std::string_view key, const Registrar* registrar) {
  return kEntryOverhead + key.size() + (registrar != nullptr ? RegistrarCost(*registrar) : 0);
}

size_t RecordCache::CostOf(Kind kind, std::string_view key, const Object& object) {
  switch (kind) {
    case Kind::kRecord:
    case Kind::kRegistry:
      return Cost(key, static_cast<const Record*>(object.get()));
    case Kind::kNameserver:
      return NameserverEntryCost(key, static_cast<const Nameserver*>(object.get()));
    case Kind::kRegistrar:
      return RegistrarEntryCost(key, static_cast<const Registrar*>(object.get()));
  }
  return kEntryOverhead + key.size();
}

namespace {

// The answer's object copied out (the copy made without the lock).
template <class T, class Answer>
DatabaseOutcome Give(const Answer& answer, bool cached, T* out, DatabaseSource* source) {
  if (answer.object) *out = *static_cast<const T*>(answer.object.get());
  if (source != nullptr) {
    source->host = answer.host;
    source->cached = cached;
  }
  return answer.outcome;
}

template <class T, class Answer>
std::optional<DatabaseOutcome> GiveKept(const std::optional<Answer>& kept, T* out,
                                        std::string* host) {
  if (!kept) return std::nullopt;
  if (host != nullptr) *host = kept->host;
  if (!kept->object) return DatabaseOutcome::kNoRecord;
  *out = *static_cast<const T*>(kept->object.get());
  return DatabaseOutcome::kFound;
}

}  // namespace

DatabaseOutcome RecordCache::Find(std::string_view key, Record* record, DatabaseSource* source) {
  bool cached = false;
  const Answer answer = Ask(Kind::kRecord, key, &cached);
  return Give(answer, cached, record, source);
}

DatabaseOutcome RecordCache::FindWithRegistry(std::string_view key, Record* record,
                                              DatabaseSource* source) {
  bool cached = false;
  const Answer answer = Ask(Kind::kRegistry, key, &cached);
  return Give(answer, cached, record, source);
}

DatabaseOutcome RecordCache::FindNameserver(std::string_view key, Nameserver* nameserver,
                                            DatabaseSource* source) {
  bool cached = false;
  const Answer answer = Ask(Kind::kNameserver, key, &cached);
  return Give(answer, cached, nameserver, source);
}

DatabaseOutcome RecordCache::FindRegistrar(std::string_view handle, Registrar* registrar,
                                           DatabaseSource* source) {
  bool cached = false;
  const Answer answer = Ask(Kind::kRegistrar, handle, &cached);
  return Give(answer, cached, registrar, source);
}

std::optional<DatabaseOutcome> RecordCache::TryKept(std::string_view key, Record* record,
                                                    std::string* host, bool registry) {
  return GiveKept(Kept(registry ? Kind::kRegistry : Kind::kRecord, key), record, host);
}

std::optional<DatabaseOutcome> RecordCache::TryKeptNameserver(std::string_view key,
                                                              Nameserver* nameserver,
                                                              std::string* host) {
  return GiveKept(Kept(Kind::kNameserver, key), nameserver, host);
}

std::optional<DatabaseOutcome> RecordCache::TryKeptRegistrar(std::string_view handle,
                                                             Registrar* registrar,
                                                             std::string* host) {
  return GiveKept(Kept(Kind::kRegistrar, handle), registrar, host);
}

RecordCache::Answer RecordCache::Ask(Kind kind, std::string_view key, bool* cached) {
  Answer answer;
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mutex_);
    const auto kept = entries_.find(Question{kind, key});
    if (kept != entries_.end() && Now() < kept->second->expires) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      order_.splice(order_.begin(), order_, kept->second);
      answer.object = kept->second->object;
      answer.outcome = answer.object ? DatabaseOutcome::kFound : DatabaseOutcome::kNoRecord;
      answer.host = kept->second->host;
    } else {
      if (kept != entries_.end()) Drop(kept->second);  // expired: asked again
      if (const auto joined = flights_.find(Question{kind, key}); joined != flights_.end()) {
        // Counted before the wait, so that a test can see who waits.
        hits_.fetch_add(1, std::memory_order_relaxed);
        const std::shared_ptr<Flight> shared = joined->second;
        while (!shared->landed) shared->landed_signal.Wait(mutex_);
        answer = shared->answer;
      } else {
        flight = std::make_shared<Flight>();
        flight->kind = kind;
        flight->key = std::string(key);
        flights_.emplace(Question{kind, flight->key}, flight);
      }
    }
  }
  *cached = !flight;
  if (flight) answer = Fly(flight);
  return answer;
}

std::optional<RecordCache::Answer> RecordCache::Kept(Kind kind, std::string_view key) {
  MutexLock lock(mutex_);
  const auto kept = entries_.find(Question{kind, key});
  if (kept == entries_.end() || !(Now() < kept->second->expires)) return std::nullopt;
  order_.splice(order_.begin(), order_, kept->second);
  Answer answer;
  answer.object = kept->second->object;
  answer.outcome = answer.object ? DatabaseOutcome::kFound : DatabaseOutcome::kNoRecord;
  answer.host = kept->second->host;
  return answer;
}

RecordCache::Answer RecordCache::AskDatabase(const Flight& flight) {
  // A kept row is as recent as the question that fetched it, not as the
  // lookup it is given to.
  const auto asked_at = std::chrono::system_clock::now();
  Answer answer;
  DatabaseSource source;
  switch (flight.kind) {
    case Kind::kRecord:
    case Kind::kRegistry: {
      Record fresh;
      answer.outcome = flight.kind == Kind::kRecord
                           ? database_.Find(flight.key, &fresh, &source)
                           : database_.FindWithRegistry(flight.key, &fresh, &source);
      if (answer.outcome == DatabaseOutcome::kFound) {
        StampDataAsOf(fresh, asked_at);
        answer.object = std::make_shared<const Record>(std::move(fresh));
      }
      break;
    }
    case Kind::kNameserver: {
      Nameserver fresh;
      answer.outcome = database_.FindNameserver(flight.key, &fresh, &source);
      if (answer.outcome == DatabaseOutcome::kFound)
        answer.object = std::make_shared<const Nameserver>(std::move(fresh));
      break;
    }
    case Kind::kRegistrar: {
      Registrar fresh;
      answer.outcome = database_.FindRegistrar(flight.key, &fresh, &source);
      if (answer.outcome == DatabaseOutcome::kFound)
        answer.object = std::make_shared<const Registrar>(std::move(fresh));
      break;
    }
  }
  answer.host = std::move(source.host);
  return answer;
}

RecordCache::Answer RecordCache::Fly(const std::shared_ptr<Flight>& flight) {
  misses_.fetch_add(1, std::memory_order_relaxed);
  // The waiters are woken on every way out, after the lock is released.
  struct WakeWaiters {
    Flight& flight;
    ~WakeWaiters() { flight.landed_signal.NotifyAll(); }
  } wake{*flight};
  // The lifetime counts from the question: a kept answer is never older
  // than that, however long the database took.
  const TimePoint asked = Now();
  Answer answer;
  try {
    answer = AskDatabase(*flight);
  } catch (...) {
    // The waiters get a failure, as for a statement the server rejected.
    MutexLock lock(mutex_);
    Land(*flight, Answer{DatabaseOutcome::kQueryFailed, nullptr, std::string()});
    throw;
  }
  MutexLock lock(mutex_);
  // Landed first: whatever happens to the keeping, nobody waits on.
  Land(*flight, answer);
  if (!Failed(answer.outcome)) Keep(flight->kind, flight->key, answer, asked + lifetime_);
  return answer;
}

void RecordCache::Land(Flight& flight, Answer answer) {
  flight.answer = std::move(answer);
  flight.landed = true;
  flights_.erase(Question{flight.kind, flight.key});
}

void RecordCache::Keep(Kind kind, std::string_view key, const Answer& answer, TimePoint expires) {
  const size_t cost = CostOf(kind, key, answer.object);
  if (cost > max_bytes_) return;
  if (const auto kept = entries_.find(Question{kind, key}); kept != entries_.end())
    Drop(kept->second);
  while (bytes_ + cost > max_bytes_) Drop(std::prev(order_.end()));
  order_.push_front(Entry{kind, std::string(key), answer.object, answer.host, expires, cost});
  try {
    entries_.emplace(Question{kind, order_.front().key}, order_.begin());
  } catch (...) {
    order_.pop_front();  // no entry the map does not know
    throw;
  }
  bytes_ += cost;
}

void RecordCache::Drop(Order::iterator entry) {
  bytes_ -= entry->cost;
  // The map's key views the entry's: erased first.
  entries_.erase(Question{entry->kind, entry->key});
  order_.erase(entry);
}

RecordCache::Stats RecordCache::GetStats() const {
  Stats stats;
  stats.hits = hits_.load(std::memory_order_relaxed);
  stats.misses = misses_.load(std::memory_order_relaxed);
  MutexLock lock(mutex_);
  stats.bytes = bytes_;
  stats.entries = entries_.size();
  return stats;
}

}  // namespace vireod
