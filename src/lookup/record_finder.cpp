/*
 * Looks up records, name servers and registrars, trying the database before the configuration
 * file. A record lookup tries both for one form of the key and goes on to a second form if neither
 * has a record; a name server lookup asks the database for both forms before it turns to the file;
 * registrars come from the database alone. Blocking lookups ask asked_, which is the cache or the
 * database itself. Their Try counterparts use only kept answers and files already read, and return
 * false when that is not enough. FindForms and TryFindForms do the record work for the public
 * methods, which differ in the Forms they pass.
 */
#include "lookup/record_finder.h"

#include <errno.h>
#include <sys/stat.h>

#include "common/errno_text.h"
#include "lookup/idn.h"
#include "lookup/record_layout.h"
#include "lookup/record_search.h"
#include "lookup/whois_database.h"

namespace vireod {
namespace {

std::unique_ptr<RecordCache> MakeCache(const Settings& settings, RecordDatabase& database,
                                       RecordCache::Clock clock) {
  // Without a cache the finder asks the database directly, and a Try lookup that needs the
  // database returns false.
  if (!settings.use_mysql || settings.record_cache_seconds <= 0) return nullptr;
  // The shift multiplies the size setting by 1,048,576: a setting of 16 becomes 16,777,216.
  return std::make_unique<RecordCache>(
      database, std::chrono::seconds(settings.record_cache_seconds),
      static_cast<size_t>(settings.record_cache_size) << 20, std::move(clock));
}

// Whether a row the database gave for `key` is the record of the domain
// name whose LDH form is `ldh_name`; for WHOIS (no `ldh_name`) every row is.
bool RowOfName(const Record& row, std::string_view key, std::string_view ldh_name) {
  if (ldh_name.empty()) return true;
  // A row without values has no name to compare, so it cannot count for a domain lookup.
  if (row.values.empty()) return false;
  const std::string& stored = row.values[0];
  // Stored as the form asked for (the usual case): no mapping to pay for.
  if (stored == key) return true;
  // Text that differs from the key may still be the same name, so the LDH forms decide. A stored
  // text that has no domain forms counts as another name.
  const std::optional<DomainForms> forms = DomainFormsOf(stored);
  return forms && forms->ldh == ldh_name;
}

}  // namespace

RecordFinder::RecordFinder(const Settings& settings, Logger& logger)
    : RecordFinder(settings, logger,
                   std::make_unique<WhoisDatabase>(
                       DatabaseLogin{settings.mysql_hosts, settings.mysql_user,
                                     settings.mysql_password, settings.mysql_database},
                       static_cast<size_t>(settings.mysql_connections), WhoisDatabase::kTimeLimit,
                       std::chrono::seconds(settings.mysql_max_lag),
                       [&settings, &logger](EventType type, const std::string& entry) {
                         // The level is read through the reference at each event, not fixed when
                         // the finder is made.
                         if (settings.log_level >= 2) logger.Log(type, entry);
                       },
                       [&settings, &logger](EventType type, const std::string& entry) {
                         if (settings.log_level >= 2) logger.Log(type, entry);
                       })) {}

// `database` must not be null, even with UseMySQL off, because asked_ is bound to it when there is
// no cache. The initialisers run in the order of the members in the class: cache_ gets a copy of
// `clock` before clock_ moves it away, and asked_ needs both database_ and cache_ ready. search_
// is made last, when the members it reaches through the finder exist.
RecordFinder::RecordFinder(const Settings& settings, Logger& logger,
                           std::unique_ptr<RecordDatabase> database, RecordCache::Clock clock)
    : settings_(settings),
      logger_(logger),
      database_(std::move(database)),
      cache_(MakeCache(settings, *database_, clock)),
      asked_(cache_ ? *cache_ : *database_),
      file_store_(settings.config_path, settings.max_config_size),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      search_(std::make_unique<RecordSearch>(*this)) {}

// Defined here because the header only declares RecordSearch, and destroying search_ needs the
// complete type.
RecordFinder::~RecordFinder() = default;

void RecordFinder::Shutdown() { asked_.Shutdown(); }

uint64_t RecordFinder::DatabaseReconnects() const { return asked_.Reconnects(); }

RecordCache::Stats RecordFinder::CacheStats() const {
  return cache_ ? cache_->GetStats() : RecordCache::Stats{};
}

// A database object exists even when it is not in use, so the setting decides and not a null test.
std::vector<DatabaseHostStats> RecordFinder::DatabaseHosts() const {
  if (!settings_.use_mysql) return {};
  return asked_.HostStats();
}

void RecordFinder::WarnCannotConnect(const std::string& host) {
  // Counted before the level and the limiter are looked at, so the metric includes warnings that
  // are not written.
  connect_warnings_.fetch_add(1, std::memory_order_relaxed);
  uint64_t held = 0;
  // In an outage every lookup fails alike: once a minute per server says
  // it, and the database events say why.
  if (settings_.log_level < 2 || !connect_warning_limiter_.Pass(host, &held, clock_())) return;
  const std::string warning =
      "Can't connect to database " + host + " as user " + settings_.mysql_user;
  // The warning's text stays whole, the count an entry of its own after it.
  if (held == 0) {
    logger_.Warning(warning);
  } else {
    logger_.Log(EventType::kWarning, {warning, HeldBackText(held)});
  }
}

// Called for the reading it causes. The answer is dropped, so an unreadable file is neither logged
// nor counted here; the lookups that meet it do that.
void RecordFinder::LoadFile() { file_store_.Find(""); }

std::optional<std::string> RecordFinder::NotReady() {
  if (settings_.use_mysql) {
    // Empty until some server has answered, which gets its own text because there is no age to
    // report.
    const std::optional<std::chrono::steady_clock::time_point> answered = asked_.LastAnswer();
    if (!answered) return "no database server has answered";
    const auto age = std::chrono::steady_clock::now() - *answered;
    // Exactly 5 s still passes. An age of 5.4 s does not, and it is reported as "5 s" because the
    // cast drops the fraction.
    if (age > kAnswerAge)
      return "no database server answered for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " s";
  }
  // The empty key names no section: only whether the file can be read.
  std::optional<std::string> problem = file_store_.Find("").unreadable;
  // A path that no longer leads to a file is a problem even when the store reported none. Other
  // errors of stat are passed over.
  struct stat st {};
  if (!problem && stat(settings_.config_path.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR))
    problem = ErrnoText(errno);
  if (problem)
    return "configuration file " + settings_.config_path + " cannot be read: " + *problem;
  return std::nullopt;
}

bool RecordFinder::ConnectDatabase(std::string* error) {
  std::string failed_host;
  // With the database not in use nothing is tried, and *error stays as the caller left it.
  if (!settings_.use_mysql || asked_.Connect(error, &failed_host)) return true;
  WarnCannotConnect(failed_host);
  return false;
}

std::optional<std::string> RecordFinder::OtherForm(std::string_view key) const {
  if (!settings_.idn_lookup) return std::nullopt;
  std::optional<std::string> other;
  // The A-label test comes first, so a key that mixes A-labels with non-ASCII text is turned into
  // its Unicode form.
  if (HasALabel(key)) {
    other = ToULabel(key);
  } else if (!IsAscii(key)) {
    other = ToALabel(key);
  }
  // A conversion that gives the key back would only repeat the same lookup.
  if (other && *other == key) return std::nullopt;
  return other;
}

// The result may point into *other, so the caller must keep that alive and unchanged while it uses
// the view. An empty view means there is no second form. The conversion happens here, after the
// first form has failed, so a key found at once does not pay for it.
std::string_view RecordFinder::SecondForm(const Forms& forms,
                                          std::optional<std::string>* other) const {
  if (!forms.other_form) return forms.second;
  *other = OtherForm(forms.first);
  return *other ? std::string_view(**other) : std::string_view();
}

// The two failures have separate counters, and a failed connection also goes through the limiter
// per server, which a failed SELECT does not.
void RecordFinder::WarnFailed(DatabaseOutcome outcome, const std::string& failed_host) {
  if (outcome == DatabaseOutcome::kConnectFailed) {
    WarnCannotConnect(failed_host);
    return;
  }
  select_warnings_.fetch_add(1, std::memory_order_relaxed);
  // The system's own text, typo and all: log readers match on it.
  if (settings_.log_level >= 2) logger_.Warning("Can't execute SELECT query form `whois` table");
}

// Asks for one form. `ask_database` is false when an earlier form of the same lookup met a
// database failure; then the file alone is asked.
LookupResult RecordFinder::FindOne(std::string_view key, bool ask_database, const Forms& forms) {
  LookupResult lookup;
  if (settings_.use_mysql && ask_database) {
    Record record;
    DatabaseSource source;
    // Taken before the query, so the time spent waiting for the answer does not make the stamp
    // later.
    const auto asked_at = std::chrono::system_clock::now();
    const DatabaseOutcome outcome = forms.registry ? asked_.FindWithRegistry(key, &record, &source)
                                                   : asked_.Find(key, &record, &source);
    // The host is named for an answer, even an empty one. Moving it out is possible here because
    // the switch reads source.host again for the failures alone.
    if (outcome == DatabaseOutcome::kFound || outcome == DatabaseOutcome::kNoRecord)
      lookup.database = std::move(source.host);
    switch (outcome) {
      case DatabaseOutcome::kFound:
        if (!RowOfName(record, key, forms.ldh_name)) break;  // another name's: no row of this one
        StampDataAsOf(record, asked_at);
        lookup.record = std::make_shared<const Record>(std::move(record));
        lookup.cached = source.cached;
        return lookup;
      case DatabaseOutcome::kConnectFailed:
      case DatabaseOutcome::kQueryFailed:
        WarnFailed(outcome, source.host);
        // Tells FindForms not to ask the database for the second form.
        lookup.database_failed = true;
        break;
      case DatabaseOutcome::kNoRecord:
        break;
    }
  }
  // Reached with no row, with a row of another name and after a failure, so the file can still
  // answer while the database is down.
  FindInFile(file_store_.Find(key), &lookup);
  return lookup;
}

// Leaves a record from the file, or one whose name servers the database does not know, as it is.
void RecordFinder::AddNameServerLines(LookupResult* lookup) const {
  if (!lookup->record || lookup->record->source != Record::Source::kDatabase) return;
  const std::shared_ptr<const RegistryDomain>& registry = lookup->record->registry;
  if (!registry || !registry->name_servers_known) return;
  auto lines = std::make_shared<Record>(*lookup->record);
  // The name servers start at index 4 + 3 * 14 = 46, which is field 47. The resize adds empty
  // values for the places that stay unused: with three servers, indices 46 to 48 are filled and
  // the rest are empty.
  lines->values.resize(kConfigFileFieldCount);
  for (size_t i = 0; i < kNameServerCount && i < registry->name_servers.size(); ++i)
    lines->values[kFirstNameServerField + i] = registry->name_servers[i].stored;
  // `registry` refers into the old record, so the copy may take its place only after the loop is
  // done with it.
  lookup->record = std::move(lines);
}

// Replaces the record in *lookup with the file's answer, which may be none. The failure is marked
// here but counted by the callers, once for a lookup that meets it with both forms.
void RecordFinder::FindInFile(FileLookup&& file, LookupResult* lookup) {
  lookup->record = std::move(file.record);
  if (!file.unreadable) return;
  lookup->file_failed = true;
  WarnFileUnreadable(*file.unreadable);
}

// The level is tested before the gate, so a warning that would not be written does not use up the
// minute's turn.
void RecordFinder::WarnFileUnreadable(const std::string& reason) {
  // Every lookup meets the same file: once a minute says it.
  if (settings_.log_level >= 2 && file_warning_gate_.Pass())
    logger_.Warning("Can't read configuration file " + settings_.config_path + ": " + reason);
}

LookupResult RecordFinder::Find(std::string_view key) {
  const bool name_servers = settings_.whois_name_servers_from_database;
  // ldh_name stays empty, so any row the database gives for the key counts. The registry data is
  // asked for only when the name servers are to be added from it.
  LookupResult lookup = FindForms({.first = key, .other_form = true, .registry = name_servers});
  if (name_servers) AddNameServerLines(&lookup);
  return lookup;
}

bool RecordFinder::TryFind(std::string_view key, LookupResult* lookup) {
  const bool name_servers = settings_.whois_name_servers_from_database;
  // After false, *lookup may hold part of an answer and must not be used.
  if (!TryFindForms({.first = key, .other_form = true, .registry = name_servers}, lookup))
    return false;
  if (name_servers) AddNameServerLines(lookup);
  return true;
}

LookupResult RecordFinder::FindDomain(const DomainForms& name) {
  // An empty Unicode form means the LDH form is the whole name. other_form stays false in both
  // calls, which is what keeps IdnLookup out of it.
  if (name.unicode.empty())
    return FindForms({.first = name.ldh, .ldh_name = name.ldh, .registry = true});
  return FindForms(
      {.first = name.unicode, .second = name.ldh, .ldh_name = name.ldh, .registry = true});
}

bool RecordFinder::TryFindDomain(const DomainForms& name, LookupResult* lookup) {
  if (name.unicode.empty())
    return TryFindForms({.first = name.ldh, .ldh_name = name.ldh, .registry = true}, lookup);
  return TryFindForms(
      {.first = name.unicode, .second = name.ldh, .ldh_name = name.ldh, .registry = true}, lookup);
}

LookupResult RecordFinder::FindForms(const Forms& forms) {
  LookupResult lookup = FindOne(forms.first, true, forms);
  if (lookup.record) return lookup;
  std::optional<std::string> other;
  if (const std::string_view second = SecondForm(forms, &other); !second.empty()) {
    // A database that just failed is not asked again: one warning a lookup.
    LookupResult next = FindOne(second, !lookup.database_failed, forms);
    // The second answer gives the record, while the failures of both forms are kept. If the first
    // form got "no record" from a host and the second failed to connect, the lookup still names
    // that host and also has database_failed set.
    lookup.record = std::move(next.record);
    lookup.cached = next.cached;
    if (!next.database.empty()) lookup.database = std::move(next.database);
    lookup.database_failed |= next.database_failed;
    lookup.file_failed |= next.file_failed;
  }
  // Counted here and not per form, so a lookup that met the unreadable file twice adds one.
  if (lookup.file_failed) file_failures_.fetch_add(1, std::memory_order_relaxed);
  return lookup;
}

bool RecordFinder::TryFindForms(const Forms& forms, LookupResult* lookup) {
  // With the database, only a kept answer can be given without waiting.
  if (settings_.use_mysql && !cache_) return false;
  *lookup = LookupResult{};
  // One form: the database's kept answer first, then the file, as Find
  // asks them. False when either would have to wait.
  uint64_t kept_answers = 0;
  const auto try_form = [&](std::string_view form) {
    if (settings_.use_mysql) {
      Record record;
      std::string host;
      const std::optional<DatabaseOutcome> kept =
          cache_->TryKept(form, &record, &host, forms.registry);
      // Nothing kept for this form means the database would have to be asked.
      if (!kept) return false;
      ++kept_answers;
      lookup->database = std::move(host);
      // A kept "no record", or a kept row of another name, goes on to the file as in FindOne.
      if (*kept == DatabaseOutcome::kFound && RowOfName(record, form, forms.ldh_name)) {
        lookup->record = std::make_shared<const Record>(std::move(record));
        lookup->cached = true;
        return true;
      }
    }
    FileLookup file;
    if (!file_store_.TryFind(form, &file)) return false;
    FindInFile(std::move(file), lookup);
    return true;
  };
  // The first form must be settled before the second is tried. Otherwise this could answer with
  // the second form's record where Find would give the first's.
  if (!try_form(forms.first)) return false;
  // The second form even when the file could not be read: the database may
  // have kept a row of it, as Find would find.
  if (!lookup->record) {
    std::optional<std::string> other;
    if (const std::string_view second = SecondForm(forms, &other); !second.empty()) {
      if (!try_form(second)) return false;
    }
  }
  // Hits are counted once the whole lookup is answered, so an attempt that returned false adds
  // none. kept_answers above zero also means that cache_ is not null.
  if (kept_answers > 0) cache_->CountHits(kept_answers);
  if (lookup->file_failed) file_failures_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

NameserverLookup RecordFinder::FindNameserver(const DomainForms& name) {
  NameserverLookup lookup;
  if (settings_.use_mysql) {
    for (const std::string& form : {name.unicode, name.ldh}) {
      if (form.empty()) continue;
      Nameserver nameserver;
      DatabaseSource source;
      const DatabaseOutcome outcome = asked_.FindNameserver(form, &nameserver, &source);
      if (outcome == DatabaseOutcome::kFound || outcome == DatabaseOutcome::kNoRecord)
        lookup.database = source.host;
      // The cheap text comparison comes first, then the LDH form. A row that fails both is passed
      // over and the next form is tried.
      if (outcome == DatabaseOutcome::kFound &&
          (nameserver.stored == form || nameserver.name.ldh == name.ldh)) {
        lookup.nameserver = std::make_shared<const Nameserver>(std::move(nameserver));
        lookup.cached = source.cached;
        return lookup;
      }
      if (outcome == DatabaseOutcome::kConnectFailed || outcome == DatabaseOutcome::kQueryFailed) {
        // A database that just failed is not asked again: one warning a lookup.
        WarnFailed(outcome, source.host);
        lookup.database_failed = true;
        break;
      }
    }
  }
  // One copy serves for both the reading and the index, so the answer comes from a single state of
  // the file. Of may have to build the index, which is why this path can block.
  const FileCopy copy = file_store_.Copy();
  FindNameserverInFile(copy, copy.ini ? file_index_.Of(copy.ini) : nullptr, name, &lookup);
  return lookup;
}

// Shared by the blocking and the Try lookup, which differ in how they get `index`. It is held by
// value, so `host` stays valid while its fields are copied.
void RecordFinder::FindNameserverInFile(const FileCopy& copy,
                                        std::shared_ptr<const FileIndex> index,
                                        const DomainForms& name, NameserverLookup* lookup) {
  if (copy.unreadable) {
    WarnFileUnreadable(*copy.unreadable);
    lookup->file_failed = true;
    file_failures_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // No index means that the copy has no records to search, which is no failure.
  if (!index) return;
  const FileIndex::Host* host = index->FindHost(name.ldh);
  if (host == nullptr) return;
  auto nameserver = std::make_shared<Nameserver>();
  nameserver->stored = host->stored;
  nameserver->name = host->forms;
  lookup->nameserver = std::move(nameserver);
  lookup->source = Record::Source::kConfigFile;
}

bool RecordFinder::TryFindNameserver(const DomainForms& name, NameserverLookup* lookup) {
  if (settings_.use_mysql && !cache_) return false;
  *lookup = NameserverLookup{};
  uint64_t kept_answers = 0;
  if (settings_.use_mysql) {
    for (const std::string& form : {name.unicode, name.ldh}) {
      if (form.empty()) continue;
      Nameserver nameserver;
      std::string host;
      const std::optional<DatabaseOutcome> kept =
          cache_->TryKeptNameserver(form, &nameserver, &host);
      // A form that is not kept ends the attempt, even if an earlier form had a kept "no record".
      if (!kept) return false;
      ++kept_answers;
      lookup->database = std::move(host);
      if (*kept == DatabaseOutcome::kFound &&
          (nameserver.stored == form || nameserver.name.ldh == name.ldh)) {
        lookup->nameserver = std::make_shared<const Nameserver>(std::move(nameserver));
        lookup->cached = true;
        // This return leaves before the count further down, so the hits are added here.
        cache_->CountHits(kept_answers);
        return true;
      }
    }
  }
  FileCopy copy;
  if (!file_store_.TryCopy(&copy)) return false;
  std::shared_ptr<const FileIndex> index;
  if (copy.ini) {
    index = file_index_.Kept(copy.ini);
    if (!index) return false;  // built on a lookup thread
  }
  // Comes after the last return of false, so an attempt that is given up counts no hits.
  if (kept_answers > 0) cache_->CountHits(kept_answers);
  FindNameserverInFile(copy, std::move(index), name, lookup);
  return true;
}

// An empty handle gives an empty result without a query. With no file to fall back on, a database
// failure leaves the registrar unset and is told by database_failed alone.
EntityLookup RecordFinder::FindEntity(std::string_view handle) {
  EntityLookup lookup;
  if (!settings_.use_mysql || handle.empty()) return lookup;
  Registrar registrar;
  DatabaseSource source;
  const DatabaseOutcome outcome = asked_.FindRegistrar(handle, &registrar, &source);
  switch (outcome) {
    case DatabaseOutcome::kFound:
      lookup.registrar = std::make_shared<const Registrar>(std::move(registrar));
      lookup.database = std::move(source.host);
      lookup.cached = source.cached;
      break;
    case DatabaseOutcome::kConnectFailed:
    case DatabaseOutcome::kQueryFailed:
      WarnFailed(outcome, source.host);
      lookup.database_failed = true;
      break;
    case DatabaseOutcome::kNoRecord:
      lookup.database = std::move(source.host);
      break;
  }
  return lookup;
}

bool RecordFinder::TryFindEntity(std::string_view handle, EntityLookup* lookup) {
  *lookup = EntityLookup{};
  // True, because "none" is already the full answer here and needs no waiting. The test comes
  // before the one for the cache, so this holds without a cache too.
  if (!settings_.use_mysql || handle.empty()) return true;
  if (!cache_) return false;
  Registrar registrar;
  const std::optional<DatabaseOutcome> kept =
      cache_->TryKeptRegistrar(handle, &registrar, &lookup->database);
  if (!kept) return false;
  // A kept "no record" counts as a hit as well.
  cache_->CountHits(1);
  if (*kept == DatabaseOutcome::kFound) {
    lookup->registrar = std::make_shared<const Registrar>(std::move(registrar));
    lookup->cached = true;
  }
  return true;
}

SearchResult RecordFinder::Search(const SearchRequest& request, size_t most) {
  return search_->Page(request, most);
}

}  // namespace vireod
