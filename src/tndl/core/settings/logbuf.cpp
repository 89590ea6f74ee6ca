#include "tndl/core/settings/logbuf.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "tndl/proto/os/clock.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {

bool is_own_log_target(std::string_view target) {
  return target.starts_with("tndl") || target.starts_with("tandrel");
}

bool log_record_passes(Level level, std::string_view target, bool verbose) {
  const int n = static_cast<int>(level);
  if (is_own_log_target(target)) return n <= static_cast<int>(verbose ? Level::Debug : Level::Info);
  return n <= static_cast<int>(Level::Warn);
}

std::string format_log_line(std::string_view time, Level level, std::string_view target,
                            std::string_view message) {
  std::string_view component = target;
  if (auto pos = target.rfind("::"); pos != std::string_view::npos) component = target.substr(pos + 2);
  return fmt::format("{} {:<5} {:<9} {}", time, level_name(level), component, message);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated.replace_extension("log.1");
  return rotated;
}

FileLogSink::FileLogSink(LogSinkOptions options)
    : console_(options.console),
      verbose_(options.verbose),
      time_(options.time ? std::move(options.time) : LogTimeSource(&local_timestamp)),
      open_(options.open_file ? std::move(options.open_file) : LogFileOpener(&open_user_append)) {
  if (!options.path) return;
  const std::filesystem::path& path = *options.path;
  auto file = open_(path);
  if (!file) return;  // the sink runs without a file
  file_.update([&](FilePart& part) {
    part.path = path;
    part.file.emplace(std::move(*file));
  });
}

bool FileLogSink::enabled(Level level, std::string_view target) const {
  return log_record_passes(level, target, verbose_);
}

void FileLogSink::log(Level level, std::string_view target, std::string_view message) noexcept {
  if (!log_record_passes(level, target, verbose_)) return;
  std::string line;
  try {
    line = format_log_line(time_(), level, target, message);
    line.push_back('\n');
  } catch (...) {
    return;  // no time text or no memory for the line: the record is lost, the caller goes on
  }
  if (console_) {
    // One call per line, so that lines of different threads do not mix; a failed write (no
    // console, a closed pipe) drops the copy.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
  file_.update([&](FilePart& part) { append_to_file(part, line); });
  ring_.update([&](std::deque<std::string>& ring) {
    while (ring.size() >= kLogRingLines) ring.pop_front();
    ring.emplace_back(line.data(), line.size() - 1);
  });
}

void FileLogSink::append_to_file(FilePart& part, std::string_view line_with_break) {
  if (!part.file) return;
  (void)part.file->write_all(line_with_break);  // a failed write loses this line only
  auto size = part.file->size();
  if (!size || *size <= kLogRotateSize) return;
  rotate(part);
}

void FileLogSink::rotate(FilePart& part) {
  const std::filesystem::path rotated = rotated_log_path(*part.path);
  bool moved = part.writing_rotated;
  if (!part.writing_rotated) {
    // In the log's folder, reached as every folder of the user's places is: the log takes the
    // rotated copy's name relative to it, replacing a file (or a link, as a link) of that name.
    if (auto folder = open_user_folder(part.path->parent_path(), false)) {
      moved = folder->rename_over(part.path->filename(), rotated.filename()).has_value();
    }
  }
  auto fresh = open_(*part.path);
  if (fresh) {
    part.file = std::move(*fresh);  // closes the old handle
    part.writing_rotated = false;
  } else {
    // Writing goes on through the old handle, which now names the rotated file when the
    // move worked. Removing that file at the next rotation would throw away the newest lines.
    part.writing_rotated = moved;
  }
}

void FileLogSink::flush() noexcept {
  // Every line reaches the file when it is logged; flushing only waits for a write under way.
  file_.read([](const FilePart&) {});
}

std::optional<std::filesystem::path> FileLogSink::file_path() const {
  std::optional<std::filesystem::path> out;
  if (!file_.read([&](const FilePart& part) {
        if (part.file) out = part.path;
      })) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> FileLogSink::recent_lines() const {
  std::vector<std::string> out;
  if (!ring_.read([&](const std::deque<std::string>& ring) { out.assign(ring.begin(), ring.end()); })) {
    return {};
  }
  return out;
}

namespace {

FileLogSink* installed_file_sink() { return dynamic_cast<FileLogSink*>(installed_log_sink()); }

}  // namespace

void init_logging(std::optional<std::filesystem::path> path, bool console, bool verbose,
                  LogTimeSource time) {
  // A second call must change nothing, not even create the folder or the file.
  if (installed_log_sink() != nullptr) return;
  try {
    auto sink = std::make_unique<FileLogSink>(
        LogSinkOptions{std::move(path), console, verbose, std::move(time), {}});
    const Level max = sink->max_level();
    (void)install_log_sink(std::move(sink), max);
  } catch (...) {
    // Without memory for the sink the process runs without a log.
  }
}

std::optional<std::filesystem::path> log_file_path() {
  if (FileLogSink* sink = installed_file_sink()) return sink->file_path();
  return std::nullopt;
}

std::vector<std::string> recent_log_lines() {
  if (FileLogSink* sink = installed_file_sink()) return sink->recent_lines();
  return {};
}

}  // namespace tndl
