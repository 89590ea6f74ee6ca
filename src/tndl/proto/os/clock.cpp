#include "tndl/proto/os/clock.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <ctime>
#endif

namespace tndl {

std::string local_timestamp() {
#ifdef _WIN32
  SYSTEMTIME t;
  GetLocalTime(&t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.wYear, t.wMonth, t.wDay, t.wHour,
                     t.wMinute, t.wSecond, t.wMilliseconds);
#else
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // A time the C library cannot break down (far outside its range) shows as the epoch rather
  // than failing: a log line must always get a time.
  if (localtime_r(&tt, &tm) == nullptr) {
    const std::time_t zero = 0;
    gmtime_r(&zero, &tm);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
#endif
}

}  // namespace tndl
