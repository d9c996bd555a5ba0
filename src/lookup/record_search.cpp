/*
 * Answers one page of a search from the database first and then from the configuration file,
 * leaving out file names that the database knows. Page checks the pattern or address and the
 * cursor, then goes on in the store the cursor names. When the database's rows run out, the same
 * page continues with the file from its start. The cursor holds the last name dealt with, so both
 * stores must give their names in a fixed order. A page can hold fewer results than its limit and
 * still have a cursor; the search is over when there is none.
 */
#include "lookup/record_search.h"

#include <algorithm>

#include "lookup/file_index.h"
#include "lookup/known_names_statement.h"
#include "lookup/lookup_key.h"
#include "lookup/name_search_statement.h"
#include "lookup/record_finder.h"

namespace vireod {
namespace {

// Candidates of the file a page examines at most: KnownNames batches.
constexpr size_t kFileRounds = 8;

// Kinds whose request is a name pattern; Page reads the request of the others as an IP address.
bool ByName(SearchKind kind) {
  return kind == SearchKind::kDomainsByName || kind == SearchKind::kNameserversByName ||
         kind == SearchKind::kDomainsByNsLdhName || kind == SearchKind::kEntitiesByFn;
}

// Decides whether KnownNames is asked about domains or about hosts.
bool OfDomains(SearchKind kind) {
  return kind == SearchKind::kDomainsByName || kind == SearchKind::kDomainsByNsLdhName ||
         kind == SearchKind::kDomainsByNsIp;
}

// Whether the file can have results: it has no addresses and no registrars.
bool InFile(SearchKind kind) {
  return kind == SearchKind::kDomainsByName || kind == SearchKind::kDomainsByNsLdhName ||
         kind == SearchKind::kNameserversByName;
}

// One matching text is enough, and a pattern without texts matches nothing. The comparison is
// exact, so the caller must lower-case the name first. As a prefix, "exam" matches "example.com";
// without `prefix` it does not.
bool Matches(std::string_view name, const NamePattern& pattern) {
  for (const std::string& text : pattern.texts)
    if (pattern.prefix ? name.starts_with(text) : name == text) return true;
  return false;
}

// The statement's key texts for the pattern or address.
std::vector<std::string> Keys(SearchKind kind, const NamePattern& pattern,
                              const std::string& address) {
  std::vector<std::string> keys;
  switch (kind) {
    case SearchKind::kDomainsByName:
    case SearchKind::kNameserversByName:
    case SearchKind::kEntitiesByFn:
      for (const std::string& text : pattern.texts)
        keys.push_back(LikePattern(text, pattern.prefix));
      break;
    case SearchKind::kDomainsByNsLdhName:
      // Taken as they are and not through LikePattern, so nothing in these texts is escaped.
      keys = pattern.texts;
      break;
    case SearchKind::kDomainsByNsIp:
    case SearchKind::kNameserversByIp:
      keys.push_back(address);
      break;
  }
  // One form asks twice for it: the statement has a place for each.
  if (kind != SearchKind::kEntitiesByFn && NameSearchKeys(kind) == 2 && keys.size() == 1)
    keys.push_back(keys.front());
  return keys;
}

}  // namespace

// Escapes the LIKE wildcards in the text, so that the "%" added for a prefix is the only one that
// acts as such: "a_b" as a prefix becomes "a\_b%".
std::string LikePattern(std::string_view text, bool prefix) {
  std::string like;
  like.reserve(text.size() + 2);
  for (const char c : text) {
    // The backslash is the escape character itself, so it needs one too.
    if (c == '%' || c == '_' || c == '\\') like += '\\';
    like += c;
  }
  if (prefix) like += '%';
  return like;
}

SearchResult RecordSearch::Page(const SearchRequest& request, size_t most) {
  SearchResult result;
  // Drops the hits gathered so far, so a failure in the file's part does not pass off the
  // database's results as a full page.
  const auto fail = [&result](SearchStatus status, std::string problem = {}) {
    result.status = status;
    result.problem = std::move(problem);
    result.hits.clear();
    result.next_cursor.clear();
    return result;
  };
  // Must come before the clamp below, whose upper bound may not be less than its lower bound of 1.
  if (most == 0) return fail(SearchStatus::kOff);
  const SearchKind kind = request.kind;
  NamePattern pattern;
  std::string address;
  if (ByName(kind)) {
    std::string problem;
    std::optional<NamePattern> parsed = ParseNamePattern(kind, request.pattern, &problem);
    if (!parsed) return fail(SearchStatus::kBadRequest, problem);
    pattern = std::move(*parsed);
  } else {
    std::optional<std::string> normal = NormalizeAddress(request.pattern);
    if (!normal) return fail(SearchStatus::kBadRequest, "The address is no IPv4 or IPv6 address.");
    address = std::move(*normal);
  }
  SearchCursor cursor;
  if (!request.cursor.empty()) {
    std::optional<SearchCursor> decoded = SearchCursor::Decode(request.cursor);
    if (!decoded) return fail(SearchStatus::kBadRequest, "The cursor is not one this server gave.");
    cursor = std::move(*decoded);
  }
  // A requested limit of 0 becomes 1, and one above `most` becomes `most`.
  const size_t limit = std::clamp<size_t>(request.limit, 1, most);
  RecordFinder& finder = finder_;
  const Settings& settings = finder.settings_;

  // The database's part: limit + 1 rows say whether more follow.
  if (cursor.store == SearchCursor::Store::kDatabase) {
    if (settings.use_mysql) {
      DatabaseSearch search{kind, Keys(kind, pattern, address), cursor.after, cursor.after_more,
                            limit + 1};
      std::vector<SearchRow> rows;
      DatabaseSource source;
      switch (finder.asked_.Search(search, &rows, &source)) {
        case SearchRun::kRan:
          result.database = source.host;
          break;
        // Missing tables count as no rows, so the search goes on with the file.
        case SearchRun::kNoTables:
          rows.clear();
          break;
        case SearchRun::kConnectFailed:
          finder.WarnFailed(DatabaseOutcome::kConnectFailed, source.host);
          return fail(SearchStatus::kUnavailable);
        case SearchRun::kFailed:
          finder.WarnFailed(DatabaseOutcome::kQueryFailed, source.host);
          return fail(SearchStatus::kUnavailable);
        // Told to the client as a fault of the pattern; no database warning is logged or counted.
        case SearchRun::kTimedOut:
          return fail(SearchStatus::kTooBroad,
                      "The search matches too much to be answered; narrow its pattern.");
      }
      // With a limit of 2, three rows are asked for. If a, b and c come back, c is dropped and the
      // cursor points after b, so the next page starts with c.
      const bool more = rows.size() > limit;
      if (more) rows.resize(limit);
      std::string last;
      for (SearchRow& row : rows) {
        // Rows of one name (a table that holds it twice) show once.
        const bool repeated =
            kind != SearchKind::kEntitiesByFn && !last.empty() && row.name == last;
        // Set before any row is skipped. Comparing with the row just before is enough when equal
        // names come next to each other. Registrars are exempt, since two of them may share a
        // name.
        last = row.name;
        if (repeated) continue;
        // The table's collation may match more than the pattern: only names
        // that match it as lower-cased text count.
        if ((kind == SearchKind::kDomainsByName || kind == SearchKind::kNameserversByName) &&
            !Matches(LowerCaseUtf8(row.name), pattern))
          continue;
        SearchHit hit;
        hit.source = Record::Source::kDatabase;
        hit.handle = row.handle;
        hit.status = SplitStatus(row.status);
        if (kind == SearchKind::kEntitiesByFn) {
          hit.registrar = row.registrar;
        } else {
          std::optional<DomainForms> forms = DomainFormsOf(row.name);
          if (!forms) continue;  // no name RDAP can show
          hit.name = std::move(*forms);
        }
        result.hits.push_back(std::move(hit));
      }
      // The cursor comes from the last row read and not from the last hit, so rows that were
      // skipped are not read again. The page may therefore be empty and still have a cursor.
      // Registrars add the handle, which tells apart those of one name.
      if (more) {
        SearchCursor next{SearchCursor::Store::kDatabase, rows.back().name,
                          kind == SearchKind::kEntitiesByFn ? rows.back().handle : std::string()};
        result.next_cursor = next.Encode();
        return result;
      }
    }
    // The database has no more rows, or is not in use, so the file is read from its first name.
    cursor = SearchCursor{SearchCursor::Store::kFile, {}, {}};
  }

  // The file's part, after the database's.
  if (!InFile(kind)) return result;
  const FileCopy copy = finder.file_store_.Copy();
  if (copy.unreadable) {
    finder.WarnFileUnreadable(*copy.unreadable);
    finder.file_failures_.fetch_add(1, std::memory_order_relaxed);
    return fail(SearchStatus::kUnavailable);
  }
  if (!copy.ini) return result;
  // Held until the end, because `host` and the candidates below point into the index.
  const std::shared_ptr<const FileIndex> index = finder.file_index_.Of(copy.ini);
  const FileIndex::Host* host = nullptr;
  // The domains are found through their name server, so a host the file does not name ends the
  // search here.
  if (kind == SearchKind::kDomainsByNsLdhName) {
    const std::optional<DomainForms> forms = DomainFormsOf(pattern.texts.front());
    if (forms) host = index->FindHost(forms->ldh);
    if (host == nullptr) return result;
  }
  // What the database's hits left of the page. It can be 0, and the file is still looked at once
  // to learn whether a further page is needed.
  size_t room = limit - std::min(limit, result.hits.size());
  std::string after = cursor.after;
  for (size_t round = 0; round < kFileRounds; ++round) {
    // The next candidates, in name order.
    std::vector<std::string> names;
    std::vector<const FileIndex::Domain*> domains;
    std::vector<const FileIndex::Host*> hosts;
    if (kind == SearchKind::kNameserversByName) {
      hosts = index->MatchingHosts(pattern, after, kKnownNamesBatch);
      for (const FileIndex::Host* h : hosts) names.push_back(h->name);
    } else {
      domains = kind == SearchKind::kDomainsByNsLdhName
                    ? index->DomainsOf(*host, after, kKnownNamesBatch)
                    : index->MatchingDomains(pattern, after, kKnownNamesBatch);
      for (const FileIndex::Domain* d : domains) names.push_back(d->name);
    }
    // No candidates are left, so the page goes out without a cursor and the search ends.
    if (names.empty()) return result;
    if (room == 0) break;  // one more there: the page ends with a cursor
    std::vector<bool> known(names.size(), false);
    // A name the database has is the database's to show, so its file record is left out and does
    // not appear twice in the search.
    if (settings.use_mysql) {
      DatabaseSource source;
      const SearchRun run = finder.asked_.KnownNames(
          OfDomains(kind) ? KnownKind::kDomains : KnownKind::kHosts, names, &known, &source);
      if (run == SearchRun::kConnectFailed || run == SearchRun::kFailed) {
        finder.WarnFailed(run == SearchRun::kConnectFailed ? DatabaseOutcome::kConnectFailed
                                                           : DatabaseOutcome::kQueryFailed,
                          source.host);
        return fail(SearchStatus::kUnavailable);
      }
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // Tested before `after` moves on, so the candidate that found no room is the first one of
      // the next page.
      if (room == 0) {
        result.next_cursor = SearchCursor{SearchCursor::Store::kFile, after, {}}.Encode();
        return result;
      }
      // Moves past names that are then skipped too; otherwise the next page would examine them
      // again.
      after = names[i];
      if (known[i]) continue;
      SearchHit hit;
      hit.source = Record::Source::kConfigFile;
      if (kind == SearchKind::kNameserversByName) {
        hit.name = hosts[i]->forms;
      } else {
        std::optional<DomainForms> forms = DomainFormsOf(domains[i]->name);
        if (!forms) continue;
        hit.name = std::move(*forms);
        hit.handle = FileIndex::Handle(*domains[i]);
        hit.status = FileIndex::Status(*domains[i]);
      }
      result.hits.push_back(std::move(hit));
      --room;
    }
  }
  // More may follow: the next page goes on from here.
  result.next_cursor = SearchCursor{SearchCursor::Store::kFile, after, {}}.Encode();
  return result;
}

}  // namespace vireod
