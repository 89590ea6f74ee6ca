// Fuzz target: the texts of updates and of the firewall that come from outside: program
// versions (from other PCs' beacons, Hellos and update offers, and from version resources) and
// the port lists and names of firewall rules. The first byte picks the reader; the rest is the
// text (two texts, split at the first NUL, for the version comparison). On every input:
//   - a version parses to at least one number, and a "-" suffix changes nothing;
//   - no version is newer than itself, and of two versions at most one is newer;
//   - a port list (not blank) that holds a port still holds it with more items after it, and "*" after
//     any list holds every port;
//   - lower case is valid UTF-8 and stays the same when taken again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "tndl/core/update/checks.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/win/install/portable/firewall_logic.hpp"

using namespace tndl;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in({data, size});
  const std::uint8_t pick = in.u8();
  const auto rest = in.rest();
  const std::string text(rest.begin(), rest.end());
  switch (pick % 3) {
    case 0: {
      const std::size_t nul = text.find('\0');
      const std::string a = text.substr(0, nul);
      const std::string b = nul == std::string::npos ? std::string() : text.substr(nul + 1);
      check(!parse_version(a).empty(), "a version has a number");
      check(parse_version(a + "-x") == parse_version(a) || a.find('-') != std::string::npos, "the suffix is dropped");
      check(!compare_versions(a, a), "no version is newer than itself");
      check(!(compare_versions(a, b) && compare_versions(b, a)), "at most one of two is newer");
      break;
    }
    case 1: {
      const std::uint16_t port = static_cast<std::uint16_t>(text.size() * 7919u);
      // (An empty list holds every port, a list of one item no longer does.)
      const bool blank = text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
      if (!blank && win::port_in_list(text, port)) check(win::port_in_list(text + ",80", port), "more items keep the port");
      check(win::port_in_list(text + ",*", port), "a star holds every port");
      break;
    }
    default: {
      const std::string lower = win::unicode_lower(text);
      check(is_valid_utf8(lower), "lower case is UTF-8");
      check(win::unicode_lower(lower) == lower, "lower case stays");
      break;
    }
  }
  return 0;
}
