#include "tndl/win/agent/portable/link_logic.hpp"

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

void SecureDesktopCache::store(bool answer, std::uint64_t now_ms) { last_ = Answer{answer, now_ms}; }

}  // namespace tndl::win
