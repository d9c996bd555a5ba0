// A just-large-enough JSONPath (RFC 9535) evaluator for the paths RDAP's
// "redacted" member uses (RFC 9537): $, .name, [n], [:n] and filters
// [?(@<path>=='x')]. For tests; a path of another form is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vireod::testing {

using Json = nlohmann::json;

// Carries a set of nodes through the path; each step replaces it with the children it selects. A
// node of the wrong type or without the member drops out silently, so no match gives an empty
// result, not a failure. The pointers lead into the caller's document, which must outlive them.
inline std::vector<const Json*> SelectRelative(std::vector<const Json*> nodes,
                                               std::string_view path) {
  size_t i = 0;
  while (i < path.size()) {
    std::vector<const Json*> next;
    if (path[i] == '.') {
      size_t end = i + 1;
      while (end < path.size() && path[end] != '.' && path[end] != '[') ++end;
      const std::string name(path.substr(i + 1, end - i - 1));
      for (const Json* node : nodes) {
        if (node->is_object() && node->contains(name)) next.push_back(&(*node)[name]);
      }
      i = end;
    } else if (path.substr(i, 3) == "[?(") {
      const size_t end = path.find(")]", i);
      const std::string_view filter = path.substr(i + 3, end - i - 3);  // @...=='x'
      const size_t equals = filter.find("==");
      // For @.name=='x' the == is at 6, so relative is .name and literal, from 9 with length 11 -
      // 6 - 4 = 1, is x.
      const std::string_view relative = filter.substr(1, equals - 1);
      const std::string literal(filter.substr(equals + 3, filter.size() - equals - 4));
      for (const Json* node : nodes) {
        if (!node->is_array()) continue;
        for (const Json& child : *node) {
          // The path after @ starts at the array element itself. It must give exactly one node,
          // and that node must be a string equal to the literal.
          const std::vector<const Json*> found = SelectRelative({&child}, relative);
          if (found.size() == 1 && *found[0] == literal) next.push_back(&child);
        }
      }
      i = end + 2;
    } else if (path[i] == '[') {
      const size_t end = path.find(']', i);
      const std::string inside(path.substr(i + 1, end - i - 1));
      for (const Json* node : nodes) {
        if (!node->is_array()) continue;
        if (inside.rfind(":", 0) == 0) {
          // Clamped to the array: [:5] on two elements selects both.
          const size_t count = std::min<size_t>(std::stoul(inside.substr(1)), node->size());
          for (size_t k = 0; k < count; ++k) next.push_back(&(*node)[k]);
        } else if (std::stoul(inside) < node->size()) {
          next.push_back(&(*node)[std::stoul(inside)]);
        }
      }
      i = end + 1;
    } else {
      ADD_FAILURE() << "unexpected path " << path;
      return {};
    }
    nodes = std::move(next);
  }
  return nodes;
}

inline std::vector<const Json*> Select(const Json& root, std::string_view path) {
  if (path.empty() || path[0] != '$') {
    ADD_FAILURE() << "not an absolute path: " << path;
    return {};
  }
  // A bare $ leaves an empty path, which selects the root itself.
  return SelectRelative({&root}, path.substr(1));
}

}  // namespace vireod::testing
