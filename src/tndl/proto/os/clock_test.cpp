#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "tndl/proto/os/clock.hpp"

namespace tndl {
namespace {

std::string c_library_local_time() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm* tm = std::localtime(&now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm);
  return buf;
}

TEST(ClockTest, LocalTimestampHasTheFixedFormat) {
  const std::string t = local_timestamp();
  static const std::regex kFormat(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  EXPECT_TRUE(std::regex_match(t, kFormat)) << t;
}

TEST(ClockTest, LocalTimestampIsTheLocalTimeOfNow) {
  // The seconds text must lie between two readings of the C library's local time; the rare
  // change of second (or of the clock) between the readings gets another try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string before = c_library_local_time();
    const std::string t = local_timestamp();
    const std::string after = c_library_local_time();
    if (before != after) continue;
    EXPECT_EQ(t.substr(0, 19), before);
    return;
  }
  ADD_FAILURE() << "the clock did not hold still for one reading";
}

}  // namespace
}  // namespace tndl
