#include "tndl/proto/testing/log_capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tndl::testing {

namespace {
std::mutex g_mu;
std::vector<LogCapture*> g_active;
}  // namespace

class CaptureSink final : public LogSink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(g_mu);
    for (auto* c : g_active) c->add(LogRecord{level, std::string(target), std::string(message)});
  }
  void flush() override {}
};

LogCapture::LogCapture() {
  static const bool installed = [] {
    if (!install_log_sink(std::make_unique<CaptureSink>(), Level::Trace)) {
      // Another sink is installed in this process: captures would see nothing.
      std::abort();
    }
    return true;
  }();
  (void)installed;
  std::lock_guard lock(g_mu);
  g_active.push_back(this);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_mu);
  g_active.erase(std::remove(g_active.begin(), g_active.end(), this), g_active.end());
}

void LogCapture::add(const LogRecord& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.message);
  }
  return out;
}

int LogCapture::count(Level level, std::string_view message) const {
  int n = 0;
  for (const auto& r : records()) n += (r.level == level && r.message == message) ? 1 : 0;
  return n;
}

bool LogCapture::contains(Level level, std::string_view part) const {
  for (const auto& r : records()) {
    if (r.level == level && r.message.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tndl::testing
