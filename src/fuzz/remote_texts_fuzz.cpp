// Fuzz target: the readers of remote access's texts from outside: the stored password's PHC
// string (from the settings file), a name a viewer or the relay gives, the relay setting, and
// the password a viewer process reads on its standard input. On every input:
//   - a PHC string that parses stays within the limits a check may cost, and its salt and hash
//     have the lengths Argon2 allows;
//   - a cleaned name is UTF-8, holds no control or direction character and no more characters
//     than asked for;
//   - the relay setting with its port ends in a decimal port of at most 65535 and starts with
//     the setting itself;
//   - a password read from the input is UTF-8 and not empty, and the input is wiped.
// Input: the first byte picks the reader (and the name's length limit); the rest is its text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "tndl/app/portable/tool_logic.hpp"
#include "tndl/core/remote/argon2.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace {

using namespace tndl;
using fuzzing::check;

bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t which = in.u8();
  const auto rest = in.rest();
  const std::string text(rest.begin(), rest.end());
  switch (which % 4) {
    case 0: {
      auto phc = parse_argon2_phc(text);
      if (!phc) break;
      const auto& p = phc->params;
      check(p.memory_kib <= kArgon2MaxMemoryKib && p.passes <= kArgon2MaxPasses && p.lanes <= kArgon2MaxLanes,
            "a stored hash that costs more than a check may");
      check(p.lanes >= 1 && p.passes >= 1 && p.memory_kib >= 8 * p.lanes, "Argon2 parameters below their minimum");
      check(p.salt.size() >= 8 && phc->hash.size() >= 4 && phc->hash.size() <= kArgon2MaxTag, "salt or hash length");
      check(p.version == 16 || p.version == 19, "a version that is not Argon2's");
      break;
    }
    case 1: {
      const std::size_t max = which / 4;
      const std::string name = clean_remote_name(text, max);
      check(is_valid_utf8(name), "a cleaned name that is not UTF-8");
      std::size_t chars = 0;
      for (std::size_t i = 0; i < name.size(); ++chars) check(!is_dropped(next_utf8_char(name, i)), "a character that must go");
      check(chars <= max, "a cleaned name longer than asked for");
      break;
    }
    case 2: {
      const std::string address = relay_address_text(text);
      check(address.starts_with(text), "the relay setting was changed, not completed");
      const std::size_t colon = address.rfind(':');
      check(colon != std::string::npos, "no port");
      const std::string port = address.substr(colon + 1);
      check(!port.empty() && port.size() <= 5, "a port of no or too many digits");
      unsigned long value = 0;
      for (char c : port) {
        check(c >= '0' && c <= '9', "a port that is not decimal");
        value = value * 10 + static_cast<unsigned long>(c - '0');
      }
      check(value <= 65535, "a port above 65535");
      break;
    }
    default: {
      std::string bytes = text;
      auto password = app::offered_remote_password_from_input(bytes);
      check(bytes.empty(), "the input was not wiped");
      if (password) check(!password->empty() && is_valid_utf8(*password), "an empty or broken password");
      break;
    }
  }
  return 0;
}
