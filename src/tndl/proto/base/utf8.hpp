#pragma once
// UTF-8 texts as the program reads them from peers, files and the user: one decoder, one
// encoder and Unicode's white space, so every place splits characters the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace tndl {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The character at `i`, moving `i` past it. A byte that starts no well-formed character
// (overlong forms, surrogates and cut sequences included) counts as one character, U+FFFD,
// so a broken sequence never reads as white space or as any other real character.
char32_t next_utf8_char(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Unicode's White_Space characters.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tndl
