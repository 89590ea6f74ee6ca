#pragma once
// The compact encoding that messages and beacons are written in: unsigned LEB128 varints,
// zigzag i32, one-byte bools and option markers, length-prefixed texts, byte strings and
// lists, fixed byte arrays, and enums as their variant index followed by the variant's fields.
// Nothing is written around a value: no tags, names, lengths or padding beyond these rules.
//
// Two layers:
//  - `Writer` and `Reader`, the primitives, one call per wire value;
//  - `wire_write` / `wire_read`, which walk a whole value by its type. A record takes part by
//    naming its fields once, in wire order, in `static auto wire_fields(auto& self)` returning
//    `std::tie(self.a, self.b, ...)` (or through a `WireFields<T>` specialization for types
//    that cannot have the member); both directions walk that one list. A plain enum takes
//    part through `constexpr std::uint32_t wire_enum_count(E)`, found by argument lookup; an
//    enum with fields is a `std::variant` (or a type derived from one) of records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/expected.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

using Bytes = std::vector<std::uint8_t>;

enum class DecodeErrorKind : std::uint8_t {
  UnexpectedEnd,   // the input ends inside a value, or a length or count runs past the end
  BadVarint,       // the last allowed byte of a varint is out of range or wants more bytes
  BadBool,         // a bool byte other than 0 or 1
  BadUtf8,         // a text that is not UTF-8
  BadOption,       // an optional marker other than 0 or 1
  UnknownVariant,  // a message tag or an enum index that does not exist
};

// Why bytes could not be read as a value; each kind has one fixed text.
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::UnexpectedEnd;

  const char* text() const;
  // The invalid-data error a link reports for this failure: exactly the kind's text.
  Error to_error() const;

  friend constexpr bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = expected<T, DecodeError>;
using DecodeStatus = expected<void, DecodeError>;

inline unexpected<DecodeError> decode_fail(DecodeErrorKind kind) {
  return unexpected<DecodeError>(DecodeError{kind});
}

// The most item storage a list reserves before its items have arrived.
inline constexpr std::size_t kListReserveBytes = 1024 * 1024;

// How many items to reserve for a list of `count` items of `item_size` bytes each when
// `bytes_left` bytes of input follow the count: none when the input cannot hold that many
// items (every item takes at least one byte), else at most what fits in kListReserveBytes.
// A hostile count thus costs no memory beyond what the input itself can fill.
std::size_t list_reserve_count(std::uint64_t count, std::size_t bytes_left, std::size_t item_size);

// Appends wire values to a byte vector; made without a vector it only counts their bytes,
// which lets an encoder size its output before writing it. Writing never fails.
class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes& out) : out_(&out) {}

  // Bytes written (or counted) so far.
  std::size_t size() const { return size_; }

  void u8(std::uint8_t v) {
    if (out_) out_->push_back(v);
    ++size_;
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    u32((u << 1) ^ (v < 0 ? 0xFFFFFFFFu : 0u));
  }
  // The bytes as they are, without a length: byte[N].
  void raw(std::span<const std::uint8_t> bytes);
  // A `u64` byte length, then the UTF-8 bytes.
  void string(std::string_view text);
  // A `u64` count, then the bytes.
  void bytes(std::span<const std::uint8_t> bytes);
  // 1 when a value follows, 0 when it is absent.
  void option_marker(bool present) { u8(present ? 1 : 0); }
  // The item count of a list (u64).
  void count(std::uint64_t n) { u64(n); }
  void variant_index(std::uint32_t index) { u32(index); }

 private:
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }

  Bytes* out_ = nullptr;
  std::size_t size_ = 0;
};

// Reads wire values from the front of a byte slice, which must outlive the reader. Every read
// either takes its value's bytes or fails; texts and byte strings are copied out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input)
      : pos_(input.data()), end_(input.data() + input.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  // The bytes not read yet.
  std::span<const std::uint8_t> rest() const { return {pos_, remaining()}; }

  DecodeResult<std::uint8_t> u8() {
    if (pos_ == end_) return decode_fail(DecodeErrorKind::UnexpectedEnd);
    return *pos_++;
  }
  DecodeResult<bool> boolean();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint32_t> u32();
  DecodeResult<std::uint64_t> u64();
  DecodeResult<std::int32_t> i32();
  // The next `n` bytes as they are (byte[N]); a view into the input.
  DecodeResult<std::span<const std::uint8_t>> raw(std::size_t n);
  DecodeResult<std::string> string();
  DecodeResult<Bytes> bytes();
  // The same as views into the input, for reading into a string or vector that keeps its room.
  DecodeResult<std::string_view> string_view();
  DecodeResult<std::span<const std::uint8_t>> bytes_view();
  // True when a value follows, false when it is absent.
  DecodeResult<bool> option_marker();
  // The item count of a list (u64); reserve with list_reserve_count before reading items.
  DecodeResult<std::uint64_t> count() { return u64(); }
  // An enum's variant index, which must be below `variants`.
  DecodeResult<std::uint32_t> variant_index(std::uint32_t variants);

 private:
  DecodeResult<std::uint64_t> varint(int max_bytes, std::uint8_t max_last);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// ----- Walking whole values ---------------------------------------------------------------

// The field list of a record: by default its static `wire_fields`.
template <class T>
struct WireFields {
  template <class S>
  static auto get(S& self) -> decltype(T::wire_fields(self)) {
    return T::wire_fields(self);
  }
};

template <>
struct WireFields<Rect> {
  static auto get(auto& s) { return std::tie(s.x, s.y, s.w, s.h); }
};
// A desk place is the pair (x, y).
template <>
struct WireFields<Point> {
  static auto get(auto& s) { return std::tie(s.x, s.y); }
};
template <>
struct WireFields<Cell> {
  static auto get(auto& s) { return std::tie(s.node, s.name, s.screens, s.places); }
};
template <>
struct WireFields<Layout> {
  static auto get(auto& s) { return std::tie(s.cells, s.main, s.epoch); }
};

constexpr std::uint32_t wire_enum_count(Role) { return 2; }

namespace wire_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

// Finds the std::variant a type is or derives from.
template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <class T>
concept VariantLike = requires(T& t) { wire_detail::as_variant(t); };

template <class T>
concept PlainEnum = std::is_enum_v<T> && requires(T e) {
  { wire_enum_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <class T>
concept Record = requires(T& t, const T& c) {
  WireFields<T>::get(t);
  WireFields<T>::get(c);
};

template <class>
inline constexpr bool kUnsupported = false;

}  // namespace wire_detail

template <class T>
void wire_write(Writer& w, const T& v);
template <class T>
DecodeStatus wire_read(Reader& r, T& v);

namespace wire_detail {

template <class T, class R>
DecodeStatus assign(T& v, R&& result) {
  if (!result) return unexpected<DecodeError>(result.error());
  v = static_cast<T>(*std::forward<R>(result));
  return {};
}

template <class V, std::size_t... I>
DecodeStatus read_alternative(Reader& r, V& v, std::uint32_t index, std::index_sequence<I...>) {
  DecodeStatus st;
  (void)((index == I ? (st = wire_read(r, v.template emplace<I>()), true) : false) || ...);
  return st;
}

}  // namespace wire_detail

// Writes a value of any type that has a wire form.
template <class T>
void wire_write(Writer& w, const T& v) {
  using namespace wire_detail;
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    w.u16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.i32(v);
  } else if constexpr (std::is_same_v<T, NodeId>) {
    w.u64(v.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.bytes(v);
  } else if constexpr (IsByteArray<T>::value) {
    w.raw(v);
  } else if constexpr (IsOptional<T>::value) {
    w.option_marker(v.has_value());
    if (v) wire_write(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.count(v.size());
    for (const auto& item : v) wire_write(w, item);
  } else if constexpr (IsPair<T>::value) {
    wire_write(w, v.first);
    wire_write(w, v.second);
  } else if constexpr (PlainEnum<T>) {
    w.variant_index(static_cast<std::uint32_t>(v));
  } else if constexpr (VariantLike<T>) {
    const auto& var = as_variant(v);
    w.variant_index(static_cast<std::uint32_t>(var.index()));
    std::visit([&w](const auto& alt) { wire_write(w, alt); }, var);
  } else if constexpr (std::is_empty_v<T>) {
    // a variant or message without fields
  } else if constexpr (Record<T>) {
    std::apply([&w](const auto&... field) { (wire_write(w, field), ...); }, WireFields<T>::get(v));
  } else {
    static_assert(kUnsupported<T>, "this type has no wire form");
  }
}

// Reads a value of any type that has a wire form into `v`. On failure `v` holds whatever was
// read so far and must be thrown away.
template <class T>
DecodeStatus wire_read(Reader& r, T& v) {
  using namespace wire_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return assign(v, r.boolean());
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return assign(v, r.u8());
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return assign(v, r.u16());
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return assign(v, r.u32());
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(v, r.u64());
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return assign(v, r.i32());
  } else if constexpr (std::is_same_v<T, NodeId>) {
    return assign(v.value, r.u64());
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Assigned in place: a value read again into the same record reuses its room.
    auto text = r.string_view();
    if (!text) return unexpected<DecodeError>(text.error());
    v.assign(*text);
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto bytes = r.bytes_view();
    if (!bytes) return unexpected<DecodeError>(bytes.error());
    v.assign(bytes->begin(), bytes->end());
    return {};
  } else if constexpr (IsByteArray<T>::value) {
    auto bytes = r.raw(v.size());
    if (!bytes) return unexpected<DecodeError>(bytes.error());
    std::copy(bytes->begin(), bytes->end(), v.begin());
    return {};
  } else if constexpr (IsOptional<T>::value) {
    auto present = r.option_marker();
    if (!present) return unexpected<DecodeError>(present.error());
    if (!*present) {
      v.reset();
      return {};
    }
    return wire_read(r, v.emplace());
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    // Every item must take at least one byte, so that a count cannot outrun the input.
    static_assert(!std::is_empty_v<Item>, "list items must have a wire size");
    auto n = r.count();
    if (!n) return unexpected<DecodeError>(n.error());
    v.clear();
    v.reserve(list_reserve_count(*n, r.remaining(), sizeof(Item)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      if (auto st = wire_read(r, v.emplace_back()); !st) return st;
    }
    return {};
  } else if constexpr (IsPair<T>::value) {
    if (auto st = wire_read(r, v.first); !st) return st;
    return wire_read(r, v.second);
  } else if constexpr (PlainEnum<T>) {
    auto index = r.variant_index(static_cast<std::uint32_t>(wire_enum_count(T{})));
    if (!index) return unexpected<DecodeError>(index.error());
    v = static_cast<T>(*index);
    return {};
  } else if constexpr (VariantLike<T>) {
    auto& var = as_variant(v);
    constexpr std::size_t kCount = std::variant_size_v<std::remove_reference_t<decltype(var)>>;
    auto index = r.variant_index(static_cast<std::uint32_t>(kCount));
    if (!index) return unexpected<DecodeError>(index.error());
    return read_alternative(r, var, *index, std::make_index_sequence<kCount>{});
  } else if constexpr (std::is_empty_v<T>) {
    return {};
  } else if constexpr (Record<T>) {
    return std::apply(
        [&r](auto&... field) {
          DecodeStatus st;
          (void)((st = wire_read(r, field)) && ...);
          return st;
        },
        WireFields<T>::get(v));
  } else {
    static_assert(kUnsupported<T>, "this type has no wire form");
  }
}

// The encoded bytes of one value, sized before they are written.
template <class T>
Bytes encode_value(const T& v) {
  Writer counter;
  wire_write(counter, v);
  Bytes out;
  out.reserve(counter.size());
  Writer w(out);
  wire_write(w, v);
  return out;
}

// Reads one value from the start of `input`; bytes after it are ignored.
template <class T>
DecodeResult<T> decode_value(std::span<const std::uint8_t> input) {
  Reader r(input);
  T v{};
  if (auto st = wire_read(r, v); !st) return unexpected<DecodeError>(st.error());
  return v;
}

}  // namespace tndl

template <>
struct fmt::formatter<tndl::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const tndl::DecodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
