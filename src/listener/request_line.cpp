#include "listener/request_line.h"

#include <cstring>

namespace vireod {

TRequestLineBuffer::Result TRequestLineBuffer::Extract(std::string* line) {
  const void* lf = nullptr;
  if (searched_ < buffer_.size())
    lf = std::memchr(buffer_.data() + searched_, '\n', buffer_.size() - searched_);
  if (lf == nullptr) {
    searched_ = buffer_.size();
    return buffer_.size() > max_line_length_ ? Result::kTooLong : Result::kNeedMore;
  }
  const size_t p = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.data());
  if (p > max_line_length_) return Result::kTooLong;
  size_t length = p;
  if (length >= 1 && buffer_[length - 1] == '\r') --length;
  line->assign(buffer_, 0, length);
  buffer_.erase(0, p + 1);
  searched_ = 0;  // what followed the LF has not been searched yet
  return Result::kLine;
}

}  // namespace vireod
