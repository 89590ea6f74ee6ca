#pragma once
// Reading a fuzz input piece by piece: every read takes what is left and gives zeros (or
// empty texts) once the input is used up, so a target never has to check lengths.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tndl::fuzzing {

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  std::span<const std::uint8_t> rest() const { return data_; }

  std::uint8_t u8() {
    if (data_.empty()) return 0;
    const std::uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() { return (std::uint32_t{u16()} << 16) | u16(); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  // Up to `n` bytes.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  // A length byte, then up to that many bytes.
  std::span<const std::uint8_t> short_bytes() { return bytes(u8()); }
  std::string short_text() {
    auto b = short_bytes();
    return std::string(b.begin(), b.end());
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Ends the run with a message: the invariant a target checks does not hold.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

}  // namespace tndl::fuzzing
