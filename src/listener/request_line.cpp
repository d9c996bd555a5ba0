#include "listener/request_line.h"

#include <algorithm>
#include <cstring>

namespace vireod {

char* RequestLineBuffer::Reserve(size_t n) {
  if (capacity_ - end_ >= n) return data_.get() + end_;
  const size_t used = size();
  if (capacity_ - used >= n) {
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    const size_t capacity = std::max(2 * capacity_, used + n);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0) std::memcpy(grown.get(), data_.get() + begin_, used);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = used;
  return data_.get() + end_;
}

void RequestLineBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void RequestLineBuffer::Consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  searched_ = 0;
}

RequestLineBuffer::Result RequestLineBuffer::Extract(std::string* line) {
  const char* const unread = data_.get() + begin_;
  const void* lf = nullptr;
  if (searched_ < size()) lf = std::memchr(unread + searched_, '\n', size() - searched_);
  if (lf == nullptr) {
    searched_ = size();
    return size() > max_line_length_ ? Result::kTooLong : Result::kNeedMore;
  }
  const size_t p = static_cast<size_t>(static_cast<const char*>(lf) - unread);
  if (p > max_line_length_) return Result::kTooLong;
  size_t length = p;
  if (length >= 1 && unread[length - 1] == '\r') --length;
  line->assign(unread, length);
  begin_ += p + 1;
  if (begin_ == end_) begin_ = end_ = 0;
  searched_ = 0;  // what followed the LF has not been searched yet
  return Result::kLine;
}

}  // namespace vireod
