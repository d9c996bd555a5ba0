// IniFile: the INI format of the configuration file, parsed whole.
//
//  - lines end at LF, CR or CR LF and are trimmed of codes 0-32; empty lines
//    are skipped; a line starting with ';' is a comment;
//  - "[name]" opens a section (inner blanks are part of the name);
//  - other lines in a section split at their first '=' into a trimmed key
//    and value; a line without '=' sets nothing but still makes its section
//    non-empty; lines before the first section do nothing;
//  - names and keys match ASCII-case-insensitively; the first section of a
//    name and the first occurrence of a key win;
//  - a value of two or more characters enclosed in a matching pair of '"' or
//    '\'' loses that pair. No escapes, no continued lines, no BOM handling.
//
// Immutable after parsing, so one instance may be read by many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"

namespace vireod {

class IniFile {
 public:
  // Names, keys and values are views into the file's text, which the
  // IniFile keeps: a large file costs its own size plus its index, with no
  // allocation per value.
  struct Entry {
    std::string_view key;  // as written
    std::string_view value;
    int line = 0;  // 1 for the file's first line
  };
  struct Section {
    std::string_view name;
    int line = 0;  // of its header
    // True once the section holds a line that is not a comment.
    bool has_content = false;
    // In file order.
    std::vector<Entry> entries;

    // The first value of `key`, or nullptr when the key is absent.
    const std::string_view* Find(std::string_view key) const;
  };

  static IniFile Parse(std::string text);

  // The text this was parsed from.
  const std::string& Text() const { return *text_; }

  // The first section named `name`, or nullptr.
  const Section* FindSection(std::string_view name) const;

  // Every section, in file order (a repeated name included).
  const std::vector<Section>& Sections() const { return sections_; }

 private:
  // On the heap so that the views stay valid when a IniFile moves.
  std::unique_ptr<const std::string> text_;
  std::vector<Section> sections_;
  // Name -> index of the first section with that name.
  std::unordered_map<std::string_view, size_t, AsciiCaseInsensitiveHash, AsciiCaseInsensitiveEqual>
      index_;
};

}  // namespace vireod
