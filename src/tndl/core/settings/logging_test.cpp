// The process-wide log: this test program installs it once and checks the whole life of it,
// so it holds a single test and never uses a log capture (which installs a sink of its own).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LoggingTest, InstalledOnceAndNeverChangedByALaterCall) {
  constexpr LogTarget kEngine{"tndl_core::engine"};
  constexpr LogTarget kLibrary{"hyper::client"};
  testing::ScratchDir dir;

  // Before the sink: everything is dropped and there is nothing to show.
  kEngine.error("before the sink");
  EXPECT_EQ(log_file_path(), std::nullopt);
  EXPECT_TRUE(recent_log_lines().empty());
  EXPECT_EQ(max_log_level(), 0);

  const auto path = dir / "data" / "logs" / "tndl.log";
  init_logging(path, false, false, [] { return std::string("T1"); });
  EXPECT_EQ(max_log_level(), static_cast<int>(Level::Info));
  EXPECT_EQ(log_file_path(), path);
  kEngine.info("started {}", 1);
  kEngine.debug("not without verbose");
  kLibrary.info("library chatter");
  kLibrary.warn("library trouble");

  // A second call changes nothing: not the level, the file, the switches or the time source;
  // it does not even create its folder.
  const auto other = dir / "other" / "logs" / "tools.log";
  ::testing::internal::CaptureStderr();
  init_logging(other, true, true, [] { return std::string("T2"); });
  kEngine.info("after the second call");
  kEngine.debug("still not without verbose");
  log_flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(max_log_level(), static_cast<int>(Level::Info));
  EXPECT_EQ(log_file_path(), path);
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));

  const std::vector<std::string> want = {
      "T1 INFO  engine    started 1",
      "T1 WARN  client    library trouble",
      "T1 INFO  engine    after the second call",
  };
  EXPECT_EQ(recent_log_lines(), want);
  EXPECT_EQ(read_all(path), want[0] + "\n" + want[1] + "\n" + want[2] + "\n");
}

}  // namespace
}  // namespace tndl
