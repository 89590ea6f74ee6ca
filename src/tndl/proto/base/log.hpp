#pragma once
// The logging facade every thread logs through: records carry a target (the module path of
// the code that logs, such as "tndl_core::engine") and a level. The process-wide sink that
// filters, formats and stores them is installed once at start (init_logging); before that,
// and above the maximum level, records are dropped without being formatted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tndl {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* level_name(Level level);

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Stores the process-wide sink, once: returns false and drops `sink` when one is stored
// already (then nothing else changes). The sink lives until the process ends.
bool install_log_sink(std::unique_ptr<LogSink> sink, Level max_level);
// The installed sink, or null.
LogSink* installed_log_sink();
// Records above this level are never handed to the sink; 0 (nothing passes) before install.
int max_log_level();

// Hands one record to the sink when its level passes; the message is already formatted.
void log_record(Level level, std::string_view target, std::string_view message);
void log_flush();
bool log_enabled(Level level, std::string_view target);

// A log target, declared once per source file under a name of its own (the libraries compile
// several files as one unit): constexpr tndl::LogTarget kLinksLog{"tndl_core::net"};
struct LogTarget {
  std::string_view name;

  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { write(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { write(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { write(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { write(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { write(Level::Trace, f, std::forward<A>(a)...); }

  template <class... A>
  void write(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (static_cast<int>(level) > max_log_level() || !log_enabled(level, name)) return;
    log_record(level, name, fmt::format(f, std::forward<A>(a)...));
  }
};

}  // namespace tndl
