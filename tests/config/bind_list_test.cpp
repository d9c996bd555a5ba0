#include "config/bind_list.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace vireod {
namespace {

TEST(BindListTest, Splitting) {
  using Items = std::vector<std::string>;
  const struct {
    std::string value;  // before spaces are removed
    Items items;
  } cases[] = {
      {"10.0.0.1, 10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"10.0.0.1,,10.0.0.2", {"10.0.0.1", "", "10.0.0.2"}},
      {"10.0.0.1,", {"10.0.0.1", ""}},
      {",10.0.0.1", {"", "10.0.0.1"}},
      {",", {"", ""}},
      {",,", {"", "", ""}},
      {"\"10.0.0.1\",\"10.0.0.2\"", {"10.0.0.1", "10.0.0.2"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"b,c", {"a", "b", "c"}},
      {"\"unterminated", {"unterminated"}},
      {"\"\"", {""}},
      {"a\tb,c", {"a", "b", "c"}},
      {"a\t,b", {"a", "b"}},
      {"\ta,b\t", {"a", "b"}},
      {"a,\t", {"a", ""}},
      {"a\x01"
       "b",
       {"a", "b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitBindList(ReplaceAll(c.value, " ", "")), c.items) << '"' << c.value << '"';
}

}  // namespace
}  // namespace vireod
