// The receive buffer of a connection and the rule that cuts the request
// line out of it. Pure logic: the socket side lives in connection_loop.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vireod {

inline constexpr size_t kMaxLineLength = 16384;

class RequestLineBuffer {
 public:
  enum class Result { kLine, kNeedMore, kTooLong };

  explicit RequestLineBuffer(size_t max_line_length = kMaxLineLength)
      : max_line_length_(max_line_length) {}

  // Room for `n` more bytes at the end of the buffer, to be filled (by a
  // socket read, say) and then made part of it with Commit. The memory is
  // not initialised: pages a read does not touch cost nothing.
  char* Reserve(size_t n);
  void Commit(size_t n) { end_ += n; }
  void Append(std::string_view bytes);

  // Searches only bytes not searched before for an LF. With P bytes in front
  // of it (a CR among them counted): P > max gives kTooLong; otherwise the
  // line and its LF leave the buffer, *line gets the line without the LF and
  // without one CR directly before it. Without an LF: kTooLong once the
  // buffer holds more than max bytes, else kNeedMore.
  Result Extract(std::string* line);

  size_t size() const { return end_ - begin_; }
  // The bytes not taken out yet, and taking the first `n` of them out (a
  // PROXY protocol header in front of the request).
  std::string_view Unread() const {
    return data_ ? std::string_view(data_.get() + begin_, size()) : std::string_view();
  }
  void Consume(size_t n);

 private:
  const size_t max_line_length_;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0, end_ = 0;  // unread bytes are data_[begin_, end_)
  size_t searched_ = 0;         // unread bytes already known to hold no LF
};

}  // namespace vireod
