#pragma once
// COM for setup's short uses (the scheduler, the firewall, shell links): an apartment for the
// duration of one use, owners of interface pointers and of BSTRs, and the error of an HRESULT.

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// A single-threaded apartment on this thread while it lives; uninitialised again only when
// this object initialised it.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT hr_;
};

// One reference of a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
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

// A BSTR owned until it goes away.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::wstring_view s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  explicit Bstr(std::string_view utf8);
  ~Bstr() {
    if (b_) SysFreeString(b_);
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }
  BSTR* put() {
    if (b_) SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::wstring_view view() const { return b_ ? std::wstring_view(b_, SysStringLen(b_)) : std::wstring_view(); }

 private:
  BSTR b_ = nullptr;
};

// The system's message for an HRESULT followed by "(0x8007000D)"; the code alone without one.
Error com_error(HRESULT hr);

}  // namespace tndl::win
