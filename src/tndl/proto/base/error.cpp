#include "tndl/proto/base/error.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace tndl {
namespace {

ErrorKind kind_of(int code) {
#ifdef _WIN32
  switch (code) {
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ErrorKind::TimedOut;
    case WSAECONNRESET:
    case ERROR_NETNAME_DELETED:
      return ErrorKind::ConnectionReset;
    case WSAECONNABORTED:
    case ERROR_CONNECTION_ABORTED:
    case WSA_OPERATION_ABORTED:
      return ErrorKind::ConnectionAborted;
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
      return ErrorKind::ConnectionRefused;
    case WSAENOTCONN:
      return ErrorKind::NotConnected;
    case WSAESHUTDOWN:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return ErrorKind::BrokenPipe;
    case WSAEADDRINUSE:
      return ErrorKind::AddrInUse;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case WSAEACCES:
      return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::AlreadyExists;
    case WSAEINTR:
      return ErrorKind::Interrupted;
    case WSAEINVAL:
    case ERROR_INVALID_PARAMETER:
      return ErrorKind::InvalidInput;
    case WSAEWOULDBLOCK:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
#else
  switch (code) {
    case ETIMEDOUT:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::TimedOut;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINTR:
      return ErrorKind::Interrupted;
    case EINVAL:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Other;
  }
#endif
}

std::string system_message(int code) {
#ifdef _WIN32
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                           nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Unknown error";
  return text;
#else
  char buf[256];
  // GNU strerror_r returns the message (which may or may not use buf).
  return std::string(strerror_r(code, buf, sizeof buf));
#endif
}

}  // namespace

Error Error::os(int code) {
  Error e(kind_of(code), system_message(code) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

Error Error::last_os() {
#ifdef _WIN32
  return os(static_cast<int>(GetLastError()));
#else
  return os(errno);
#endif
}

Error Error::last_socket() {
#ifdef _WIN32
  return os(WSAGetLastError());
#else
  return os(errno);
#endif
}

Error Error::context(std::string_view what) const {
  Error e = *this;
  e.text_ = std::string(what) + ": " + text_;
  return e;
}

}  // namespace tndl
