// Fuzz target: any bytes given to the settings reader either fail cleanly or give settings
// that are written and read back unchanged, and whose text is stable when written again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tndl/core/settings/config.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "settings round trip broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = tndl::config_from_json(bytes);
  if (!first) {
    if (first.error().text().find(" at line ") == std::string::npos) broken("error without a place", first.error().text());
    return 0;
  }
  auto text = tndl::config_to_json(*first);
  if (!text) broken("read settings cannot be written", text.error().text());
  if (!text->empty() && text->back() == '\n') broken("line break after the final brace", *text);
  auto second = tndl::config_from_json(*text);
  if (!second) broken("written settings do not read back", second.error().text() + "\n" + *text);
  if (!(*second == *first)) broken("settings changed on the way through the file", *text);
  auto again = tndl::config_to_json(*second);
  if (!again || *again != *text) broken("the text changed when written again", *text);
  return 0;
}
