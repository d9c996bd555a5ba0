/*
 * Replaces text in one pass, copying the stretches between matches into a new string.
 */
#include "config/replace_all.h"

namespace vireod {

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) return std::string(s);
  std::string result;
  result.reserve(s.size());
  size_t from = 0;
  // Steps past the whole match, so matches cannot overlap: "aa" in "aaa" is found once.
  for (size_t at; (at = s.find(old_text, from)) != std::string_view::npos;
       from = at + old_text.size()) {
    result.append(s, from, at - from);
    result += new_text;
  }
  result.append(s, from);
  return result;
}

}  // namespace vireod
