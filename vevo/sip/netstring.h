// Netstring framing ("5:hello,") as baresip's ctrl_tcp speaks it: fed the
// bytes of a stream in whatever pieces they arrive, it hands out each
// complete message once.
#pragma once

#include <cstddef>
#include <string>

namespace vevo::sip {

// "LENGTH:BYTES,"
std::string netstring(const std::string &payload);

class NetstringReader {
 public:
  enum class Result { message, incomplete, garbage };

  // A message longer than this is taken as garbage: ctrl_tcp's own are a
  // few hundred bytes.
  static constexpr size_t kMaxMessage = 1 << 20;

  void feed(const char *bytes, size_t length) { buffer_.append(bytes, length); }
  // The next complete message, if the bytes fed so far hold one. Once the
  // stream is garbage it stays so: a framing error cannot be resynchronised.
  Result next(std::string *message);

 private:
  std::string buffer_;
  size_t start_ = 0;  // where the next message begins in buffer_
  bool broken_ = false;
};

}  // namespace vevo::sip
