#pragma once
// COM for the install and network code: an owner of one interface pointer, the apartment a
// function opens for its own use, BSTR texts, and the texts of failed calls.

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <utility>

namespace tndl::win {

// Owns one reference to a COM object; released, never deleted.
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

// A single-threaded apartment on this thread for the life of the object; undone only when
// this object made it.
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

// A BSTR freed when it goes.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR get() const { return b_; }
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
// The message of a failed COM call: the description the call left in the thread's error
// object when there is one, else the system's message; the code only when neither says more.
std::string windows_error_text(HRESULT hr);

}  // namespace tndl::win
