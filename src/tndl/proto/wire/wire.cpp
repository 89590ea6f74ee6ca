#include "tndl/proto/wire/wire.hpp"

#include <algorithm>
#include <cstring>

#include "tndl/proto/files/fs.hpp"

namespace tndl {

const char* DecodeError::text() const {
  switch (kind) {
    case DecodeErrorKind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeErrorKind::BadVarint:
      return "A varint did not end within the bytes its type allows";
    case DecodeErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeErrorKind::BadOption:
      return "The marker of an optional value was neither 0 nor 1";
    case DecodeErrorKind::UnknownVariant:
      return "Deserialization failed: unknown variant";
  }
  return "Deserialization failed: unknown variant";
}

Error DecodeError::to_error() const { return Error::invalid_data(text()); }

std::size_t list_reserve_count(std::uint64_t count, std::size_t bytes_left, std::size_t item_size) {
  if (count > bytes_left) return 0;
  const std::size_t most = kListReserveBytes / std::max<std::size_t>(item_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, most));
}

// ----- Writer ----------------------------------------------------------------------------

void Writer::raw(std::span<const std::uint8_t> bytes) {
  if (out_) out_->insert(out_->end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
}

void Writer::string(std::string_view text) {
  count(text.size());
  raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void Writer::bytes(std::span<const std::uint8_t> bytes) {
  count(bytes.size());
  raw(bytes);
}

// ----- Reader ----------------------------------------------------------------------------

// Unsigned LEB128 of at most `max_bytes` bytes, whose last allowed byte must have its high
// bit clear and be at most `max_last` (the bits of the type that are left). Over-long forms
// within the limit are accepted.
DecodeResult<std::uint64_t> Reader::varint(int max_bytes, std::uint8_t max_last) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ == end_) return decode_fail(DecodeErrorKind::UnexpectedEnd);
    const std::uint8_t b = *pos_++;
    if (i == max_bytes - 1 && b > max_last) return decode_fail(DecodeErrorKind::BadVarint);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  // Unreachable: the last byte either ends the value or fails above.
  return decode_fail(DecodeErrorKind::BadVarint);
}

DecodeResult<std::uint16_t> Reader::u16() {
  auto v = varint(3, 0x03);
  if (!v) return unexpected<DecodeError>(v.error());
  return static_cast<std::uint16_t>(*v);
}

DecodeResult<std::uint32_t> Reader::u32() {
  auto v = varint(5, 0x0F);
  if (!v) return unexpected<DecodeError>(v.error());
  return static_cast<std::uint32_t>(*v);
}

DecodeResult<std::uint64_t> Reader::u64() { return varint(10, 0x01); }

DecodeResult<std::int32_t> Reader::i32() {
  auto u = u32();
  if (!u) return unexpected<DecodeError>(u.error());
  return static_cast<std::int32_t>((*u >> 1) ^ (0u - (*u & 1u)));
}

DecodeResult<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return unexpected<DecodeError>(b.error());
  if (*b > 1) return decode_fail(DecodeErrorKind::BadBool);
  return *b == 1;
}

DecodeResult<bool> Reader::option_marker() {
  auto b = u8();
  if (!b) return unexpected<DecodeError>(b.error());
  if (*b > 1) return decode_fail(DecodeErrorKind::BadOption);
  return *b == 1;
}

DecodeResult<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
  if (n > remaining()) return decode_fail(DecodeErrorKind::UnexpectedEnd);
  std::span<const std::uint8_t> out(pos_, n);
  pos_ += n;
  return out;
}

DecodeResult<std::string_view> Reader::string_view() {
  auto n = count();
  if (!n) return unexpected<DecodeError>(n.error());
  if (*n > remaining()) return decode_fail(DecodeErrorKind::UnexpectedEnd);
  const std::string_view text(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(*n));
  if (!is_valid_utf8(text)) return decode_fail(DecodeErrorKind::BadUtf8);
  pos_ += text.size();
  return text;
}

DecodeResult<std::string> Reader::string() {
  auto text = string_view();
  if (!text) return unexpected<DecodeError>(text.error());
  return std::string(*text);
}

DecodeResult<std::span<const std::uint8_t>> Reader::bytes_view() {
  auto n = count();
  if (!n) return unexpected<DecodeError>(n.error());
  if (*n > remaining()) return decode_fail(DecodeErrorKind::UnexpectedEnd);
  std::span<const std::uint8_t> out(pos_, static_cast<std::size_t>(*n));
  pos_ += *n;
  return out;
}

DecodeResult<Bytes> Reader::bytes() {
  auto bytes = bytes_view();
  if (!bytes) return unexpected<DecodeError>(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

DecodeResult<std::uint32_t> Reader::variant_index(std::uint32_t variants) {
  auto index = u32();
  if (!index) return unexpected<DecodeError>(index.error());
  if (*index >= variants) return decode_fail(DecodeErrorKind::UnknownVariant);
  return *index;
}

}  // namespace tndl
