// The fuzzer's bytes read as a stream of small decisions. Past the end
// every read yields zero, so any input, the empty one too, is a whole
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class ByteReader {
public:
  ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }

  uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  bool flag() { return byte() & 1; }
  // One of `count` choices.
  unsigned pick(unsigned count) { return byte() % count; }

  int32_t int32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
      value = value << 8 | byte();
    return static_cast<int32_t>(value);
  }

  // Up to `max_length` bytes, length first; NUL bytes end C strings, so
  // they are left out.
  std::string text(size_t max_length) {
    const size_t length = byte() % (max_length + 1);
    std::string result;
    for (size_t i = 0; i < length && !empty(); i++) {
      const char c = static_cast<char>(byte());
      if (c != '\0')
        result.push_back(c);
    }
    return result;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

} // namespace fuzz
