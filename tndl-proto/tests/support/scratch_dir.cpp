#include "scratch_dir.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "tndl/proto/random.hpp"

namespace tndl::testing {

ScratchDir::ScratchDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / fmt::format("tndl-test-{:016x}", random_u64());
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  std::abort();  // no temporary folder to work in: no test can run
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tndl::testing
