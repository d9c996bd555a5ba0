// RequestLineBuffer fed in chunks chosen by the input, compared after every
// Extract with the rule applied afresh to everything received so far, which
// is what its incremental search must be equivalent to.
//
// Input: one byte picks the limit (high bit: the real 16384, else 0-63 so
// short inputs reach it), then chunks, each a control byte c:
//   c & 0x40: two more bytes, a filler and a low count: (c & 0x3F) << 8 | low
//             copies of the filler, enough to pass 16384 in two chunks (an LF
//             filler becomes CR: thousands of empty lines only cost time);
//   else:     the next c & 0x3F input bytes as they are;
//   c & 0x80: Extract until it gives no line (always done at the end).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "listener/request_line.h"

namespace {

using vireod::RequestLineBuffer;
using Result = RequestLineBuffer::Result;

struct Model {
  size_t max;
  std::string received;
  size_t start = 0;  // received[start...] is still buffered

  size_t size() const { return received.size() - start; }
  Result Extract(std::string* line) {
    const size_t lf = received.find('\n', start);
    if (lf == std::string::npos) return size() > max ? Result::kTooLong : Result::kNeedMore;
    if (lf - start > max) return Result::kTooLong;
    const size_t end = lf > start && received[lf - 1] == '\r' ? lf - 1 : lf;
    *line = received.substr(start, end - start);
    start = lf + 1;
    return Result::kLine;
  }
};

// Extracts until there is no line; gives the last result.
Result ExtractBoth(RequestLineBuffer& buffer, Model& model) {
  for (;;) {
    std::string got_line, want_line;
    const Result got = buffer.Extract(&got_line);
    const Result want = model.Extract(&want_line);
    if (got != want || got_line != want_line || buffer.size() != model.size()) {
      std::fprintf(stderr,
                   "limit %zu: Extract gave %d \"%s\" leaving %zu bytes, expected %d \"%s\" "
                   "leaving %zu\n",
                   model.max, static_cast<int>(got), got_line.c_str(), buffer.size(),
                   static_cast<int>(want), want_line.c_str(), model.size());
      std::abort();
    }
    if (got != Result::kLine) return got;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool real = (data[0] & 0x80) != 0;
  RequestLineBuffer buffer = real ? RequestLineBuffer() : RequestLineBuffer(data[0] & 0x3F);
  Model model{real ? vireod::kMaxLineLength : static_cast<size_t>(data[0] & 0x3F), {}, 0};

  size_t i = 1;
  std::string chunk;
  // Past a few times the limit, more bytes only cost time.
  while (i < size && model.received.size() < 8 * vireod::kMaxLineLength) {
    const uint8_t c = data[i++];
    if (c & 0x40) {
      if (size - i < 2) break;
      chunk.assign(static_cast<size_t>(c & 0x3F) << 8 | data[i + 1],
                   data[i] == '\n' ? '\r' : static_cast<char>(data[i]));
      i += 2;
    } else {
      const size_t n = std::min<size_t>(c & 0x3F, size - i);
      chunk.assign(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
    buffer.Append(chunk);
    model.received += chunk;
    // The connection gives up at kTooLong, so nothing after it matters.
    if ((c & 0x80) && ExtractBoth(buffer, model) == Result::kTooLong) return 0;
  }
  ExtractBoth(buffer, model);
  return 0;
}
