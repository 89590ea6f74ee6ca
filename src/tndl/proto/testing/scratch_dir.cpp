#include "tndl/proto/testing/scratch_dir.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/os/random.hpp"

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
  // Entry by entry, deepest first, going on past failures: a file that a test leaves open
  // cannot go on Windows, and std::filesystem::remove_all of MinGW then never returns.
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) std::filesystem::remove(*e, ec);
  std::filesystem::remove(path_, ec);
}

}  // namespace tndl::testing
