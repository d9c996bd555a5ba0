// RecordFinder on a fake database: what a lookup answers, logs and counts
// for each state of the database, the file, the other IDN form and the
// record cache.
#include "lookup/record_finder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lookup/fake_database.h"
#include "support/test_support.h"

namespace vireod {
namespace {

using namespace std::chrono_literals;
using testing::FakeDatabase;
using testing::LogMessages;
using testing::ManualClock;
using testing::TempDir;
using testing::WriteFile;

// The key asked, and its other IDN form.
constexpr const char* kKey = "xn--mnchen-3ya.test";
constexpr const char* kOther =
    "m\xC3\xBC"
    "nchen.test";

enum class Db { kFound, kNoRow, kConnectFailed, kQueryFailed };  // at the first lookup
enum class File { kNone, kPresent, kUnreadable };                // a section for the key
enum class Idn { kOff, kOtherInDatabase, kOtherInFile };         // IdnLookup; where the other is
// Cache off or on; on: one lookup (kMiss), or a second one 5 s (kHit) or
// 10 s (kExpired, the lifetime) after the first, once the database has
// changed: the key's row is new ("db v2") and a failed server is back.
enum class Cache { kOff, kMiss, kHit, kExpired };

struct Case {
  Db db;
  File file;
  Idn idn;
  Cache cache;
  // The last lookup: the registrant name of its record ("db ..." from the
  // database, "file ..." from the file), or null; Unavailable().
  const char* found;
  bool unavailable;
  // Every warning the case logged, in order: C connect, S select, F file.
  const char* warnings;
  uint64_t connect_warnings, select_warnings, hits, misses;
  int calls;  // of the database
};

constexpr Db kFound = Db::kFound, kNoRow = Db::kNoRow, kConnectFailed = Db::kConnectFailed,
             kQueryFailed = Db::kQueryFailed;
constexpr File kNone = File::kNone, kPresent = File::kPresent, kUnreadable = File::kUnreadable;
constexpr Idn kIdnOff = Idn::kOff, kOtherInDb = Idn::kOtherInDatabase,
              kOtherInFile = Idn::kOtherInFile;
constexpr Cache kOff = Cache::kOff, kMiss = Cache::kMiss, kHit = Cache::kHit,
                kExpired = Cache::kExpired;

// clang-format off
const Case kCases[] = {
    // db             file         idn           cache     found         unavail warn  cw sw hit miss calls
    {kFound,          kNone,       kIdnOff,      kOff,     "db v1",      false,  "",   0, 0, 0, 0, 1},
    {kFound,          kPresent,    kIdnOff,      kOff,     "db v1",      false,  "",   0, 0, 0, 0, 1},
    {kFound,          kUnreadable, kIdnOff,      kOff,     "db v1",      false,  "",   0, 0, 0, 0, 1},
    {kNoRow,          kNone,       kIdnOff,      kOff,     nullptr,      false,  "",   0, 0, 0, 0, 1},
    {kNoRow,          kPresent,    kIdnOff,      kOff,     "file",       false,  "",   0, 0, 0, 0, 1},
    {kNoRow,          kUnreadable, kIdnOff,      kOff,     nullptr,      true,   "F",  0, 0, 0, 0, 1},
    {kConnectFailed,  kNone,       kIdnOff,      kOff,     nullptr,      true,   "C",  1, 0, 0, 0, 1},
    {kConnectFailed,  kPresent,    kIdnOff,      kOff,     "file",       false,  "C",  1, 0, 0, 0, 1},
    {kConnectFailed,  kUnreadable, kIdnOff,      kOff,     nullptr,      true,   "CF", 1, 0, 0, 0, 1},
    {kQueryFailed,    kNone,       kIdnOff,      kOff,     nullptr,      true,   "S",  0, 1, 0, 0, 1},
    {kQueryFailed,    kPresent,    kIdnOff,      kOff,     "file",       false,  "S",  0, 1, 0, 0, 1},
    // The other IDN form: asked only when the key has no record, and not
    // of a database that just failed.
    {kFound,          kNone,       kOtherInDb,   kOff,     "db v1",      false,  "",   0, 0, 0, 0, 1},
    {kNoRow,          kNone,       kOtherInDb,   kOff,     "db other",   false,  "",   0, 0, 0, 0, 2},
    {kNoRow,          kNone,       kOtherInFile, kOff,     "file other", false,  "",   0, 0, 0, 0, 2},
    {kNoRow,          kUnreadable, kOtherInDb,   kOff,     "db other",   false,  "F",  0, 0, 0, 0, 2},
    {kConnectFailed,  kNone,       kOtherInDb,   kOff,     nullptr,      true,   "C",  1, 0, 0, 0, 1},
    {kConnectFailed,  kNone,       kOtherInFile, kOff,     "file other", false,  "C",  1, 0, 0, 0, 1},
    {kQueryFailed,    kNone,       kOtherInDb,   kOff,     nullptr,      true,   "S",  0, 1, 0, 0, 1},
    // The cache: answers kept, the staleness it allows, failures asked again.
    {kFound,          kNone,       kIdnOff,      kMiss,    "db v1",      false,  "",   0, 0, 0, 1, 1},
    {kFound,          kNone,       kIdnOff,      kHit,     "db v1",      false,  "",   0, 0, 1, 1, 1},
    {kFound,          kNone,       kIdnOff,      kExpired, "db v2",      false,  "",   0, 0, 0, 2, 2},
    {kNoRow,          kNone,       kIdnOff,      kHit,     nullptr,      false,  "",   0, 0, 1, 1, 1},
    {kNoRow,          kPresent,    kIdnOff,      kHit,     "file",       false,  "",   0, 0, 1, 1, 1},
    {kNoRow,          kNone,       kIdnOff,      kExpired, "db v2",      false,  "",   0, 0, 0, 2, 2},
    {kConnectFailed,  kNone,       kIdnOff,      kMiss,    nullptr,      true,   "C",  1, 0, 0, 1, 1},
    {kConnectFailed,  kNone,       kIdnOff,      kHit,     "db v2",      false,  "C",  1, 0, 0, 2, 2},
    {kQueryFailed,    kPresent,    kIdnOff,      kHit,     "db v2",      false,  "S",  0, 1, 0, 2, 2},
    // Each IDN form is an entry of its own.
    {kFound,          kNone,       kOtherInDb,   kHit,     "db v1",      false,  "",   0, 0, 1, 1, 1},
    {kNoRow,          kNone,       kOtherInDb,   kMiss,    "db other",   false,  "",   0, 0, 0, 2, 2},
    {kNoRow,          kNone,       kOtherInDb,   kHit,     "db other",   false,  "",   0, 0, 2, 2, 2},
    {kNoRow,          kNone,       kOtherInFile, kExpired, "db v2",      false,  "",   0, 0, 0, 3, 3},
};
// clang-format on

std::string Label(const Case& c) {
  return "case db=" + std::to_string(static_cast<int>(c.db)) +
         " file=" + std::to_string(static_cast<int>(c.file)) +
         " idn=" + std::to_string(static_cast<int>(c.idn)) +
         " cache=" + std::to_string(static_cast<int>(c.cache));
}

Settings FinderSettings(const std::string& config_path) {
  Settings settings;
  settings.use_mysql = true;
  settings.mysql_host = "db1.example";
  settings.mysql_user = "whois";
  settings.log_level = 2;
  settings.config_path = config_path;
  return settings;
}

TEST(RecordFinderTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Label(c));
    TempDir dir;
    const std::string config = dir.File("vireod.conf");
    if (c.file == kUnreadable) {
      ASSERT_EQ(mkdir(config.c_str(), 0755), 0);  // there, but no regular file
    } else {
      std::string sections = "[Daemon]\n";
      if (c.file == kPresent) sections += std::string("[") + kKey + "]\nrName = file\n";
      if (c.idn == kOtherInFile) sections += std::string("[") + kOther + "]\nrName = file other\n";
      WriteFile(config, sections);
    }
    Settings settings = FinderSettings(config);
    settings.idn_lookup = c.idn != kIdnOff;
    settings.record_cache_seconds = c.cache == kOff ? 0 : 10;

    auto owned = std::make_unique<FakeDatabase>();
    FakeDatabase& database = *owned;
    if (c.db == kFound) database.SetRow(kKey, "db v1");
    if (c.db == kConnectFailed || c.db == kQueryFailed)
      database.SetFailure(c.db == kConnectFailed ? DatabaseOutcome::kConnectFailed
                                                 : DatabaseOutcome::kQueryFailed);
    if (c.idn == kOtherInDb) database.SetRow(kOther, "db other");

    EventLog log(dir.File("vireod.log"));
    Logger logger(log, "vireod");
    ManualClock clock;
    RecordFinder finder(settings, logger, std::move(owned), clock.Function());
    LookupResult lookup = finder.Find(kKey);
    if (c.cache == kHit || c.cache == kExpired) {
      database.SetFailure(std::nullopt);
      database.SetRow(kKey, "db v2");
      clock.Advance(c.cache == kHit ? 5s : 10s);
      lookup = finder.Find(kKey);
    }

    EXPECT_EQ(lookup.record != nullptr, c.found != nullptr);
    if (lookup.record && c.found != nullptr) {
      const bool from_database = std::string_view(c.found).starts_with("db");
      EXPECT_EQ(lookup.record->source,
                from_database ? Record::Source::kDatabase : Record::Source::kConfigFile);
      EXPECT_EQ(lookup.record->values.at(4), c.found);
    }
    EXPECT_EQ(lookup.Unavailable(), c.unavailable);
    // Who answered, for the access log: the server, for a kept answer too;
    // none when the last lookup met a failed database.
    const bool failed = c.db == kConnectFailed || c.db == kQueryFailed;
    const bool fresh = c.cache == kOff || c.cache == kMiss;
    EXPECT_EQ(lookup.database, failed && fresh ? "" : FakeDatabase::kAnsweringHost);
    EXPECT_EQ(lookup.cached, lookup.record != nullptr &&
                                 lookup.record->source == Record::Source::kDatabase && c.hits > 0);

    std::vector<std::string> warnings;
    for (const char* w = c.warnings; *w != '\0'; ++w) {
      if (*w == 'C') warnings.push_back("Can't connect to database db2.example as user whois");
      if (*w == 'S') warnings.push_back("Can't execute SELECT query form `whois` table");
      if (*w == 'F')
        warnings.push_back("Can't read configuration file " + config + ": Not a regular file");
    }
    EXPECT_EQ(LogMessages(log.FileName()), warnings);
    EXPECT_EQ(finder.ConnectWarnings(), c.connect_warnings);
    EXPECT_EQ(finder.SelectWarnings(), c.select_warnings);
    const RecordCache::Stats stats = finder.CacheStats();
    EXPECT_EQ(stats.hits, c.hits);
    EXPECT_EQ(stats.misses, c.misses);
    EXPECT_EQ(database.Calls(), c.calls);
  }
}

// TryFind gives what Find would give only from kept answers (no file here),
// never asking the database: a front end answers hits without a hand-off.
TEST(RecordFinderTest, TryFindAnswersFromKeptAnswersOnly) {
  TempDir dir;
  EventLog log(dir.File("vireod.log"));
  Logger logger(log, "vireod");
  for (const bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache" : "no cache");
    Settings settings = FinderSettings(dir.File("no-such.conf"));
    settings.idn_lookup = true;
    settings.record_cache_seconds = cache ? 10 : 0;
    auto owned = std::make_unique<FakeDatabase>();
    FakeDatabase& database = *owned;
    database.SetRow(kOther, "db other");
    ManualClock clock;
    RecordFinder finder(settings, logger, std::move(owned), clock.Function());
    LookupResult lookup;
    EXPECT_FALSE(finder.TryFind(kKey, &lookup));  // nothing kept yet
    EXPECT_EQ(database.Calls(), 0);
    // No row for the key, a row for its other form: both answers kept.
    ASSERT_TRUE(finder.Find(kKey).record);
    const int calls = database.Calls();
    ASSERT_EQ(finder.TryFind(kKey, &lookup), cache);
    if (cache) {
      ASSERT_TRUE(lookup.record);
      EXPECT_EQ(lookup.record->values.at(4), "db other");
      EXPECT_TRUE(lookup.cached);
      EXPECT_EQ(lookup.database, FakeDatabase::kAnsweringHost);
      EXPECT_EQ(finder.CacheStats().hits, 2u);
      clock.Advance(10s);  // expired: only Find may ask again
      EXPECT_FALSE(finder.TryFind(kKey, &lookup));
    }
    EXPECT_EQ(database.Calls(), calls);
  }
}

// RDAP looks a domain name up by its two forms, the Unicode form first,
// whatever IdnLookup says; a row the database gives for a form but stored
// under another name is not that name's record. Kept answers (TryFindDomain)
// agree with fresh ones.
TEST(RecordFinderTest, DomainByTheFormsItIsNamedBy) {
  const DomainForms bucher{"xn--bcher-kva.example", "bücher.example"};
  const DomainForms ibm{"ibm.example", ""};
  struct Row {
    const char* key;     // the form the database gives it for
    const char* stored;  // domain_name as stored
    const char* rname;
  };
  const struct {
    const char* label;
    DomainForms name;
    std::vector<Row> rows;
    std::string sections;
    const char* found;  // rName of the record, or null
  } cases[] = {
      {"U row", bucher, {{"bücher.example", "bücher.example", "db U"}}, "", "db U"},
      {"A row", bucher, {{"xn--bcher-kva.example", "xn--bcher-kva.example", "db A"}}, "", "db A"},
      {"U section", bucher, {}, "[bücher.example]\nrName = file U\n", "file U"},
      {"A section", bucher, {}, "[XN--BCHER-KVA.example]\nrName = file A\n", "file A"},
      {"both rows: U wins",
       bucher,
       {{"bücher.example", "bücher.example", "db U"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example", "db A"}},
       "",
       "db U"},
      {"U section beats A row",
       bucher,
       {{"xn--bcher-kva.example", "xn--bcher-kva.example", "db A"}},
       "[bücher.example]\nrName = file U\n",
       "file U"},
      {"capitals of the same name",
       bucher,
       {{"bücher.example", "BÜCHER.Example", "db caps"}},
       "",
       "db caps"},
      // A table that lets "İbm.example" (i + U+0307) through for
      // "ibm.example", or "bucher.example" for "bücher.example": other names.
      {"dotted capital I", ibm, {{"ibm.example", "İbm.example", "db İbm"}}, "", nullptr},
      {"dotted capital I, then the file",
       ibm,
       {{"ibm.example", "İbm.example", "db İbm"}},
       "[ibm.example]\nrName = file ibm\n",
       "file ibm"},
      {"accent dropped, then the A row",
       bucher,
       {{"bücher.example", "bucher.example", "db bucher"},
        {"xn--bcher-kva.example", "XN--BCHER-KVA.EXAMPLE", "db A"}},
       "",
       "db A"},
  };
  for (const auto& c : cases) {
    for (const bool idn_lookup : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (idn_lookup ? ", IdnLookup" : ""));
      TempDir dir;
      WriteFile(dir.File("vireod.conf"), "[Daemon]\n" + c.sections);
      Settings settings = FinderSettings(dir.File("vireod.conf"));
      settings.idn_lookup = idn_lookup;
      settings.record_cache_seconds = 10;
      auto owned = std::make_unique<FakeDatabase>();
      FakeDatabase& database = *owned;
      for (const Row& row : c.rows)
        database.SetRecord(row.key, testing::DatabaseRecord(row.stored, row.rname));
      EventLog log(dir.File("vireod.log"));
      Logger logger(log, "vireod");
      ManualClock clock;
      RecordFinder finder(settings, logger, std::move(owned), clock.Function());
      LookupResult lookups[2];
      lookups[0] = finder.FindDomain(c.name);
      ASSERT_TRUE(finder.TryFindDomain(c.name, &lookups[1]));
      for (const LookupResult& lookup : lookups) {
        EXPECT_FALSE(lookup.Unavailable());
        ASSERT_EQ(lookup.record != nullptr, c.found != nullptr);
        if (lookup.record) {
          EXPECT_EQ(lookup.record->values.at(4), c.found);
        }
      }
      // Only the two forms are asked, the Unicode one first.
      const std::vector<std::string> asked = database.Asked();
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front(), c.name.unicode.empty() ? c.name.ldh : c.name.unicode);
      for (const std::string& key : asked) {
        EXPECT_TRUE(key == c.name.unicode || key == c.name.ldh) << key;
      }
    }
  }
}

// A configuration file that cannot be read does not keep a lookup from the
// second form's kept row: kept answers give what fresh ones do.
TEST(RecordFinderTest, KeptAnswersOfTheSecondFormBesideAnUnreadableFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("vireod.conf").c_str(), 0755), 0);  // there, but no regular file
  Settings settings = FinderSettings(dir.File("vireod.conf"));
  settings.idn_lookup = true;
  settings.record_cache_seconds = 10;
  auto owned = std::make_unique<FakeDatabase>();
  owned->SetRow(kKey, "db A");  // the Unicode form, asked first, has none
  EventLog log(dir.File("vireod.log"));
  Logger logger(log, "vireod");
  ManualClock clock;
  RecordFinder finder(settings, logger, std::move(owned), clock.Function());
  const DomainForms name{kKey, kOther};
  LookupResult fresh[2] = {finder.Find(kOther), finder.FindDomain(name)}, kept[2];
  ASSERT_TRUE(finder.TryFind(kOther, &kept[0]));
  ASSERT_TRUE(finder.TryFindDomain(name, &kept[1]));
  for (const LookupResult* lookup : {&fresh[0], &fresh[1], &kept[0], &kept[1]}) {
    ASSERT_TRUE(lookup->record);
    EXPECT_EQ(lookup->record->values.at(4), "db A");
    EXPECT_TRUE(lookup->file_failed);
  }
}

// Below log level 2 the warnings are not written, but still counted.
TEST(RecordFinderTest, WarningsAreCountedWhenNotLogged) {
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), "[Daemon]\n");
  Settings settings = FinderSettings(dir.File("vireod.conf"));
  settings.log_level = 1;
  auto owned = std::make_unique<FakeDatabase>();
  FakeDatabase& database = *owned;
  EventLog log(dir.File("vireod.log"));
  Logger logger(log, "vireod");
  RecordFinder finder(settings, logger, std::move(owned));
  database.SetFailure(DatabaseOutcome::kConnectFailed);
  EXPECT_TRUE(finder.Find(kKey).Unavailable());
  database.SetFailure(DatabaseOutcome::kQueryFailed);
  EXPECT_TRUE(finder.Find(kKey).Unavailable());
  EXPECT_TRUE(finder.Find(kKey).Unavailable());
  EXPECT_EQ(finder.ConnectWarnings(), 1u);
  EXPECT_EQ(finder.SelectWarnings(), 2u);
  EXPECT_EQ(LogMessages(log.FileName()), std::vector<std::string>{});
}

// Without UseMySQL neither the database nor its cache is asked.
TEST(RecordFinderTest, NoDatabaseNoCache) {
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), std::string("[Daemon]\n[") + kKey + "]\nrName = file\n");
  Settings settings = FinderSettings(dir.File("vireod.conf"));
  settings.use_mysql = false;
  settings.record_cache_seconds = 60;
  auto owned = std::make_unique<FakeDatabase>();
  FakeDatabase& database = *owned;
  EventLog log(dir.File("vireod.log"));
  Logger logger(log, "vireod");
  RecordFinder finder(settings, logger, std::move(owned));
  EXPECT_TRUE(finder.ConnectDatabase());
  for (int i = 0; i < 2; ++i) {
    const LookupResult lookup = finder.Find(kKey);
    ASSERT_TRUE(lookup.record);
    EXPECT_EQ(lookup.record->values[4], "file");
  }
  EXPECT_EQ(database.Calls(), 0);
  EXPECT_EQ(finder.CacheStats().misses + finder.CacheStats().hits, 0u);
}

// In an outage every lookup fails alike: the connection warning is written
// once a minute per server, whole, and the next one is followed by the
// number held back; every one is counted.
TEST(RecordFinderTest, ConnectionWarningsAreHeldBackAndCounted) {
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), "[Daemon]\n");
  auto owned = std::make_unique<FakeDatabase>();
  owned->SetFailure(DatabaseOutcome::kConnectFailed);
  EventLog log(dir.File("vireod.log"));
  Logger logger(log, "vireod");
  ManualClock clock;
  const Settings settings = FinderSettings(dir.File("vireod.conf"));
  RecordFinder finder(settings, logger, std::move(owned), clock.Function());
  const std::string warning = "Can't connect to database db2.example as user whois";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(finder.Find(kKey).Unavailable());
  EXPECT_EQ(LogMessages(log.FileName()), std::vector<std::string>{warning});
  clock.Advance(59s);
  EXPECT_TRUE(finder.Find(kKey).Unavailable());
  clock.Advance(1s);
  EXPECT_TRUE(finder.Find(kKey).Unavailable());
  EXPECT_EQ(LogMessages(log.FileName()),
            (std::vector<std::string>{warning, warning, "(5 more held back)"}));
  const auto entries = testing::ReadLog(log.FileName());
  for (const auto& entry : entries) EXPECT_EQ(entry.type, "Warning") << entry.message;
  EXPECT_EQ(finder.ConnectWarnings(), 7u);
}

// Whether lookups can answer as they should: a database server answered
// within five seconds (with the database in use), and the configuration
// file can be read.
TEST(RecordFinderTest, NotReadyNamesWhy) {
  using Clock = std::chrono::steady_clock;
  enum class Conf { kFile, kDirectory, kMissing };
  const struct {
    bool use_mysql;
    std::optional<std::chrono::seconds> answered;  // ago; nullopt: never
    Conf conf;
    const char* why;  // null: ready; "PATH" stands for the file's path
  } cases[] = {
      {false, std::nullopt, Conf::kFile, nullptr},
      {true, 0s, Conf::kFile, nullptr},
      {true, 4s, Conf::kFile, nullptr},
      {true, 7s, Conf::kFile, "no database server answered for 7 s"},
      {true, std::nullopt, Conf::kFile, "no database server has answered"},
      {false, std::nullopt, Conf::kDirectory,
       "configuration file PATH cannot be read: Not a regular file"},
      {true, 0s, Conf::kMissing,
       "configuration file PATH cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("vireod.conf");
    if (c.conf == Conf::kFile) WriteFile(path, "[Daemon]\n");
    if (c.conf == Conf::kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    Settings settings = FinderSettings(path);
    settings.use_mysql = c.use_mysql;
    auto owned = std::make_unique<FakeDatabase>();
    if (c.answered) owned->SetLastAnswer(Clock::now() - *c.answered);
    EventLog log(dir.File("vireod.log"));
    Logger logger(log, "vireod");
    RecordFinder finder(settings, logger, std::move(owned));
    std::optional<std::string> why;
    if (c.why != nullptr) {
      why = c.why;
      if (const size_t at = why->find("PATH"); at != std::string::npos) why->replace(at, 4, path);
    }
    EXPECT_EQ(finder.NotReady(), why) << (c.why != nullptr ? c.why : "ready");
  }
}

// The time the copy of the file in use was read: at the start, and again
// when it changed.
TEST(RecordFinderTest, FileLoadedTime) {
  TempDir dir;
  WriteFile(dir.File("vireod.conf"), "[Daemon]\n");
  EventLog log(dir.File("vireod.log"));
  Logger logger(log, "vireod");
  Settings settings = FinderSettings(dir.File("vireod.conf"));
  settings.use_mysql = false;
  RecordFinder finder(settings, logger, std::make_unique<FakeDatabase>());
  EXPECT_EQ(finder.FileStats().loaded_time, 0);
  const auto wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double before = wall();
  finder.LoadFile();
  const double loaded = finder.FileStats().loaded_time;
  EXPECT_GE(loaded, before - 0.01);
  EXPECT_LE(loaded, wall());
  WriteFile(dir.File("vireod.conf"), std::string("[Daemon]\n[") + kKey + "]\nrName = file\n");
  ASSERT_TRUE(finder.Find(kKey).record);
  EXPECT_GE(finder.FileStats().loaded_time, loaded);
}

}  // namespace
}  // namespace vireod
