// Fuzz target: any list of hidden windows read at start either is refused as a whole (not
// UTF-8) or gives entries whose lines, written again, read back as the same entries.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tndl/win/windows/portable/hidden_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = tndl::win::parse_hidden_list(text);
  if (!entries) return 0;
  std::string again;
  for (const auto& e : *entries) again += tndl::win::format_hidden_line(e);
  auto back = tndl::win::parse_hidden_list(again);
  if (!back || *back != *entries) {
    std::fprintf(stderr, "hidden-window lines do not read back:\n%s\n", again.c_str());
    std::abort();
  }
  return 0;
}
