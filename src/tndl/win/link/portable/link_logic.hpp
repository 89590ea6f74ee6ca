#pragma once
// The app's side of the agent link, its decisions: whether the input desktop is the secure
// desktop (lock screen, sign-in, elevation prompt), how long an answer to that is reused, how
// soon a failed connection to the agent is tried again, how long the agent may take to answer,
// and how often a screen capturer asks it for a picture.

#include <chrono>
#include <cstddef>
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

// How long one read or write on the agent's pipe may take before the app drops the link: the
// agent answers a picture request within 3 s, and the picture's bytes then follow at the
// speed of memory; 5 s, and 1 s more for every 32 MiB of the transfer. A hung agent thus
// holds the link's lock (and every input that waits for it) only that long.
std::chrono::milliseconds agent_io_deadline(std::size_t bytes);

// The pictures one screen capturer takes through the agent while the secure desktop is shown:
// one request every 250 ms at most, for the agent copies the whole screen for each.
class AgentPicturePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSpacing{250};

  // What to do for a picture wanted within `timeout` from `now`: sleep that long, then ask the
  // agent, or (when the next request is not due within the timeout) answer nothing.
  struct Step {
    Clock::duration sleep{};
    bool ask = false;
  };
  Step plan(Clock::time_point now, Clock::duration timeout) const;
  // A request went out at `now`.
  void asked(Clock::time_point now) { last_ = now; }

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace tndl::win
