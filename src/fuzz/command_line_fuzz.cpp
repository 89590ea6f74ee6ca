// Fuzz target: any command line (the input split at NUL bytes into arguments) gives options
// or one text to show, never a crash; the arguments passed to a program started in this one's
// place are the same command line without the office key of --join.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "tndl/app/portable/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto parsed = tndl::app::parse_args(args);
  if (auto* error = std::get_if<std::string>(&parsed); error != nullptr && error->empty()) {
    std::fprintf(stderr, "an empty refusal\n");
    std::abort();
  }
  // Without the office key and --after-update, the same command line in every other way.
  const auto kept = tndl::app::arguments_without_secrets(args);
  if (auto* options = std::get_if<tndl::app::CliOptions>(&parsed)) {
    tndl::app::CliOptions expected = *options;
    expected.join.reset();
    expected.after_update = false;
    auto again = tndl::app::parse_args(kept);
    auto* reread = std::get_if<tndl::app::CliOptions>(&again);
    if (reread == nullptr || !(*reread == expected)) {
      std::fprintf(stderr, "the arguments without the key are another command line\n");
      std::abort();
    }
  }
  return 0;
}
