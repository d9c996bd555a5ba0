#include "lookup/file_index.h"

#include <algorithm>

#include "common/text.h"
#include "lookup/lookup_key.h"
#include "lookup/record.h"
#include "lookup/record_layout.h"
#include "lookup/registry.h"

namespace vireod {
namespace {

// Letters, digits, hyphens and dots, or a name with an LDH form.
bool IsDomainName(std::string_view name) {
  if (name.empty()) return false;
  bool ascii_ldh = true;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      ascii_ldh = false;
      break;
    }
  }
  if (ascii_ldh) return name.front() != '.' && name.find("..") == std::string_view::npos;
  return !IsAscii(name) && DomainFormsOf(name).has_value();
}

// "nsN", N from 1 to 10: N - 1; otherwise -1.
int NameServerSlot(std::string_view key) {
  if (key.size() < 3 || key.size() > 4 || AsciiLower(key[0]) != 'n' || AsciiLower(key[1]) != 's')
    return -1;
  if (key.size() == 3) return key[2] >= '1' && key[2] <= '9' ? key[2] - '1' : -1;
  return key[2] == '1' && key[3] == '0' ? 9 : -1;
}

// The items of `sorted` (by `name_of`) that match `pattern` and sort after
// `after`, `limit` at most, in order: a binary search per pattern text.
template <class T, class NameOf>
std::vector<const T*> Matching(const std::vector<T>& sorted, const NameOf& name_of,
                               const NamePattern& pattern, std::string_view after, size_t limit) {
  std::vector<const T*> found;
  for (const std::string& text : pattern.texts) {
    const std::string_view from = std::max<std::string_view>(text, after);
    auto it = std::lower_bound(
        sorted.begin(), sorted.end(), from,
        [&](const T& item, std::string_view key) { return std::string_view(name_of(item)) < key; });
    size_t taken = 0;
    for (; it != sorted.end() && taken < limit; ++it) {
      const std::string_view name = name_of(*it);
      if (name <= after) continue;
      if (pattern.prefix ? !name.starts_with(text) : name != text) break;
      found.push_back(&*it);
      ++taken;
    }
  }
  // Two forms give two runs: merged into name order, each item once.
  std::sort(found.begin(), found.end(),
            [&](const T* a, const T* b) { return name_of(*a) < name_of(*b); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace

FileIndex::FileIndex(std::shared_ptr<const IniFile> ini) : ini_(std::move(ini)) {
  std::unordered_map<std::string, uint32_t> host_by_name;
  std::vector<std::pair<uint32_t, uint32_t>> naming;  // (host, domain) before the sort
  for (const IniFile::Section& section : ini_->Sections()) {
    if (!section.has_content || EqualsIgnoringAsciiCase(section.name, "Daemon")) continue;
    if (ini_->FindSection(section.name) != &section) continue;  // the first of a name counts
    std::string name = LowerCaseUtf8(section.name);
    if (!IsDomainName(name)) continue;
    const uint32_t domain = static_cast<uint32_t>(domains_.size());
    domains_.push_back({std::move(name), &section});
    // The first occurrence of a key counts, as in the record.
    bool seen[kNameServerCount] = {};
    for (const IniFile::Entry& entry : section.entries) {
      const int slot = NameServerSlot(entry.key);
      if (slot < 0 || seen[slot]) continue;
      seen[slot] = true;
      const std::string_view value = entry.value;
      if (value.empty()) continue;
      std::string host_name = LowerCaseUtf8(value);
      auto known = host_by_name.find(host_name);
      if (known == host_by_name.end()) {
        std::optional<DomainForms> forms = DomainFormsOf(value);
        if (!forms) continue;  // no host name: RDAP cannot show it
        // Another spelling of a host known already (the other IDN form).
        const auto same = host_by_ldh_.find(forms->ldh);
        uint32_t index = 0;
        if (same != host_by_ldh_.end()) {
          index = same->second;
        } else {
          index = static_cast<uint32_t>(hosts_.size());
          hosts_.push_back({host_name, std::string(value), std::move(*forms), {}});
          host_by_ldh_.emplace(hosts_.back().forms.ldh, index);
        }
        known = host_by_name.emplace(std::move(host_name), index).first;
      }
      naming.emplace_back(known->second, domain);
    }
  }
  // Domains in name order; the hosts' lists follow the new places.
  std::vector<uint32_t> order(domains_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return domains_[a].name < domains_[b].name; });
  std::vector<uint32_t> place(domains_.size());
  std::vector<Domain> sorted;
  sorted.reserve(domains_.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    place[order[i]] = i;
    sorted.push_back(std::move(domains_[order[i]]));
  }
  domains_ = std::move(sorted);
  for (const auto& [host, domain] : naming) hosts_[host].domains.push_back(place[domain]);
  for (Host& host : hosts_) {
    std::sort(host.domains.begin(), host.domains.end());
    host.domains.erase(std::unique(host.domains.begin(), host.domains.end()), host.domains.end());
  }
  // Hosts in name order, and the map to their new places.
  std::sort(hosts_.begin(), hosts_.end(),
            [](const Host& a, const Host& b) { return a.name < b.name; });
  host_by_ldh_.clear();
  for (uint32_t i = 0; i < hosts_.size(); ++i) host_by_ldh_.emplace(hosts_[i].forms.ldh, i);
}

const FileIndex::Host* FileIndex::FindHost(std::string_view ldh) const {
  const auto it = host_by_ldh_.find(std::string(ldh));
  return it == host_by_ldh_.end() ? nullptr : &hosts_[it->second];
}

std::vector<const FileIndex::Domain*> FileIndex::MatchingDomains(const NamePattern& pattern,
                                                                 std::string_view after,
                                                                 size_t limit) const {
  return Matching(
      domains_, [](const Domain& domain) -> const std::string& { return domain.name; }, pattern,
      after, limit);
}

std::vector<const FileIndex::Domain*> FileIndex::DomainsOf(const Host& host, std::string_view after,
                                                           size_t limit) const {
  std::vector<const Domain*> found;
  auto it = std::upper_bound(host.domains.begin(), host.domains.end(), after,
                             [this](std::string_view key, uint32_t index) {
                               return key < std::string_view(domains_[index].name);
                             });
  for (; it != host.domains.end() && found.size() < limit; ++it) found.push_back(&domains_[*it]);
  return found;
}

std::vector<const FileIndex::Host*> FileIndex::MatchingHosts(const NamePattern& pattern,
                                                             std::string_view after,
                                                             size_t limit) const {
  return Matching(
      hosts_, [](const Host& host) -> const std::string& { return host.name; }, pattern, after,
      limit);
}

std::string FileIndex::Handle(const Domain& domain) {
  const std::string_view* value = domain.section->Find(kHandleKey);
  return value != nullptr ? std::string(*value) : std::string();
}

std::vector<std::string> FileIndex::Status(const Domain& domain) {
  const std::string_view* value = domain.section->Find(kStatusKey);
  return value != nullptr ? SplitStatus(*value) : std::vector<std::string>();
}

std::shared_ptr<const FileIndex> FileIndexCache::Kept(
    const std::shared_ptr<const IniFile>& ini) const {
  MutexLock lock(mutex_);
  return index_ && index_->ini() == ini ? index_ : nullptr;
}

std::shared_ptr<const FileIndex> FileIndexCache::Of(const std::shared_ptr<const IniFile>& ini) {
  if (auto kept = Kept(ini)) return kept;
  MutexLock building(build_mutex_);
  if (auto kept = Kept(ini)) return kept;  // built while this one waited
  auto index = std::make_shared<const FileIndex>(ini);
  MutexLock lock(mutex_);
  index_ = index;
  return index;
}

}  // namespace vireod
