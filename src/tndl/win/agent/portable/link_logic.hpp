#pragma once
// The app's side of the agent link, its decisions: whether the input desktop is the secure
// desktop (lock screen, sign-in, elevation prompt), how long an answer to that is reused, and
// how soon a failed connection to the agent is tried again.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tndl::win {

// True unless the input desktop could be opened and is named "Default" (ASCII case ignored);
// `name` is none when the desktop could not be opened, empty when its name could not be read.
bool is_secure_desktop(const std::optional<std::string_view>& name);

// The last answer of the secure-desktop test and when it was made, on the process clock in
// ms; an answer is reused for less than 100 ms.
class SecureDesktopCache {
 public:
  static constexpr std::uint64_t kReuseMs = 100;
  std::optional<bool> reuse(std::uint64_t now_ms) const;
  void store(bool answer, std::uint64_t now_ms);
  void clear() { last_.reset(); }

 private:
  struct Answer {
    bool secure;
    std::uint64_t at_ms;
  };
  std::optional<Answer> last_;
};

// After a failed connection attempt, none for 2000 ms; a link that is lost later may be made
// again at once.
class ConnectGate {
 public:
  static constexpr std::uint64_t kWaitMs = 2000;
  bool may_try(std::uint64_t now_ms) const { return !failed_at_ || now_ms - *failed_at_ >= kWaitMs || now_ms < *failed_at_; }
  void failed(std::uint64_t now_ms) { failed_at_ = now_ms; }

 private:
  std::optional<std::uint64_t> failed_at_;
};

}  // namespace tndl::win
