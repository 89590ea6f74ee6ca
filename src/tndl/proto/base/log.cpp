#include "tndl/proto/base/log.hpp"

#include <atomic>

namespace tndl {
namespace {
std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_max_level{0};
}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool install_log_sink(std::unique_ptr<LogSink> sink, Level max_level) {
  LogSink* expected = nullptr;
  LogSink* raw = sink.get();
  if (!g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  sink.release();  // lives until the process ends, like the threads that log through it
  g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
  return true;
}

LogSink* installed_log_sink() { return g_sink.load(std::memory_order_acquire); }

int max_log_level() { return g_max_level.load(std::memory_order_relaxed); }

bool log_enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > max_log_level()) return false;
  LogSink* sink = installed_log_sink();
  return sink != nullptr && sink->enabled(level, target);
}

void log_record(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > max_log_level()) return;
  if (LogSink* sink = installed_log_sink()) sink->log(level, target, message);
}

void log_flush() {
  if (LogSink* sink = installed_log_sink()) sink->flush();
}

}  // namespace tndl
