#pragma once
// A text the user types that must not linger in memory: a password. It lives in one buffer of
// a fixed size, made once, that the text field edits in place (no copy per frame); taking the
// text out, clearing it and destroying it wipe the whole buffer.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tndl::app::gui {

class SecretText {
 public:
  // Room for `capacity` bytes of UTF-8 (the buffer holds one more, for the final 0).
  explicit SecretText(std::size_t capacity = 256);
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // The buffer the field edits, and its size with the final 0.
  char* data() { return buf_.get(); }
  std::size_t buffer_size() const { return capacity_ + 1; }
  std::string_view view() const { return buf_.get(); }
  bool empty() const { return buf_[0] == '\0'; }

  // Replaces the text, cut to the capacity (at a character's start).
  void assign(std::string_view text);
  // The text in a string of its own, and the buffer wiped. The string's bytes are on the heap
  // even for a short text, so moving it on leaves no copy behind in the string it came from.
  std::string take();
  // Zeroes the whole buffer.
  void wipe();

  // Whether the toolkit's field was editing it in the last frame (its own copies then need
  // wiping once it stops).
  bool editing = false;

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace tndl::app::gui
