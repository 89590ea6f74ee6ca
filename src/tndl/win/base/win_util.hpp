#pragma once
// Small pieces every file of the Windows layer uses: owners of Windows handles, texts between
// UTF-8 and UTF-16, and the errors of failed Windows calls.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// UTF-16 from UTF-8; invalid bytes become U+FFFD.
std::wstring to_wide(std::string_view text);
// UTF-8 from UTF-16; none when the text holds an unpaired surrogate.
std::optional<std::string> from_wide(std::wstring_view text);
// UTF-8 from UTF-16 for log lines and the like: unpaired surrogates become U+FFFD.
std::string from_wide_lossy(std::wstring_view text);
// An environment variable of this process; none when it is not set.
std::optional<std::wstring> env_value(const wchar_t* name);
// The UTF-16 units of a path as they are, unpaired surrogates included.
inline std::u16string units_of(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}
// The path of UTF-16 units as they are: the way back from units_of.
inline std::filesystem::path path_of_units(std::u16string_view u) {
  return std::filesystem::path(std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size()));
}

// The error of the last failed Windows call on this thread, with the system's message.
inline Error last_error() { return Error::last_os(); }
// The error of a Windows error code or an HRESULT of the Win32 facility.
inline Error error_of(DWORD code) { return Error::os(static_cast<int>(code)); }

// Owns one object and frees it with `Free` when it goes away; moves, never copies.
template <class T, auto Free, T Empty = T{}>
class Unique {
 public:
  Unique() = default;
  explicit Unique(T value) : value_(value) {}
  ~Unique() { reset(); }
  Unique(Unique&& o) noexcept : value_(std::exchange(o.value_, Empty)) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) {
      reset();
      value_ = std::exchange(o.value_, Empty);
    }
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  T get() const { return value_; }
  explicit operator bool() const { return value_ != Empty; }
  T release() { return std::exchange(value_, Empty); }
  void reset(T value = Empty) {
    if (value_ != Empty) Free(value_);
    value_ = value;
  }

 private:
  T value_ = Empty;
};

inline void close_handle(HANDLE h) { CloseHandle(h); }
inline void destroy_window(HWND w) { DestroyWindow(w); }
inline void delete_gdi(HGDIOBJ o) { DeleteObject(o); }
inline void destroy_icon(HICON i) { DestroyIcon(i); }
inline void destroy_menu(HMENU m) { DestroyMenu(m); }
inline void unhook(HHOOK h) { UnhookWindowsHookEx(h); }
inline void local_free(HLOCAL p) { LocalFree(p); }

using UniqueHandle = Unique<HANDLE, close_handle>;
using UniqueWindow = Unique<HWND, destroy_window>;
using UniqueBitmap = Unique<HBITMAP, delete_gdi>;
using UniqueIcon = Unique<HICON, destroy_icon>;
using UniqueMenu = Unique<HMENU, destroy_menu>;
using UniqueHook = Unique<HHOOK, unhook>;

// The module of this program (the .exe, or the test executable).
HINSTANCE this_module();

// A top-down 32-bit BGRA DIB section of w × h pixels for the device context (none: the
// screen's), with its pixels in `bits`; null, with `bits` null, when it cannot be made.
HBITMAP create_bgra_dib(HDC dc, int w, int h, std::uint8_t*& bits);

// An icon of size × size from a colour bitmap whose alpha gives the shape (an empty mask);
// CreateIconIndirect copies the bitmap, so the caller keeps it. Null when it cannot be made.
HICON icon_from_colour(HBITMAP colour, int size);

// Window handles as the engine and the list file carry them.
inline std::uint64_t handle_value(HWND w) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w)); }
inline HWND window_of(std::uint64_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }

}  // namespace tndl::win
