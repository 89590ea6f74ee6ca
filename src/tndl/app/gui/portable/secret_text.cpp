#include "tndl/app/gui/portable/secret_text.hpp"

#include <algorithm>
#include <cstring>

#include "tndl/proto/crypto/noise.hpp"

namespace tndl::app::gui {

SecretText::SecretText(std::size_t capacity) : capacity_(capacity), buf_(new char[capacity + 1]()) {}

SecretText::~SecretText() { wipe(); }

void SecretText::assign(std::string_view text) {
  wipe();
  std::size_t n = std::min(text.size(), capacity_);
  // Never half a character: back to the start of the one that would be cut.
  while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buf_.get(), text.data(), n);
}

std::string SecretText::take() {
  const std::string_view text = view();
  std::string out;
  out.reserve(std::max<std::size_t>(text.size(), 32));  // beyond any short-string buffer
  out.assign(text);
  wipe();
  return out;
}

void SecretText::wipe() { secure_wipe(buf_.get(), capacity_ + 1); }

}  // namespace tndl::app::gui
