#include "tndl/win/link/portable/link_logic.hpp"

#include <algorithm>

namespace tndl::win {

bool is_secure_desktop(const std::optional<std::string_view>& name) {
  if (!name) return true;
  constexpr std::string_view kDefault = "default";
  if (name->size() != kDefault.size()) return true;
  for (std::size_t i = 0; i < kDefault.size(); ++i) {
    char c = (*name)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDefault[i]) return true;
  }
  return false;
}

std::optional<bool> SecureDesktopCache::reuse(std::uint64_t now_ms) const {
  if (!last_ || now_ms < last_->at_ms || now_ms - last_->at_ms >= kReuseMs) return std::nullopt;
  return last_->secure;
}

std::chrono::milliseconds agent_io_deadline(std::size_t bytes) {
  constexpr std::size_t kPerSecond = std::size_t{32} << 20;
  return std::chrono::milliseconds(5000) + std::chrono::seconds(bytes / kPerSecond);
}

AgentPicturePacer::Step AgentPicturePacer::plan(Clock::time_point now, Clock::duration timeout) const {
  if (!last_) return Step{Clock::duration::zero(), true};
  const Clock::time_point due = *last_ + kSpacing;
  if (now >= due) return Step{Clock::duration::zero(), true};
  if (due - now > timeout) return Step{std::max(timeout, Clock::duration::zero()), false};
  return Step{due - now, true};
}

void SecureDesktopCache::store(bool answer, std::uint64_t now_ms) { last_ = Answer{answer, now_ms}; }

}  // namespace tndl::win
