#pragma once
// COM for the Windows layer's short uses (the scheduler, the firewall, shell links, the network
// list, signatures): an apartment for the duration of one use, owners of interface pointers
// and of BSTRs, and the texts of failed calls.

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// A single-threaded apartment (or what `flags` ask for) on this thread while it lives;
// uninitialised again only when this object initialised it.
class ComApartment {
 public:
  explicit ComApartment(DWORD flags = COINIT_APARTMENTTHREADED) : hr_(CoInitializeEx(nullptr, flags)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT hr_;
};

// Owns one reference to a COM object; released, never deleted.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}  // takes over a reference the caller holds
  ~ComRef() { reset(); }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases the object held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A BSTR freed when it goes.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::wstring_view s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  explicit Bstr(std::string_view utf8);
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::wstring_view view() const { return b_ ? std::wstring_view(b_, SysStringLen(b_)) : std::wstring_view(); }
  // The text (invalid UTF-16 replaced); empty for none.
  std::string text() const;

 private:
  BSTR b_ = nullptr;
};

// The system's message for an HRESULT, without the code; empty when Windows has none.
std::string system_message(HRESULT hr);
// "{message} (0x{code})" with eight upper-case hexadecimal digits; the code alone without a
// message.
std::string hresult_text(HRESULT hr);
// The same text as an error.
Error com_error(HRESULT hr);
// The message of a failed COM call: the description the call left in the thread's error
// object when there is one, else the system's message; the code only when neither says more.
std::string windows_error_text(HRESULT hr);

}  // namespace tndl::win
