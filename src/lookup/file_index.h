// FileIndex: the configuration file's records seen whole, for what a lookup
// by key cannot answer: the name servers its records name (ns1 to ns10),
// and searches over its domain names and those name servers. Built from one
// parsed copy of the file, once (FileIndexCache), never per query: a
// search costs a binary search and the results it returns.
//
// Names are the sections' and the ns values' text lower-cased as a lookup
// key is (LowerCaseUtf8), sorted byte-wise; a pattern matches them as the
// database's statements match stored names. A name server is known by the
// LDH form of its name (DomainFormsOf): one host however its records write
// it. The section Daemon and sections that are no domain name are left
// out.
//
// Immutable once built: thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "config/ini_file.h"
#include "lookup/idn.h"
#include "lookup/search.h"

namespace vireod {

class FileIndex {
 public:
  struct Domain {
    std::string name;                 // the section's name, lower-cased
    const IniFile::Section* section;  // its record
  };
  struct Host {
    std::string name;    // as the first record names it, lower-cased
    std::string stored;  // as that record writes it
    DomainForms forms;
    std::vector<uint32_t> domains;  // the records naming it: indices of Domains(), ascending
  };

  explicit FileIndex(std::shared_ptr<const IniFile> ini);

  const std::shared_ptr<const IniFile>& ini() const { return ini_; }
  // In the order of their names.
  const std::vector<Domain>& Domains() const { return domains_; }
  const std::vector<Host>& Hosts() const { return hosts_; }

  // The host whose LDH form is `ldh`; null when no record names it.
  const Host* FindHost(std::string_view ldh) const;

  // The domains whose name matches `pattern` and sorts after `after`, in
  // name order: `limit` at most.
  std::vector<const Domain*> MatchingDomains(const NamePattern& pattern, std::string_view after,
                                             size_t limit) const;
  // The domains whose records name `host`, after `after`: `limit` at most.
  std::vector<const Domain*> DomainsOf(const Host& host, std::string_view after,
                                       size_t limit) const;
  // The hosts whose name matches `pattern`, after `after`: `limit` at most.
  std::vector<const Host*> MatchingHosts(const NamePattern& pattern, std::string_view after,
                                         size_t limit) const;

  // A domain record's Handle and Status keys.
  static std::string Handle(const Domain& domain);
  static std::vector<std::string> Status(const Domain& domain);

 private:
  std::shared_ptr<const IniFile> ini_;
  std::vector<Domain> domains_;
  std::vector<Host> hosts_;  // sorted by name
  std::unordered_map<std::string, uint32_t> host_by_ldh_;
};

// The index of the parsed copy a search finds: kept for that copy, built
// by one search at a time (the others wait for it, then share it).
//
// Thread safe.
class FileIndexCache {
 public:
  // The index of `ini`, built now when the one kept is of another copy.
  std::shared_ptr<const FileIndex> Of(const std::shared_ptr<const IniFile>& ini)
      EXCLUDES(build_mutex_, mutex_);
  // The index kept, when it is of `ini`; null otherwise (never builds).
  std::shared_ptr<const FileIndex> Kept(const std::shared_ptr<const IniFile>& ini) const
      EXCLUDES(mutex_);

 private:
  Mutex build_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  std::shared_ptr<const FileIndex> index_ GUARDED_BY(mutex_);
};

}  // namespace vireod
