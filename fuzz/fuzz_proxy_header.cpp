// ParseProxyHeader on arbitrary bytes and on headers written by an encoder of
// its own from fields the input chooses.
//
// Input: one byte picks the mode. Even: the rest is parsed as it stands.
// Odd: the next bytes choose a header (version, command, family, addresses in
// one of several textual forms, ports, TLVs), the rest is appended as what
// the client sent after it, and the header must parse back to those fields.
//
// Either way, every prefix of the bytes is parsed as well: the results must
// run kNeedMore ... kNeedMore, then either kDone from exactly the header's
// length on, always with the same header, or kMalformed to the end. So a
// kMalformed is never premature, a kDone never reads past the input nor
// changes when more bytes arrive.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy_protocol.h"

namespace {

using vireod::IpAddress;
using vireod::ProxyHeader;
using Result = vireod::ProxyParseResult;

// Enough for the longest version 2 header and some bytes after it.
constexpr size_t kMaxInput = 2 * (16 + vireod::kMaxProxyV2Length);

[[noreturn]] void Fail(const char* what, std::string_view data, size_t n) {
  std::fprintf(stderr, "%s (first %zu of %zu bytes):\n", what, n, data.size());
  for (size_t i = 0; i < data.size() && i < 256; ++i)
    std::fprintf(stderr, "%02x%s", static_cast<uint8_t>(data[i]), i % 32 == 31 ? "\n" : " ");
  std::fprintf(stderr, "\n");
  std::abort();
}

bool Same(const ProxyHeader& a, const ProxyHeader& b) {
  return a.local == b.local && a.source == b.source && a.source_port == b.source_port &&
         a.destination == b.destination && a.destination_port == b.destination_port;
}

struct Outcome {
  Result result;
  ProxyHeader header;
  size_t length = 0;
};

// Parses every prefix of `data` and checks the order of the results; gives
// the result for the whole of it.
Outcome ParseAllPrefixes(std::string_view data) {
  Outcome end{Result::kNeedMore, {}, 0};
  for (size_t n = 0; n <= data.size(); ++n) {
    Outcome now{Result::kNeedMore, {}, 0};
    now.result = vireod::ParseProxyHeader(data.substr(0, n), &now.header, &now.length);
    if (end.result == Result::kNeedMore) {
      if (now.result == Result::kDone) {
        if (now.length != n) Fail("kDone before or after the header's end", data, n);
        const bool v1 = data[0] == 'P';
        if (v1 ? n > vireod::kMaxProxyV1Length : n > 16 + vireod::kMaxProxyV2Length)
          Fail("header longer than allowed", data, n);
        if (!now.header.local && now.header.source.family() != now.header.destination.family())
          Fail("source and destination of different families", data, n);
      }
      end = now;
    } else if (now.result != end.result) {
      Fail(end.result == Result::kDone ? "kDone changed as bytes were added"
                                       : "kMalformed before a valid header or a prefix of one",
           data, n);
    } else if (now.result == Result::kDone &&
               (now.length != end.length || !Same(now.header, end.header))) {
      Fail("kDone gave another header as bytes were added", data, n);
    }
  }
  return end;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t Two() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  std::string Take(size_t n) {
    std::string bytes;
    while (n-- > 0) bytes += static_cast<char>(Byte());
    return bytes;
  }
  std::string_view Rest() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const uint8_t* data_;
  size_t size_;
};

std::string Dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// IPv6 text in one of the forms inet_pton reads: inet_ntop's, every group
// written out (plain or zero-padded upper case), or any one run of zero
// groups compressed; optionally the last 32 bits as a dotted quad.
std::string V6Text(const uint8_t* b, uint8_t style) {
  if ((style & 3) == 0) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, text, sizeof text);
    return text;
  }
  const bool tail = style & 0x80;
  const int count = tail ? 6 : 8;
  unsigned groups[8];
  std::string tokens[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    char token[8];
    std::snprintf(token, sizeof token, (style & 3) == 2 ? "%04X" : "%x", groups[i]);
    tokens[i] = token;
  }
  // The zero run to compress: the first one at or after a chosen group.
  int start = count, end = count;
  if ((style & 3) == 3) {
    for (start = (style >> 2) % count; start < count && groups[start] != 0;) ++start;
    for (end = start; end < count && groups[end] == 0;) ++end;
  }
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i == start) {
      text += "::";
      i = end - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with("::")) text += ':';
    text += tokens[i];
  }
  if (tail) text += (text.ends_with("::") ? "" : ":") + Dotted(b + 12);
  return text;
}

struct Built {
  std::string bytes;
  Result result;  // kDone, or kMalformed for a version 1 line past 107 bytes
  ProxyHeader header;
};

Built BuildV1(Reader& in) {
  const uint8_t kind = in.Byte();
  if (kind % 3 == 2) {
    std::string line = "PROXY UNKNOWN";
    if (kind & 0x80) {
      line += ' ';
      for (char c : in.Take(in.Byte() % 128)) line += c == '\r' || c == '\n' ? ' ' : c;
    }
    line += "\r\n";
    ProxyHeader local;
    local.local = true;
    return {line, line.size() <= vireod::kMaxProxyV1Length ? Result::kDone : Result::kMalformed,
            local};
  }
  const bool v4 = kind % 3 == 0;
  ProxyHeader header;
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = in.Take(v4 ? 4 : 16);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    IpAddress& address = i == 0 ? header.source : header.destination;
    if (v4) {
      address =
          IpAddress::V4(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
      text[i] = Dotted(b);
    } else {
      address = IpAddress::V6(std::span<const uint8_t, 16>(b, 16));
      text[i] = V6Text(b, in.Byte());
    }
  }
  header.source_port = in.Two();
  header.destination_port = in.Two();
  const std::string line = std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + text[0] + " " +
                           text[1] + " " + std::to_string(header.source_port) + " " +
                           std::to_string(header.destination_port) + "\r\n";
  return {line, line.size() <= vireod::kMaxProxyV1Length ? Result::kDone : Result::kMalformed,
          header};
}

std::string Big16(size_t value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

Built BuildV2(Reader& in) {
  static constexpr uint8_t kFamilies[] = {0x11, 0x21, 0x00, 0x01, 0x02,
                                          0x10, 0x20, 0x30, 0x31, 0x32};
  const uint8_t choice = in.Byte();
  const bool proxy = choice & 0x80;
  const uint8_t family = proxy ? kFamilies[(choice & 0x7F) % std::size(kFamilies)] : in.Byte();
  ProxyHeader header;
  header.local = !proxy || (family != 0x11 && family != 0x21);
  std::string block;
  if (!header.local) {
    const bool v4 = family == 0x11;
    const std::string source = in.Take(v4 ? 4 : 16), destination = in.Take(v4 ? 4 : 16);
    const auto address = [v4](const std::string& bytes) {
      const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
      return v4 ? IpAddress::V4(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
                                b[3])
                : IpAddress::V6(std::span<const uint8_t, 16>(b, 16));
    };
    header.source = address(source);
    header.destination = address(destination);
    header.source_port = in.Two();
    header.destination_port = in.Two();
    block = source + destination + Big16(header.source_port) + Big16(header.destination_port);
    // TLVs of chosen types and sizes, as many as fit.
    for (int count = in.Byte() % 8; count > 0; --count) {
      const size_t room = vireod::kMaxProxyV2Length - block.size();
      if (room < 3) break;
      const size_t size = in.Two() % (room - 2);
      block += static_cast<char>(in.Byte()) + Big16(size) + std::string(size, 'v');
    }
  } else {
    // Whatever a local header carries is skipped unread; AF_UNIX with a
    // transport needs room for its two 108-byte addresses.
    const size_t minimum = proxy && family >> 4 == 3 && (family & 0x0F) != 0 ? 216 : 0;
    block = std::string(minimum + in.Two() % (vireod::kMaxProxyV2Length - minimum + 1), 'x');
  }
  const std::string bytes = std::string("\r\n\r\n\0\r\nQUIT\n", 12) +
                            static_cast<char>(proxy ? 0x21 : 0x20) + static_cast<char>(family) +
                            Big16(block.size()) + block;
  if (header.local) header = ProxyHeader{true, {}, 0, {}, 0};
  return {bytes, Result::kDone, header};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  if ((data[0] & 1) == 0) {
    ParseAllPrefixes(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  Reader in(data + 1, size - 1);
  const Built built = data[0] & 2 ? BuildV2(in) : BuildV1(in);
  const std::string input = built.bytes + std::string(in.Rest());
  const Outcome got = ParseAllPrefixes(input);
  if (got.result != built.result)
    Fail(built.result == Result::kDone ? "a built header did not parse"
                                       : "a line past 107 bytes was accepted",
         input, input.size());
  if (got.result == Result::kDone &&
      (got.length != built.bytes.size() || !Same(got.header, built.header)))
    Fail("a built header parsed to other fields", input, input.size());
  return 0;
}
