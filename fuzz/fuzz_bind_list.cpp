// SplitBindList on arbitrary text. Without quotes the rule is simple enough to
// restate (split at commas, then at blanks); with quotes, any list written by
// quoting its items must split back into exactly those items.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/bind_list.h"

namespace {

using Items = std::vector<std::string>;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsSeparator(char c) { return c == ',' || IsBlank(c); }

void Expect(std::string_view input, const Items& want) {
  const Items got = vireod::SplitBindList(input);
  if (got == want) return;
  std::fprintf(stderr, "SplitBindList(\"%.*s\") gave %zu items, expected %zu:\n",
               static_cast<int>(input.size()), input.data(), got.size(), want.size());
  for (size_t i = 0; i < got.size() || i < want.size(); ++i)
    std::fprintf(stderr, "  [%zu] \"%s\" / \"%s\"\n", i, i < got.size() ? got[i].c_str() : "-",
                 i < want.size() ? want[i].c_str() : "-");
  std::abort();
}

// The quote-free case: each comma-separated field gives its blank-separated
// words, or one empty item when it has none; all-blank text gives nothing.
Items SplitUnquoted(std::string_view text) {
  Items items;
  if (std::all_of(text.begin(), text.end(), IsBlank)) return items;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view field = text.substr(0, comma);
    const size_t before = items.size();
    std::string word;
    for (char c : field) {
      if (!IsBlank(c)) {
        word += c;
      } else if (!word.empty()) {
        items.push_back(word);
        word.clear();
      }
    }
    if (!word.empty() || items.size() == before) items.push_back(word);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

std::string Quote(std::string_view item) {
  std::string out = "\"";
  for (char c : item) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string Join(const Items& items, std::string_view separator, bool quote) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += quote ? Quote(items[i]) : items[i];
  }
  return out;
}

// Items a list can hold without quotes: no comma, no blank, no leading quote.
bool Bare(const Items& items) {
  if (items.size() == 1 && items[0].empty()) return false;  // "" is no list at all
  return std::all_of(items.begin(), items.end(), [](const std::string& item) {
    return !item.starts_with('"') && std::none_of(item.begin(), item.end(), IsSeparator);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Items got = vireod::SplitBindList(text);

  // Only a quoted item may hold a comma or a blank; any item is either taken
  // from the text as it stands or was written there quoted (the closing
  // quote may be missing at the end of the text).
  const bool quoted = text.find('"') != std::string_view::npos;
  if (!quoted) Expect(text, SplitUnquoted(text));
  for (const std::string& item : got) {
    const bool bare = text.find(item) != std::string_view::npos &&
                      std::none_of(item.begin(), item.end(), IsSeparator);
    const std::string written = Quote(item);
    if (!bare && text.find(std::string_view(written).substr(0, written.size() - 1)) ==
                     std::string_view::npos) {
      std::fprintf(stderr, "item \"%s\" is not in the text\n", item.c_str());
      std::abort();
    }
  }

  // Round trips, from both the split result and the raw input cut at LF.
  Items raw;
  for (size_t begin = 0;;) {
    const size_t lf = text.find('\n', begin);
    raw.emplace_back(text.substr(begin, lf - begin));
    if (lf == std::string_view::npos) break;
    begin = lf + 1;
  }
  const Items* lists[] = {&got, &raw};
  for (const Items* items : lists) {
    for (std::string_view separator : {",", " , ", ",\t"}) {
      Expect(Join(*items, separator, true), *items);
      if (Bare(*items)) Expect(Join(*items, separator, false), *items);
    }
  }
  return 0;
}
