#include "listener/request_line.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

using Result = RequestLineBuffer::Result;

TEST(RequestLineBufferTest, Terminators) {
  const struct {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"abc\r\n", "abc"},
      {"abc\n", "abc"},
      {"abc\r\r\n", "abc\r"},
      {"\r\n", ""},
      {"\n", ""},
      {"a\rb\n", "a\rb"},
      {" x\t\n", " x\t"},
      {std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {"\xC3\xBC\n", "\xC3\xBC"},
  };
  for (const auto& c : cases) {
    RequestLineBuffer buffer;
    buffer.Append(c.bytes);
    std::string line;
    EXPECT_EQ(buffer.Extract(&line), Result::kLine) << c.bytes;
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(RequestLineBufferTest, LengthLimit) {
  const struct {
    std::string bytes;
    Result result;
  } cases[] = {
      {std::string(16384, 'a') + "\n", Result::kLine},
      {std::string(16383, 'a') + "\r\n", Result::kLine},
      {std::string(16385, 'a') + "\n", Result::kTooLong},
      {std::string(16384, 'a') + "\r\n", Result::kTooLong},
      {std::string(16384, 'a'), Result::kNeedMore},
      {std::string(16385, 'a'), Result::kTooLong},
  };
  for (const auto& c : cases) {
    RequestLineBuffer buffer;
    buffer.Append(c.bytes);
    std::string line;
    EXPECT_EQ(buffer.Extract(&line), c.result) << c.bytes.size();
  }
}

TEST(RequestLineBufferTest, ChunksAndFollowingLines) {
  RequestLineBuffer buffer;
  std::string line;
  buffer.Append("exa");
  EXPECT_EQ(buffer.Extract(&line), Result::kNeedMore);
  buffer.Append("mple.com\r");
  EXPECT_EQ(buffer.Extract(&line), Result::kNeedMore);
  buffer.Append("\nsecond\nthi");
  ASSERT_EQ(buffer.Extract(&line), Result::kLine);
  EXPECT_EQ(line, "example.com");
  ASSERT_EQ(buffer.Extract(&line), Result::kLine);
  EXPECT_EQ(line, "second");
  EXPECT_EQ(buffer.Extract(&line), Result::kNeedMore);
  EXPECT_EQ(buffer.size(), 3u);
}

TEST(RequestLineBufferTest, LimitCountsEveryByteBeforeTheLf) {
  // 10000 bytes, then 7000 more with the LF inside the second chunk.
  RequestLineBuffer buffer;
  std::string line;
  buffer.Append(std::string(10000, 'a'));
  EXPECT_EQ(buffer.Extract(&line), Result::kNeedMore);
  buffer.Append(std::string(6385, 'a') + "\n");
  EXPECT_EQ(buffer.Extract(&line), Result::kTooLong);
}

}  // namespace
}  // namespace vireod
