#pragma once
// A failure that repeats while a loop retries it (a helper that cannot start, a port that
// stays taken): logged when it starts and when its text changes, and once more when it ends,
// not at every retry, so that an idle program does not push useful lines out of its log.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/base/log.hpp"

namespace tndl {

class RepeatedFailure {
 public:
  RepeatedFailure(LogTarget target, Level level) : target_(target), level_(level) {}

  // One more failed try, with its whole log line: logged when it is the first of a run or its
  // text differs from the last one logged.
  void failed(std::string_view line) {
    ++failures_;
    if (failures_ > 1 && line == last_) return;
    last_.assign(line);
    if (static_cast<int>(level_) > max_log_level() || !log_enabled(level_, target_.name)) return;
    log_record(level_, target_.name, line);
  }

  // A try that worked: when it ends a run of failures, `again` is logged (at Info) with the
  // number of failed tries as its one argument; gives that number (0: nothing had failed).
  template <class F>
  std::uint64_t worked(F&& again) {
    const std::uint64_t n = std::exchange(failures_, 0);
    last_.clear();
    if (n > 0) std::forward<F>(again)(n);
    return n;
  }

  std::uint64_t failures() const { return failures_; }

 private:
  LogTarget target_;
  Level level_;
  std::uint64_t failures_ = 0;
  std::string last_;
};

}  // namespace tndl
