// RecordFinder: the record of a lookup key, from the table whois first (when
// the database is in use) and then from the configuration file; with
// IdnLookup, a key without a record is tried in its other IDN form too. For
// RDAP, the record of a domain name by the forms its response reports, with
// its registry data (the database's rdap_* tables, the file's Handle and
// Status keys); a name server by its name, a registrar by its handle, and
// the searches (RecordSearch). Logs the database warnings, at most one per
// lookup: a failed SELECT each time, the connection warning at most once a
// minute per server (the ones held back are counted, and the next one says
// how many); a configuration file that cannot be read, at most once a
// minute. What the database's prober sees of the servers (lost, back,
// failover, ...) goes to the log at level 2. With RecordCacheSeconds, the
// database's answers go through a
// RecordCache.
//
// Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/interval_gate.h"
#include "common/repeat_limiter.h"
#include "config/settings.h"
#include "logging/event_log.h"
#include "lookup/database_host_stats.h"
#include "lookup/file_index.h"
#include "lookup/file_store.h"
#include "lookup/idn.h"
#include "lookup/lookup_result.h"
#include "lookup/record.h"
#include "lookup/record_cache.h"
#include "lookup/record_database.h"
#include "lookup/search.h"

namespace vireod {

class RecordSearch;

class RecordFinder {
 public:
  // The table whois as the settings name it. `settings` and `logger` must
  // outlive the finder.
  RecordFinder(const Settings& settings, Logger& logger);
  // `database` in its place (a test's fake), asked when UseMySQL is on;
  // `clock` for its cache and the warnings' minutes (tests move time by
  // hand).
  RecordFinder(const Settings& settings, Logger& logger, std::unique_ptr<RecordDatabase> database,
               RecordCache::Clock clock = {});
  ~RecordFinder();

  // Opens the database connections when the database is in use; true when
  // that succeeded or there is none to open. Logs the connection warning;
  // *error gets the client library's reason.
  bool ConnectDatabase(std::string* error = nullptr);
  // No lookup tries to reach the database from now on.
  void Shutdown();
  // Reads the configuration file's records now, so that the first lookup
  // need not.
  void LoadFile();

  // A database server counts as answering for this long after its last
  // answer.
  static constexpr std::chrono::seconds kAnswerAge{5};
  // Why lookups cannot answer as they should, in one line: no database
  // server answered within kAnswerAge (with UseMySQL), or the
  // configuration file cannot be read (or is gone); nullopt when they can.
  // Looks at the file, as a lookup would.
  std::optional<std::string> NotReady();

  // Counts, for the metrics: the database warnings (logged or not), the
  // connections a lookup opened again, lookups that found the configuration
  // file unreadable, and its reads and parses.
  uint64_t ConnectWarnings() const { return connect_warnings_.load(std::memory_order_relaxed); }
  uint64_t FileFailures() const { return file_failures_.load(std::memory_order_relaxed); }
  uint64_t SelectWarnings() const { return select_warnings_.load(std::memory_order_relaxed); }
  uint64_t DatabaseReconnects() const;
  // Each database server's state and counts; none when the database is not
  // in use.
  std::vector<DatabaseHostStats> DatabaseHosts() const;
  ConfigFileStore::Stats FileStats() const { return file_store_.GetStats(); }
  // All zero when there is no cache.
  RecordCache::Stats CacheStats() const;

  // WHOIS: the record of the lookup key `key`. May block: on the database,
  // on reading a changed configuration file. With
  // WhoisNameServersFromDatabase, a database record whose name servers the
  // database can say (table rdap_domain_host) comes with them as its
  // fields 47 to 56, the first ten by position, as a file record has them.
  LookupResult Find(std::string_view key);
  // Find without anything that may block: false when that is not possible
  // (the database would have to be asked: no record cache, or no fresh
  // answer in it; or the file must be read first).
  bool TryFind(std::string_view key, LookupResult* lookup);

  // RDAP: the record of the domain name `name` (DomainFormsOf's forms), by
  // exactly those forms, whatever IdnLookup says: the Unicode form when it
  // has one, then the LDH form, each in the database and then the file. So
  // a record stored under either IDN form is found by either, and where
  // both have one the Unicode form's wins. A database row counts only when
  // its stored name has the LDH form `name.ldh`: the table's collation and
  // the lower-casing of the key may let through a row of another name
  // ("İbm.example" for "ibm.example"). A file section differs from the form
  // it is found by in ASCII case at most, which names the same domain.
  // Blocks as Find does.
  LookupResult FindDomain(const DomainForms& name);
  // FindDomain without anything that may block, as TryFind.
  bool TryFindDomain(const DomainForms& name, LookupResult* lookup);

  // RDAP: the name server `name`, by its forms as FindDomain asks them (the
  // Unicode form first, then the LDH form; a row counts when its stored
  // name has the LDH form name.ldh): from the database's tables, else as a
  // name server that a configuration-file record names (its name alone).
  // Blocks as Find does, and on building the file's index once per copy.
  NameserverLookup FindNameserver(const DomainForms& name);
  // FindNameserver without anything that may block, as TryFind.
  bool TryFindNameserver(const DomainForms& name, NameserverLookup* lookup);
  // RDAP: the registrar whose handle is `handle`, byte for byte (table
  // rdap_registrar); none without the database.
  EntityLookup FindEntity(std::string_view handle);
  bool TryFindEntity(std::string_view handle, EntityLookup* lookup);
  // RDAP: one page of a search (see search.h and record_search.h), with at
  // most min(request.limit, `most`) results. Blocks as FindNameserver.
  SearchResult Search(const SearchRequest& request, size_t most);

 private:
  // What one lookup asks for: `first`, then, when that has no record, the
  // second form (RDAP's LDH form, or WHOIS's other IDN form, made only then).
  struct Forms {
    std::string_view first = {};
    std::string_view second = {};  // empty: none, or the other IDN form
    bool other_form = false;       // the second is the other IDN form of `first`
    // RDAP: the LDH form a database row's name must have; empty (WHOIS):
    // any row the database gives for the key.
    std::string_view ldh_name = {};
    // The database's record with its registry data (FindWithRegistry).
    bool registry = false;
  };
  LookupResult FindForms(const Forms& forms);
  bool TryFindForms(const Forms& forms, LookupResult* lookup);
  // The second form of `forms`, if any; *other holds it when it is made.
  std::string_view SecondForm(const Forms& forms, std::optional<std::string>* other) const;
  // The key in its other IDN form, when IdnLookup is on and it has one.
  std::optional<std::string> OtherForm(std::string_view key) const;
  LookupResult FindOne(std::string_view key, bool ask_database, const Forms& forms);
  // WHOIS with WhoisNameServersFromDatabase: a database record with its
  // name servers as fields 47-56.
  void AddNameServerLines(LookupResult* lookup) const;
  // The database's failure to answer: counted and logged (once a lookup).
  void WarnFailed(DatabaseOutcome outcome, const std::string& failed_host);
  // The file's name server of `name`, into *lookup.
  void FindNameserverInFile(const FileCopy& copy, std::shared_ptr<const FileIndex> index,
                            const DomainForms& name, NameserverLookup* lookup);
  // `host` as the configuration wrote it.
  void WarnCannotConnect(const std::string& host);
  // A file lookup's answer into *lookup; logs a file that cannot be read.
  void FindInFile(FileLookup&& file, LookupResult* lookup);
  // Logs that the file cannot be read, at most once a minute.
  void WarnFileUnreadable(const std::string& reason);

  const Settings& settings_;
  Logger& logger_;
  // Behind the interface, so that the client library's header stays out
  // of every file that looks records up, and a test can stand in for it.
  const std::unique_ptr<RecordDatabase> database_;
  // In front of database_ when answers are kept; null otherwise.
  const std::unique_ptr<RecordCache> cache_;
  // What lookups ask: the cache, or the database itself.
  RecordDatabase& asked_;
  ConfigFileStore file_store_;
  FileIndexCache file_index_;
  const RecordCache::Clock clock_;
  std::atomic<uint64_t> connect_warnings_{0}, select_warnings_{0}, file_failures_{0};
  IntervalGate file_warning_gate_{std::chrono::minutes(1)};
  RepeatLimiter connect_warning_limiter_{std::chrono::minutes(1)};
  const std::unique_ptr<RecordSearch> search_;

  friend class RecordSearch;
};

}  // namespace vireod
