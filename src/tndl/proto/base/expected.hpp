#pragma once
// tndl::expected is std::expected where the standard library has it. clang (the native
// sanitizer build and the fuzz targets) cannot compile libstdc++ 12's <expected>, so it gets a
// small stand-in with the same interface for the parts this program uses.

#if defined(__cpp_lib_expected) || (__has_include(<expected>) && defined(__GNUC__) && !defined(__clang__))
#include <expected>
#endif

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

namespace tndl {
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace tndl

#else

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace tndl {

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class unexpected {
 public:
  template <class Err = E>
    requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : has_(true) {
    new (&val_) T();
  }
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> &&
             std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : has_(true) {
    new (&val_) T(std::forward<U>(v));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    new (&err_) E(u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    new (&err_) E(std::move(u.error()));
  }
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : has_(false) {
    new (&err_) E(std::forward<A>(a)...);
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_) new (&val_) T(o.val_);
    else new (&err_) E(o.err_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_) new (&val_) T(std::move(o.val_));
    else new (&err_) E(std::move(o.err_));
  }
  expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) new (&val_) T(o.val_);
      else new (&err_) E(o.err_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) new (&val_) T(std::move(o.val_));
      else new (&err_) E(std::move(o.err_));
    }
    return *this;
  }
  ~expected() { destroy(); }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  T& value() & { check(); return val_; }
  const T& value() const& { check(); return val_; }
  T&& value() && { check(); return std::move(val_); }
  T& operator*() & { return val_; }
  const T& operator*() const& { return val_; }
  T&& operator*() && { return std::move(val_); }
  T* operator->() { return &val_; }
  const T* operator->() const { return &val_; }
  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }
  template <class U>
  T value_or(U&& d) const& { return has_ ? val_ : static_cast<T>(std::forward<U>(d)); }
  template <class U>
  T value_or(U&& d) && { return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(d)); }

  // The comparisons of std::expected: equal when both hold equal values or equal errors.
  template <class T2, class E2>
    requires(!std::is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  template <class T2>
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  void check() const {
    if (!has_) std::abort();
  }
  void destroy() {
    if (has_) val_.~T();
    else err_.~E();
  }
  bool has_;
  union {
    T val_;
    E err_;
  };
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() : has_(true) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    new (&err_) E(u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    new (&err_) E(std::move(u.error()));
  }
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : has_(false) {
    new (&err_) E(std::forward<A>(a)...);
  }
  expected(const expected& o) : has_(o.has_) {
    if (!has_) new (&err_) E(o.err_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (!has_) new (&err_) E(std::move(o.err_));
  }
  expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) new (&err_) E(o.err_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) new (&err_) E(std::move(o.err_));
    }
    return *this;
  }
  ~expected() { destroy(); }
  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  void value() const {
    if (!has_) std::abort();
  }
  void operator*() const noexcept {}
  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

  template <class T2, class E2>
    requires std::is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  void destroy() {
    if (!has_) err_.~E();
  }
  bool has_;
  union {
    E err_;
  };
};

}  // namespace tndl

#endif
