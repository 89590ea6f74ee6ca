#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/repeated.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {
namespace {

TEST(ErrorTest, OsErrorCarriesTheSystemNumberAndKind) {
#ifdef _WIN32
  const int code = 10060;  // WSAETIMEDOUT
#else
  const int code = ETIMEDOUT;
#endif
  Error e = Error::os(code);
  EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
  EXPECT_EQ(e.os_code(), code);
  EXPECT_NE(e.text().find(fmt::format(" (os error {})", code)), std::string::npos) << e.text();
  Error c = e.context("cannot reach PC-2");
  EXPECT_EQ(c.text(), "cannot reach PC-2: " + e.text());
  EXPECT_EQ(c.kind(), ErrorKind::TimedOut);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return fail(ErrorKind::InvalidInput, "odd");
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd");
  EXPECT_EQ(half(3).error().kind(), ErrorKind::InvalidInput);
}

TEST(ErrorTest, ResultsAreEqualOnlyWithEqualValuesOrEqualErrors) {
  // The tests compare results with ==, so a comparison that said "equal" too often would
  // pass them all; a value is never equal to an error.
  const Result<int> three = 3;
  const Result<int> odd = fail(ErrorKind::InvalidInput, "odd");
  struct Case {
    bool got;
    bool want;
    const char* what;
  };
  const Case cases[] = {
      {three == Result<int>(3), true, "equal values"},
      {three == Result<int>(4), false, "other values"},
      {three == Result<long>(3L), true, "equal values of another type"},
      {three == 3, true, "a value and an equal plain value"},
      {three == 4, false, "a value and another plain value"},
      {odd == 3, false, "an error and a plain value"},
      {three == odd, false, "a value and an error"},
      {odd == Result<int>(fail(ErrorKind::InvalidInput, "odd")), true, "equal errors"},
      {odd == Result<int>(fail(ErrorKind::InvalidInput, "even")), false, "other errors"},
      {odd == fail(ErrorKind::InvalidInput, "odd"), true, "an error and an equal failure"},
      {three == fail(ErrorKind::InvalidInput, "odd"), false, "a value and a failure"},
      {Status() == Status(), true, "two successes"},
      {Status() == Status(fail("no")), false, "a success and an error"},
      {Status(fail("no")) == fail("no"), true, "an error and an equal failure, without value"},
      {Status(fail("no")) == fail("yes"), false, "an error and another failure, without value"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ThreadTest, ADetachedThreadCountsUntilWhatItCapturedIsGone) {
  // What the body captured goes last, slowly: the thread counts as running until then.
  struct SlowToGo {
    explicit SlowToGo(std::atomic<bool>* g) : gone(g) {}
    SlowToGo(const SlowToGo&) = delete;
    SlowToGo& operator=(const SlowToGo&) = delete;
    std::atomic<bool>* gone;
    ~SlowToGo() {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *gone = true;
    }
  };
  std::atomic<bool> gone{false};
  ASSERT_TRUE(wait_detached_threads_done(std::chrono::seconds(5)));
  auto held = std::make_shared<SlowToGo>(&gone);
  ASSERT_TRUE(spawn_detached_thread("tndl-test", [held = std::move(held)] { (void)held; }));
  EXPECT_TRUE(wait_detached_threads_done(std::chrono::seconds(5)));
  EXPECT_TRUE(gone);
  EXPECT_EQ(detached_threads_running(), 0u);
}

TEST(ThreadTest, AThreadThatEndedBeforeAnyoneLookedStaysCountedAsStarted) {
  // The running count is back where it was once the threads ended; the count of starts keeps
  // every one, however short.
  ASSERT_TRUE(wait_detached_threads_done(std::chrono::seconds(5)));
  const std::size_t before = detached_threads_started();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spawn_detached_thread("tndl-test", [] {}));
  ASSERT_TRUE(wait_detached_threads_done(std::chrono::seconds(5)));
  EXPECT_EQ(detached_threads_running(), 0u);
  EXPECT_EQ(detached_threads_started(), before + 3);
}

TEST(ThreadTest, ManyShortDetachedThreadsEachRunTheirOwnBodyOnce) {
  // Threads that end at once, started in a burst from several threads: each body runs once,
  // with what it captured, and none runs another's (with the Windows toolchain's threads,
  // detaching a thread as it ended was seen to do so under load).
  constexpr int kStarters = 4;
  constexpr int kEach = 500;
  std::vector<std::atomic<int>> runs(kStarters * kEach);
  std::atomic<int> empty{0};
  ASSERT_TRUE(wait_detached_threads_done(std::chrono::seconds(5)));
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto index = std::make_shared<int>(s * kEach + i);
        EXPECT_TRUE(spawn_detached_thread("tndl-test", [index, &runs, &empty] {
          if (!index) {
            ++empty;
          } else {
            ++runs[static_cast<std::size_t>(*index)];
          }
        }));
      }
    });
  }
  for (auto& t : starters) t.join();
  ASSERT_TRUE(wait_detached_threads_done(std::chrono::seconds(60)));
  EXPECT_EQ(empty.load(), 0);
  int wrong = 0;
  for (const auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
}

TEST(RandomTest, BelowStaysInRangeAndCoversIt) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = random_below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(random_below(1), 0u);
}

TEST(NodeIdTest, RandomIsNeverZeroAndLogsAsNodeId) {
  for (int i = 0; i < 100; ++i) EXPECT_NE(NodeId::random().value, 0u);
  EXPECT_EQ(fmt::format("{}", NodeId{42}), "NodeId(42)");
}

}  // namespace
}  // namespace tndl

#include "tndl/proto/testing/log_capture.hpp"
namespace tndl {
namespace {
TEST(LogCaptureTest, SeesRecordsMadeDuringItsLife) {
  constexpr LogTarget kLog{"tndl_proto::test"};
  kLog.info("before");
  testing::LogCapture cap;
  kLog.warn("seen {}", 1);
  EXPECT_EQ(cap.count(Level::Warn, "seen 1"), 1);
  EXPECT_FALSE(cap.contains(Level::Info, "before"));
}
}  // namespace
}  // namespace tndl

namespace tndl {
namespace {
// A job retried in a loop that fails `fails` times (with the texts given, the last one
// repeating) and then works: what reaches the log.
TEST(RepeatedFailureTest, LogsARunOfFailuresWhenItStartsWhenItsTextChangesAndWhenItEnds) {
  constexpr LogTarget kLog{"tndl_proto::test"};
  struct Case {
    std::vector<std::string> tries;  // the failures, in order, before the one that works
    std::vector<std::string> warned;
    std::vector<std::string> infos;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"no shell"}, {"no shell"}, {"works again after 1"}},
      {{"no shell", "no shell", "no shell", "no shell"}, {"no shell"}, {"works again after 4"}},
      {{"no shell", "no shell", "denied", "denied", "no shell"},
       {"no shell", "denied", "no shell"},
       {"works again after 5"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture cap;
    RepeatedFailure failing(kLog, Level::Warn);
    for (int round = 0; round < 2; ++round) {  // a second run after the first ended starts afresh
      for (const auto& text : c.tries) failing.failed(text);
      failing.worked([&](std::uint64_t n) { kLog.info("works again after {}", n); });
      EXPECT_EQ(failing.failures(), 0u);
    }
    std::vector<std::string> warned = c.warned;
    warned.insert(warned.end(), c.warned.begin(), c.warned.end());
    std::vector<std::string> infos = c.infos;
    infos.insert(infos.end(), c.infos.begin(), c.infos.end());
    EXPECT_EQ(cap.messages(Level::Warn, "tndl_proto::test"), warned) << c.tries.size();
    EXPECT_EQ(cap.messages(Level::Info, "tndl_proto::test"), infos) << c.tries.size();
  }
}
}  // namespace
}  // namespace tndl
