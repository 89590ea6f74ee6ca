#include "tndl/core/settings/version.hpp"

#include <cstddef>
#include <string>

namespace tndl {
namespace {

// The version text lives in one record of the program file, behind a marker, and is read
// through a volatile access: no use of it is folded into the code, so a copy of the program
// whose record says another version says that version everywhere.
struct VersionRecord {
  char bytes[64];
};
constexpr std::string_view kVersionMarker = "TNDL-PROGRAM-VERSION:";
constexpr VersionRecord make_version_record() {
  VersionRecord r{};
  std::size_t i = 0;
  for (char c : kVersionMarker) r.bytes[i++] = c;
  for (char c : kProgramVersion) r.bytes[i++] = c;
  return r;
}
static_assert(kVersionMarker.size() + kProgramVersion.size() < sizeof(VersionRecord::bytes));
volatile VersionRecord g_version_record = make_version_record();

}  // namespace

std::string_view program_version() {
  static const std::string text = [] {
    std::string t;
    for (std::size_t i = kVersionMarker.size(); i < sizeof(VersionRecord::bytes) && g_version_record.bytes[i] != '\0';
         ++i) {
      t.push_back(g_version_record.bytes[i]);
    }
    return t;
  }();
  return text;
}

}  // namespace tndl
