#pragma once
// Errors are values: one plain lower-case sentence, an optional operating-system error
// number, and a kind that lets callers tell a timeout or a closed connection apart without
// parsing the text.

#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/expected.hpp"

namespace tndl {

enum class ErrorKind {
  Other,
  InvalidData,       // bytes from outside that do not make sense
  InvalidInput,      // a caller's argument that cannot be used
  TimedOut,          // a timeout (a socket timeout shows as this on every system)
  UnexpectedEof,     // the other side closed before the expected bytes
  ConnectionReset,
  ConnectionAborted,
  ConnectionRefused,
  NotConnected,
  BrokenPipe,
  AddrInUse,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  Unsupported,
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An operating-system error: errno natively, GetLastError or WSAGetLastError on Windows.
  // Its text is the system's message followed by " (os error N)".
  static Error os(int code);
  // The error of the last failed call on this thread (errno or GetLastError).
  static Error last_os();
  // The error of the last failed socket call on this thread (errno or WSAGetLastError).
  static Error last_socket();

  static Error invalid_data(std::string text) { return {ErrorKind::InvalidData, std::move(text)}; }
  static Error invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The operating-system error number, or 0 when the error did not come from the system.
  int os_code() const { return os_code_; }

  // "{context}: {text}", keeping the kind and the system code.
  Error context(std::string_view what) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
  int os_code_ = 0;
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }
inline unexpected<Error> fail(std::string text) { return unexpected<Error>(Error(std::move(text))); }
inline unexpected<Error> fail(ErrorKind kind, std::string text) {
  return unexpected<Error>(Error(kind, std::move(text)));
}

}  // namespace tndl

// Errors print as their text in fmt format strings.
#include <fmt/format.h>
template <>
struct fmt::formatter<tndl::Error> : fmt::formatter<std::string_view> {
  auto format(const tndl::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
