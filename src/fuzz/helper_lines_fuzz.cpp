// Fuzz target: any line on the link between the app and its file-drag helper is either
// refused or read as a message that, written again, reads back as the same message; the
// first byte picks the direction.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tndl/win/clipboard/portable/dnd_logic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto m = tndl::win::parse_to_helper(line);
    if (!m) return 0;
    auto again = tndl::win::helper_line(*m);
    if (!again) return 0;  // a text that is not UTF-8 is not written
    auto back = tndl::win::parse_to_helper(std::string_view(*again).substr(0, again->size() - 1));
    if (!back || *back != *m) {
      std::fprintf(stderr, "a helper order does not read back:\n%s\n", again->c_str());
      std::abort();
    }
  } else {
    auto m = tndl::win::parse_from_helper(line);
    if (!m) return 0;
    const std::string again = tndl::win::helper_line(*m);
    auto back = tndl::win::parse_from_helper(std::string_view(again).substr(0, again.size() - 1));
    if (!back || *back != *m) {
      std::fprintf(stderr, "a helper report does not read back:\n%s\n", again.c_str());
      std::abort();
    }
  }
  return 0;
}
