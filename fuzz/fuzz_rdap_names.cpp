// RDAP's lookup of arbitrary names against stores that hold names in many
// forms (the database as a case- and accent-blind table gives rows, the
// configuration file): whenever a record is served, it is the record of the
// name the response shows (its ldhName); the self link finds the same
// record; IdnLookup makes no difference, nor does answering from kept
// database answers; a name stored exactly as one of the response's forms is
// found, and the Unicode form's record wins over the A-label's.
//
// The input is the name segment of a request path: /domain/<input>.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "config/daemon_keys.h"
#include "lookup/idn.h"
#include "lookup/lookup_key.h"
#include "lookup/record_finder.h"
#include "rdap/rdap_request.h"

namespace {

using vireod::DomainForms;
using vireod::LookupResult;

// A stored name and the LDH form IDNA (UTS #46, non-transitional) gives it,
// written out here rather than computed by the code under test.
struct Stored {
  const char* name;
  const char* ldh;
  bool in_database;  // else a section of the configuration file
};

// Database rows in the order the table gives them. "İbm" comes after
// "ibm": both lower-case to "ibm.example", and the table's first row of a
// name is the one served, whoever asks.
constexpr Stored kStored[] = {
    {"straße.example", "xn--strae-oqa.example", true},
    {"ibm.example", "ibm.example", true},
    {"İbm.example", "xn--ibm-8dc.example", true},  // i + U+0307
    {"İzmir.example", "xn--izmir-7fd.example", true},
    {"xn--mnchen-3ya.example", "xn--mnchen-3ya.example", true},
    {"BÜCHER.example", "xn--bcher-kva.example", true},
    {"σίσυφος.example", "xn--kxa6ajbbmh.example", true},
    {"ａｂｃ.example", "abc.example", true},     // fullwidth
    {"ǅa.example", "xn--da-2va.example", true},  // titlecase digraph: "dža"
    {"xn--a.example", "xn--a.example", true},    // no valid A-label, registered as such
    {"strasse.example", "strasse.example", false},
    {"münchen.example", "xn--mnchen-3ya.example", false},
    {"xn--bcher-kva.example", "xn--bcher-kva.example", false},
    {"xn--caf-dma.example", "xn--caf-dma.example", false},
    {"نامه\u200cای.example", "xn--mgba3gch31f060k.example", false},  // ZWNJ
    {"बस्\u200dता.example", "xn--h2bp0bza7ew25p.example", false},     // ZWJ after a virama
    {"Example.COM", "example.com", false},
    {"ÇA.example", "xn--a-5fa.example", false},
};

// A table whose collation ignores case and accents: it gives the first row
// whose name, lower-cased as a WHOIS query is, is the key (what WhoisDatabase
// takes of what such a collation lets through).
class BlindTable final : public vireod::RecordDatabase {
 public:
  vireod::DatabaseOutcome Find(std::string_view key, vireod::Record* record,
                               vireod::DatabaseSource*) override {
    for (const Stored& stored : kStored) {
      if (!stored.in_database || vireod::LowerCaseUtf8(stored.name) != key) continue;
      record->source = vireod::Record::Source::kDatabase;
      record->values.assign(vireod::kDatabaseFieldCount, std::string());
      record->values[0] = stored.name;
      record->values[4] = stored.name;  // the registrant name says whose it is
      return vireod::DatabaseOutcome::kFound;
    }
    return vireod::DatabaseOutcome::kNoRecord;
  }
};

struct Stores {
  std::string dir;
  vireod::Settings plain, idn_cached;
  std::unique_ptr<vireod::EventLog> log;
  std::unique_ptr<vireod::Logger> logger;
  // IdnLookup off, no cache; IdnLookup on, answers kept (a clock that
  // stands still: nothing expires).
  std::unique_ptr<vireod::RecordFinder> plain_finder, idn_finder;
};
Stores* stores = nullptr;

void RemoveStores() {
  unlink((stores->dir + "/vireod.conf").c_str());
  unlink((stores->dir + "/fuzz.log").c_str());
  rmdir(stores->dir.c_str());
}

[[noreturn]] void Fail(std::string_view input, const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "name \"%.*s\": %s %.*s\n", static_cast<int>(input.size()), input.data(),
               what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The stored name whose record `lookup` holds; null when none.
const Stored* Served(std::string_view input, const LookupResult& lookup) {
  if (lookup.Unavailable()) Fail(input, "unavailable");
  if (!lookup.record) return nullptr;
  const std::string& marker = lookup.record->values.at(4);
  for (const Stored& stored : kStored)
    if (marker == stored.name) return &stored;
  Fail(input, "a record of no stored name", marker);
}

// The stored name RDAP serves for `forms`, the same from every finder and
// from kept answers.
const Stored* Lookup(std::string_view input, const DomainForms& forms) {
  const Stored* plain = Served(input, stores->plain_finder->FindDomain(forms));
  const Stored* idn = Served(input, stores->idn_finder->FindDomain(forms));
  if (idn != plain) Fail(input, "IdnLookup changes the record");
  LookupResult kept;
  if (!stores->idn_finder->TryFindDomain(forms, &kept)) Fail(input, "no answer from kept answers");
  if (Served(input, kept) != plain) Fail(input, "kept answers give another record");
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The C library lower-cases beyond ASCII, as the packaged unit does.
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    std::fprintf(stderr, "no C.UTF-8 locale\n");
    std::abort();
  }
  char dir[] = "/tmp/fuzz_rdap_names.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  stores = new Stores;
  stores->dir = dir;
  std::atexit(RemoveStores);
  std::string sections = "[Daemon]\n";
  for (const Stored& stored : kStored)
    if (!stored.in_database)
      sections += std::string("[") + stored.name + "]\nrName = " + stored.name + "\n";
  FILE* file = std::fopen((stores->dir + "/vireod.conf").c_str(), "w");
  if (file == nullptr || std::fputs(sections.c_str(), file) < 0 || std::fclose(file) != 0) {
    std::perror("vireod.conf");
    std::abort();
  }
  for (vireod::Settings* settings : {&stores->plain, &stores->idn_cached}) {
    *settings = vireod::DefaultSettings();  // what a file without these keys gives
    settings->use_mysql = true;
    settings->log_level = 0;
    settings->config_path = stores->dir + "/vireod.conf";
  }
  stores->idn_cached.idn_lookup = true;
  stores->idn_cached.record_cache_seconds = 60;
  stores->idn_cached.record_cache_size = 1;  // MiB: a long run evicts too
  stores->log = std::make_unique<vireod::EventLog>(stores->dir + "/fuzz.log");
  stores->logger = std::make_unique<vireod::Logger>(*stores->log, "fuzz");
  stores->plain_finder = std::make_unique<vireod::RecordFinder>(stores->plain, *stores->logger,
                                                                std::make_unique<BlindTable>());
  stores->idn_finder = std::make_unique<vireod::RecordFinder>(
      stores->idn_cached, *stores->logger, std::make_unique<BlindTable>(),
      [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const vireod::RdapRequest request = vireod::ClassifyRdapRequest("/domain/" + std::string(input));
  if (request.query != vireod::RdapQuery::kDomain) return 0;
  const DomainForms forms{request.ldh_name, request.unicode_name};
  const Stored* served = Lookup(input, forms);

  // The record is that of the name shown.
  if (served != nullptr && request.ldh_name != served->ldh)
    Fail(input, "served the record of", served->name);
  // A name stored as one of the forms is found, the Unicode form's first.
  for (const Stored& stored : kStored) {
    const bool as_unicode = !request.unicode_name.empty() && request.unicode_name == stored.name;
    if (!as_unicode && request.ldh_name != stored.name) continue;
    if (served == nullptr) Fail(input, "missed the record of", stored.name);
    if (as_unicode && served->name == request.ldh_name)
      Fail(input, "the A-label's record over the Unicode form's", stored.name);
  }

  // The self link: /domain/<ldhName>, the same forms and the same record.
  const vireod::RdapRequest self = vireod::ClassifyRdapRequest("/domain/" + request.ldh_name);
  if (self.query != vireod::RdapQuery::kDomain || self.ldh_name != request.ldh_name ||
      self.unicode_name != request.unicode_name)
    Fail(input, "the self link names another name", self.ldh_name);
  if (Lookup(input, {self.ldh_name, self.unicode_name}) != served)
    Fail(input, "the self link finds another record");
  return 0;
}
