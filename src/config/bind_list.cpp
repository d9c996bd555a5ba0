#include "config/bind_list.h"

#include "common/text.h"

namespace vireod {

std::vector<std::string> SplitBindList(std::string_view value) {
  std::vector<std::string> items;
  const size_t n = value.size();
  size_t i = 0;
  bool first = true;
  while (i < n) {
    // The comma that ended the previous item; a leading comma is not skipped,
    // so it yields an empty first item.
    if (!first && value[i] == ',') ++i;
    while (i < n && IsBlankOrControl(value[i])) ++i;

    if (i >= n) {
      if (!first) items.emplace_back();  // trailing comma
    } else if (value[i] == '"') {
      std::string item;
      size_t j = i + 1;
      for (; j < n; ++j) {
        if (value[j] == '"') {
          if (j + 1 < n && value[j + 1] == '"') {
            item += '"';
            ++j;
            continue;
          }
          break;
        }
        item += value[j];
      }
      items.push_back(std::move(item));
      i = j + 1;
    } else {
      size_t j = i;
      while (j < n && !IsBlankOrControl(value[j]) && value[j] != ',') ++j;
      items.emplace_back(value.substr(i, j - i));
      i = j;
    }
    while (i < n && IsBlankOrControl(value[i])) ++i;
    first = false;
  }
  return items;
}

}  // namespace vireod
