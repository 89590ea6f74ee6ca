#pragma once
// The process's log sink: it filters records by target and level, formats each as one line,
// copies it to standard error when asked, appends it to the log file (rotated past 5 MiB) and
// keeps the last 600 lines in memory for the Activity log page and the diagnostics file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/appendfile.hpp"

namespace tndl {

// A file that grows past this many bytes is rotated after the write.
inline constexpr std::uint64_t kLogRotateSize = 5'242'880;
// Lines kept in memory.
inline constexpr std::size_t kLogRingLines = 600;

// Returns the current time as the text that starts a line; called once per logged record.
using LogTimeSource = std::function<std::string()>;
// Opens a log file for appending (creating it), at start and after each rotation.
using LogFileOpener = std::function<Result<AppendFile>(const std::filesystem::path&)>;

// A value behind a mutex that becomes unusable for good when an exception escapes while it is
// being updated: the update may have been left half done, so nobody trusts the value again.
template <class T>
class PoisonableCell {
 public:
  template <class... A>
  explicit PoisonableCell(A&&... args) : value_(std::forward<A>(args)...) {}

  // Runs f(value) under the lock. False when the cell was poisoned already (f is not run) or
  // f threw (the cell is poisoned from then on). Nothing escapes.
  template <class F>
  bool update(F&& f) noexcept {
    try {
      std::lock_guard lock(mu_);
      if (poisoned_) return false;
      try {
        f(value_);
        return true;
      } catch (...) {
        poisoned_ = true;
        return false;
      }
    } catch (...) {
      return false;  // the lock itself failed
    }
  }

  // Runs f(const value) under the lock. False when the cell is poisoned or f threw; a failed
  // read changed nothing, so it does not poison the cell.
  template <class F>
  bool read(F&& f) const noexcept {
    try {
      std::lock_guard lock(mu_);
      if (poisoned_) return false;
      f(static_cast<const T&>(value_));
      return true;
    } catch (...) {
      return false;
    }
  }

  bool poisoned() const noexcept {
    try {
      std::lock_guard lock(mu_);
      return poisoned_;
    } catch (...) {
      return true;
    }
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

struct LogSinkOptions {
  // The log file; none for a process that logs without a file.
  std::optional<std::filesystem::path> path;
  // Copy every line to standard error.
  bool console = false;
  // Let DEBUG records of the program's own targets pass.
  bool verbose = false;
  // The time text of each line; local_timestamp when empty.
  LogTimeSource time;
  // How the file is opened; open_user_append when empty (its folder made when missing, a link
  // or a file with more names than one at its name refused).
  LogFileOpener open_file;
};

// The sink behind the logging facade; init_logging installs one per process, tests make their
// own. Logging never fails towards the caller: whatever goes wrong leaves it running with what
// it still has.
class FileLogSink final : public LogSink {
 public:
  // Opens the file (by default making its folder when it is missing); a file that cannot be
  // opened leaves the sink without one.
  explicit FileLogSink(LogSinkOptions options);
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void log(Level level, std::string_view target, std::string_view message) noexcept override;
  void flush() noexcept override;

  // The highest level this sink lets through: INFO, or DEBUG with verbose.
  Level max_level() const { return verbose_ ? Level::Debug : Level::Info; }
  // The open log file's path; none without a file or when the file part failed.
  std::optional<std::filesystem::path> file_path() const;
  // The kept lines, oldest first; empty when the ring failed.
  std::vector<std::string> recent_lines() const;

 private:
  struct FilePart {
    std::optional<std::filesystem::path> path;  // set exactly when `file` is
    std::optional<AppendFile> file;
    // The open handle is the rotated file: a rotation found no new file to open. The next
    // rotation then only tries to open the log path again, and keeps the rotated file.
    bool writing_rotated = false;
  };

  void append_to_file(FilePart& part, std::string_view line_with_break);
  void rotate(FilePart& part);

  const bool console_;
  const bool verbose_;
  LogTimeSource time_;
  LogFileOpener open_;
  PoisonableCell<FilePart> file_;
  PoisonableCell<std::deque<std::string>> ring_;
};

// A program's own target begins with "tndl" or "tandrel"; every other target is a library's.
bool is_own_log_target(std::string_view target);
// Own targets pass up to INFO (DEBUG with verbose); other targets only at ERROR and WARN.
bool log_record_passes(Level level, std::string_view target, bool verbose);
// One log line without its line break: time, level name in 5 characters, the target's last
// "::" component in 9 characters, message.
std::string format_log_line(std::string_view time, Level level, std::string_view target,
                            std::string_view message);
// The rotated file's name: the log file's extension replaced by "log.1" ("tndl.log.1").
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// Installs the process-wide sink, once: with `path` its file (folder created, file opened
// for appending), the console copy and verbose switches and the time source. A later call
// changes nothing. The facade's maximum level becomes INFO, or DEBUG with `verbose`.
void init_logging(std::optional<std::filesystem::path> path, bool console, bool verbose,
                  LogTimeSource time);

// The installed sink's log file path; none without an installed sink, without a file, or
// when its file part failed.
std::optional<std::filesystem::path> log_file_path();

// A copy of the installed sink's kept lines, oldest first; empty without an installed sink
// or when its ring failed.
std::vector<std::string> recent_log_lines();

}  // namespace tndl
