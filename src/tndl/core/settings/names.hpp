#pragma once
// Cleaning of texts that arrive from other PCs and phones before they are shown or logged:
// control characters would let a peer forge log lines or garble the window.

#include <string>
#include <string_view>

#include "tndl/proto/base/utf8.hpp"

namespace tndl {

// The text without control characters (U+0000 to U+001F and U+007F to U+009F); bytes that are
// not UTF-8 become U+FFFD.
std::string strip_control_chars(std::string_view text);

// The text without control characters and without the marks and embeddings that turn text
// around (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), so that a name or a
// reason from another PC cannot make a label or a log line read as something else; bytes that
// are not UTF-8 become U+FFFD.
std::string clean_outside_text(std::string_view text);

// A phone's name: control characters removed, white space trimmed at both ends, at most 40
// characters; may be empty.
std::string clean_name(std::string_view text);

// The most bytes a PC's name takes: what a cell of the desk may hold, so that the name the
// desk shows is the name the PC list shows (64 characters can take 256 bytes).
inline constexpr std::size_t kMaxPeerNameBytes = 128;

// A PC's name from another PC: control characters removed, at most 64 characters and
// kMaxPeerNameBytes bytes (whole characters), not trimmed; empty or white space only becomes
// "a new PC".
std::string clean_peer_name(std::string_view text);
// The same into `out`, which keeps its room.
void clean_peer_name_into(std::string_view text, std::string& out);

// The first `max_chars` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);
// The longest start of a UTF-8 text that takes at most `max_bytes` bytes and ends on a whole
// character; bytes that are not UTF-8 become U+FFFD.
std::string first_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace tndl
