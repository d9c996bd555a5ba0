// RecordSearch: the searches of a RecordFinder, one page at a time (see
// search.h for the patterns and the cursor). The database part is one
// indexed SELECT per page (name_search_statement.h): the names after the
// cursor's, limit + 1 of them, so that the page knows whether more follow.
// Once the database has no more, the configuration file's records follow
// (FileIndex: domains by name and by name server, name servers by name; the
// file has no addresses and no registrars), each left out when the
// database has it too (KnownNames, one SELECT per 32 candidates): a
// lookup would give the database's record, and the database's results
// came first. A page examines 256 of the file's candidates at most, so a
// file whose names the database mostly has costs a page its bound, not a
// scan; it then ends early, with a cursor.
//
// A search whose database part could not run (the database unreachable or
// the SELECT failed: logged and counted as a lookup's failure), or whose
// file part could not be read, has no page: kUnavailable, never a list
// that looks complete.
//
// Thread safe, as its RecordFinder.
#pragma once

#include <cstddef>

#include "lookup/search.h"

namespace vireod {

class RecordFinder;

class RecordSearch {
 public:
  // `finder` owns this and outlives it.
  explicit RecordSearch(RecordFinder& finder) : finder_(finder) {}

  // One page: at most min(request.limit, most) results (at least one);
  // `most` 0: kOff.
  SearchResult Page(const SearchRequest& request, size_t most);

 private:
  RecordFinder& finder_;
};

// `text` as a LIKE pattern that matches it literally ('\' escapes '%', '_'
// and itself), followed by '%' when `prefix`.
std::string LikePattern(std::string_view text, bool prefix);

}  // namespace vireod
