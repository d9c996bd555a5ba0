#include "config/whole_number.h"

#include <string>

#include <gtest/gtest.h>

namespace vireod {
namespace {

TEST(WholeNumberTest, Accepted) {
  const struct {
    std::string text;
    int32_t value;
  } cases[] = {
      {"43", 43},
      {"03", 3},
      {"+5", 5},
      {"-1", -1},
      {" 43", 43},
      {"\t \t43", 43},
      {"$2B", 43},
      {"$2b", 43},
      {"0x2b", 43},
      {"0X2B", 43},
      {"x2B", 43},
      {"X2b", 43},
      {"%101011", 43},
      {"&53", 43},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"$7FFFFFFF", INT32_MAX},
      {"$80000000", INT32_MIN},
      {"-$1", -1},
      {"$000000001", 1},
      {"0", 0},
      {"-0", 0},
      {"0000000000000000000043", 43},
      {std::string(255 - 2, '0') + "43", 43},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWholeNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(WholeNumberTest, Rejected) {
  const std::string cases[] = {
      "",
      " ",
      "43abc",
      "43 ",
      "43\t",
      "4 3",
      "+",
      "-",
      "$",
      "0x",
      "x",
      "%",
      "&",
      "%102",
      "&8",
      "$G",
      "- 5",
      "+-5",
      "2147483648",
      "-2147483649",
      "99999999999999999999",
      "$100000000",
      "1.5",
      "1e3",
      std::string(256 - 2, '0') + "43",  // 256 characters
      std::string("4\0"
                  "3",
                  3),
  };
  for (const auto& text : cases)
    EXPECT_EQ(ParseWholeNumber(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace vireod
