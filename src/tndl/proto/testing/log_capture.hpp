#pragma once
// Test helper: records every log record of this test process, so tests can check what was
// logged. The first LogCapture of a process installs a sink that takes every level and
// target; each LogCapture sees the records made during its own life.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/log.hpp"

namespace tndl::testing {

struct LogRecord {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages of the given level (and target, when not empty), in order.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  // How many records at `level` have exactly this message.
  int count(Level level, std::string_view message) const;
  // Whether a record at `level` contains `part` in its message.
  bool contains(Level level, std::string_view part) const;

 private:
  friend class CaptureSink;
  void add(const LogRecord& r);
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace tndl::testing
