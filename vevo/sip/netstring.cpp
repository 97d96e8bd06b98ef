#include "netstring.h"

namespace vevo::sip {

std::string netstring(const std::string &payload) {
  return std::to_string(payload.size()) + ":" + payload + ",";
}

NetstringReader::Result NetstringReader::next(std::string *message) {
  if (broken_) return Result::garbage;
  // Digits of kMaxMessage, so a length field cannot overflow.
  constexpr size_t kMaxDigits = 7;
  size_t length = 0;
  size_t pos = start_;
  for (; pos < buffer_.size() && buffer_[pos] != ':'; ++pos) {
    const char c = buffer_[pos];
    if (c < '0' || c > '9' || pos - start_ >= kMaxDigits) {
      broken_ = true;
      return Result::garbage;
    }
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (pos == buffer_.size()) return Result::incomplete;
  if (pos == start_ || length > kMaxMessage) {
    broken_ = true;
    return Result::garbage;
  }
  const size_t body = pos + 1;
  if (buffer_.size() < body + length + 1) return Result::incomplete;
  if (buffer_[body + length] != ',') {
    broken_ = true;
    return Result::garbage;
  }
  message->assign(buffer_, body, length);
  start_ = body + length + 1;
  // Drop what has been handed out once it is most of the buffer, so the
  // buffer stays about one message long without moving bytes every time.
  if (start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Result::message;
}

}  // namespace vevo::sip
