#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A file of `size` bytes of filler lines, as an earlier run would have left it.
void make_file_of_size(const std::filesystem::path& p, std::uint64_t size) {
  std::string data(size, 'x');
  for (std::size_t i = 99; i < data.size(); i += 100) data[i] = '\n';
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The file's size; the largest number when it cannot be read (a missing file).
std::uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? UINT64_MAX : size;
}

LogSinkOptions options_with(std::optional<std::filesystem::path> path, bool verbose = false) {
  LogSinkOptions o;
  o.path = std::move(path);
  o.verbose = verbose;
  o.time = [] { return std::string("T"); };
  return o;
}

// "T INFO  engine    mN" and its line break: 21 bytes for one-digit N.
constexpr std::uint64_t kShortLine = 21;
void log_short(FileLogSink& sink, int n) { sink.log(Level::Info, "tndl_core::engine", fmt::format("m{}", n)); }

TEST(LogFilterTest, OwnTargetsPassUpToInfoOrDebugAndForeignOnesOnlyWarnings) {
  struct Case {
    Level level;
    const char* target;
    bool plain;
    bool verbose;
  };
  const Case cases[] = {
      {Level::Error, "tndl_core::engine", true, true},
      {Level::Warn, "tndl_core::engine", true, true},
      {Level::Info, "tndl_core::engine", true, true},
      {Level::Debug, "tndl_core::engine", false, true},
      {Level::Trace, "tndl_core::engine", false, false},
      {Level::Info, "tandrel::gui", true, true},
      {Level::Debug, "tandrel", false, true},
      {Level::Info, "tndl_win::clipboard", true, true},
      {Level::Error, "hyper::client", true, true},
      {Level::Warn, "hyper::client", true, true},
      {Level::Info, "hyper::client", false, false},
      {Level::Debug, "hyper::client", false, false},
      {Level::Info, "xtndl::a", false, false},  // the prefix must be at the start
      {Level::Info, "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_record_passes(c.level, c.target, false), c.plain) << c.target << " " << level_name(c.level);
    EXPECT_EQ(log_record_passes(c.level, c.target, true), c.verbose) << c.target << " " << level_name(c.level);
  }
}

TEST(LogFilterTest, TheSinkWritesOnlyWhatPasses) {
  testing::ScratchDir dir;
  for (bool verbose : {false, true}) {
    const auto path = dir / (verbose ? "v.log" : "p.log");
    FileLogSink sink(options_with(path, verbose));
    EXPECT_EQ(sink.max_level(), verbose ? Level::Debug : Level::Info);
    EXPECT_EQ(sink.enabled(Level::Debug, "tndl_core::engine"), verbose);
    EXPECT_FALSE(sink.enabled(Level::Info, "hyper::client"));
    sink.log(Level::Debug, "tndl_core::engine", "debug line");
    sink.log(Level::Info, "hyper::client", "library info");
    sink.log(Level::Warn, "hyper::client", "library warning");
    sink.log(Level::Trace, "tndl_core::engine", "trace line");
    std::vector<std::string> want;
    if (verbose) want.push_back("T DEBUG engine    debug line");
    want.push_back("T WARN  client    library warning");
    EXPECT_EQ(sink.recent_lines(), want);
    EXPECT_EQ(file_lines(path), want);
  }
}

TEST(LogLineTest, Table) {
  struct Case {
    Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {Level::Info, "tandrel::gui", "hello", "12:00 INFO  gui       hello"},
      {Level::Warn, "tndl_core::engine", "x", "12:00 WARN  engine    x"},
      {Level::Error, "tndl_core::engine", "", "12:00 ERROR engine    "},
      {Level::Debug, "tndl_win::clipboard", "m", "12:00 DEBUG clipboard m"},
      {Level::Info, "tndl_core::discovery", "longer names are not cut", "12:00 INFO  discovery longer names are not cut"},
      {Level::Info, "tndl_win::clipboard_owner", "m", "12:00 INFO  clipboard_owner m"},
      {Level::Trace, "a::b::c", "m", "12:00 TRACE c         m"},
      {Level::Info, "tandrel", "whole", "12:00 INFO  tandrel   whole"},
      {Level::Info, "ends::", "m", "12:00 INFO            m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line("12:00", c.level, c.target, c.message), c.line);
}

TEST(LogLineTest, TheDefaultTimeIsTheLocalTimestamp) {
  LogSinkOptions o;
  FileLogSink sink(std::move(o));
  sink.log(Level::Info, "tndl_core::engine", "timed");
  auto lines = sink.recent_lines();
  ASSERT_EQ(lines.size(), 1u);
  static const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} INFO  engine    timed)");
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
}

TEST(LogRingTest, KeepsTheLast600LinesOldestFirst) {
  FileLogSink sink(options_with(std::nullopt));
  for (int i = 1; i <= 600; ++i) sink.log(Level::Info, "tndl_core::engine", fmt::format("line {}", i));
  auto lines = sink.recent_lines();
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.front(), "T INFO  engine    line 1");
  sink.log(Level::Info, "tndl_core::engine", "line 601");
  lines = sink.recent_lines();
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.front(), "T INFO  engine    line 2");
  EXPECT_EQ(lines.back(), "T INFO  engine    line 601");
  EXPECT_EQ(sink.file_path(), std::nullopt);
}

TEST(LogFileTest, CreatesMissingFoldersAndAppendsToAnExistingFile) {
  testing::ScratchDir dir;
  const auto path = dir / "a" / "b" / "logs" / "tndl.log";
  {
    FileLogSink sink(options_with(path));
    EXPECT_EQ(sink.file_path(), path);
    log_short(sink, 1);
  }
  FileLogSink again(options_with(path));
  log_short(again, 2);
  again.flush();
  EXPECT_EQ(read_all(path), "T INFO  engine    m1\nT INFO  engine    m2\n");
  // The ring holds only this sink's lines.
  EXPECT_EQ(again.recent_lines(), std::vector<std::string>{"T INFO  engine    m2"});
}

TEST(LogFileTest, AFileThatCannotBeOpenedLeavesTheSinkWithoutOne) {
  testing::ScratchDir dir;
  make_file_of_size(dir / "plain", 10);
  for (const auto& path : {dir.path(), dir / "plain" / "logs" / "x.log"}) {
    FileLogSink sink(options_with(path));
    EXPECT_EQ(sink.file_path(), std::nullopt);
    log_short(sink, 1);
    sink.flush();
    EXPECT_EQ(sink.recent_lines().size(), 1u);
  }
}

TEST(LogFileTest, LinesGoToTheFileAtOnce) {
  testing::ScratchDir dir;
  const auto path = dir / "x.log";
  FileLogSink sink(options_with(path));
  log_short(sink, 1);
  EXPECT_EQ(read_all(path), "T INFO  engine    m1\n");  // before any flush
}

TEST(LogRotationTest, RotatesOnlyWhenAWriteTakesTheFileAbove5MiB) {
  struct Case {
    std::uint64_t size_after_write;
    bool rotates;
  };
  for (const Case c : {Case{kLogRotateSize, false}, Case{kLogRotateSize + 1, true}}) {
    SCOPED_TRACE(c.size_after_write);
    testing::ScratchDir dir;
    const auto path = dir / "tndl.log";
    make_file_of_size(path, c.size_after_write - kShortLine);
    FileLogSink sink(options_with(path));
    log_short(sink, 1);
    if (!c.rotates) {
      EXPECT_EQ(size_of(path), kLogRotateSize);
      EXPECT_FALSE(std::filesystem::exists(dir / "tndl.log.1"));
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "tndl.log.1"));
    EXPECT_EQ(size_of(dir / "tndl.log.1"), kLogRotateSize + 1);
    EXPECT_EQ(size_of(path), 0u);
    log_short(sink, 2);
    EXPECT_EQ(read_all(path), "T INFO  engine    m2\n");
    EXPECT_EQ(size_of(dir / "tndl.log.1"), kLogRotateSize + 1);
    EXPECT_EQ(sink.file_path(), path);
  }
}

TEST(LogRotationTest, AnExistingRotatedFileIsReplaced) {
  testing::ScratchDir dir;
  const auto path = dir / "screen.log";
  const auto rotated = dir / "screen.log.1";
  make_file_of_size(rotated, 1234);
  make_file_of_size(path, kLogRotateSize);
  FileLogSink sink(options_with(path));
  log_short(sink, 1);
  EXPECT_EQ(size_of(rotated), kLogRotateSize + kShortLine);
  const std::string tail = read_all(rotated).substr(kLogRotateSize);
  EXPECT_EQ(tail, "T INFO  engine    m1\n");
  EXPECT_EQ(size_of(path), 0u);
}

TEST(LogRotationTest, RotatedNameReplacesTheExtension) {
  EXPECT_EQ(rotated_log_path("logs/tndl.log"), std::filesystem::path("logs/tndl.log.1"));
  EXPECT_EQ(rotated_log_path("agent.log"), std::filesystem::path("agent.log.1"));
  EXPECT_EQ(rotated_log_path("x.txt"), std::filesystem::path("x.log.1"));
}

TEST(LogRotationTest, WhenTheNewFileCannotBeOpenedWritingGoesOnIntoTheRotatedFile) {
  testing::ScratchDir dir;
  const auto path = dir / "tndl.log";
  const auto rotated = dir / "tndl.log.1";
  std::atomic<bool> refuse{false};
  std::atomic<int> opens{0};
  auto o = options_with(path);
  o.open_file = [&](const std::filesystem::path& p) -> Result<AppendFile> {
    ++opens;
    if (refuse) return fail(Error(ErrorKind::PermissionDenied, "refused"));
    return AppendFile::open(p);
  };
  make_file_of_size(path, kLogRotateSize);
  FileLogSink sink(std::move(o));
  refuse = true;
  log_short(sink, 1);  // rotates; the new file cannot be opened
  EXPECT_FALSE(std::filesystem::exists(path));
  log_short(sink, 2);  // into the rotated file, which must not be removed again
  log_short(sink, 3);
  EXPECT_EQ(opens.load(), 4);  // start, then one try per line
  EXPECT_EQ(size_of(rotated), kLogRotateSize + 3 * kShortLine);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sink.file_path(), path);

  refuse = false;
  log_short(sink, 4);  // still into the rotated file; then the new file opens
  log_short(sink, 5);
  EXPECT_EQ(read_all(rotated).substr(kLogRotateSize),
            "T INFO  engine    m1\nT INFO  engine    m2\nT INFO  engine    m3\nT INFO  engine    m4\n");
  EXPECT_EQ(read_all(path), "T INFO  engine    m5\n");
  log_short(sink, 6);
  EXPECT_EQ(opens.load(), 5);  // a small file is not rotated
}

// Code of the user renames the log away while it is written, puts a link (or a second name of
// another file) in its place and makes the rotation's move fail with a folder at the rotated
// name: the rotation then opens the log's name again, and must write nothing through what is
// there. Writing goes on into the file it had.
TEST(LogRotationTest, ALinkPutAtTheLogsNameIsNeverWrittenThrough) {
  for (const char* kind : {"symbolic link", "hard link"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDir dir;
    const auto logs = dir / "logs";
    const auto path = logs / "tndl.log";
    std::filesystem::create_directories(logs);
    make_file_of_size(path, kLogRotateSize);
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "victim";
    FileLogSink sink(options_with(path));
    std::error_code ec;
    std::filesystem::rename(path, logs / "moved.log", ec);
    ASSERT_FALSE(ec) << ec.message();
    if (std::string(kind) == "hard link") {
      std::filesystem::create_hard_link(victim, path, ec);
    } else {
      std::filesystem::create_symlink(victim, path, ec);
    }
    if (ec) GTEST_SKIP() << "no " << kind << " here: " << ec.message();
    std::filesystem::create_directories(logs / "tndl.log.1" / "full");
    log_short(sink, 1);  // rotates: the move fails, the log's name is opened again
    log_short(sink, 2);
    EXPECT_EQ(read_all(victim), "victim");
    EXPECT_EQ(read_all(logs / "moved.log").substr(kLogRotateSize), "T INFO  engine    m1\nT INFO  engine    m2\n");
  }
}

// The log is a file of the user's place, written on whatever thread logs: a line logged while
// that thread holds OwnRights for a place only administrators may change (an update putting the
// program in place logs as it goes) rotates the log with the user's rights all the same, the
// folder reached, the move and the new log made with them, and the new log is the user's. (Root
// stands in natively for an elevated app, and a plain account for the user's rights.)
TEST(LogRotationTest, ARotationWhileOwnRightsLivesOnTheThreadRunsWithTheUsersRights) {
  constexpr std::uint32_t kNobody = 65534;
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "only root can stand in for another user here";
#endif
  testing::ScratchDir dir;
  const auto logs = dir / "logs";
  const auto path = logs / "tndl.log";
  std::filesystem::create_directories(logs);
#ifndef _WIN32
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(logs.c_str(), kNobody, kNobody), 0);
#endif
  make_file_of_size(path, kLogRotateSize);
  FileLogSink sink(options_with(path));
  ASSERT_EQ(sink.file_path(), path);

  struct AsTestUser {
    AsTestUser() { door_detail::set_test_user(door_detail::TestUser{kNobody, kNobody}); }
    ~AsTestUser() {
      door_detail::set_rights_observer({});
      door_detail::set_test_user(std::nullopt);
    }
  };
  std::atomic<int> calls{0};
  std::atomic<int> not_as_user{0};
  {
    const AsTestUser user;
    if (!HeldFolder::open(logs)) GTEST_SKIP() << "another user cannot reach the temporary folder here";
    door_detail::set_rights_observer([&] {
      ++calls;
#ifdef _WIN32
      const auto facts = door_detail::current_token_facts();
      if (!facts || !facts->impersonating) ++not_as_user;
#else
      if (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != kNobody) ++not_as_user;
#endif
    });
    const OwnRights own("the program folder");
    log_short(sink, 1);  // takes the log above 5 MiB: rotates
  }
  EXPECT_EQ(size_of(logs / "tndl.log.1"), kLogRotateSize + kShortLine);
  EXPECT_EQ(size_of(path), 0u);
  EXPECT_GT(calls.load(), 0) << "the rotation ran with the process's own rights";
  EXPECT_EQ(not_as_user.load(), 0);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "the new log is the user's";
#endif
  log_short(sink, 2);
  EXPECT_EQ(read_all(path), "T INFO  engine    m2\n");
}

TEST(LogPoisonTest, AFailureInTheFilePartSkipsItFromThenOn) {
  testing::ScratchDir dir;
  const auto path = dir / "tndl.log";
  bool first = true;
  auto o = options_with(path);
  o.console = true;
  o.open_file = [&](const std::filesystem::path& p) -> Result<AppendFile> {
    if (!first) throw std::runtime_error("broken");
    first = false;
    return AppendFile::open(p);
  };
  make_file_of_size(path, kLogRotateSize);
  FileLogSink sink(std::move(o));
  ::testing::internal::CaptureStderr();
  log_short(sink, 1);  // the rotation's open throws while the file part is being updated
  log_short(sink, 2);
  sink.flush();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink.file_path(), std::nullopt);
  // The line of the failure and every later one still reach the console and the ring.
  EXPECT_EQ(console, "T INFO  engine    m1\nT INFO  engine    m2\n");
  EXPECT_EQ(sink.recent_lines(), (std::vector<std::string>{"T INFO  engine    m1", "T INFO  engine    m2"}));
  EXPECT_EQ(size_of(dir / "tndl.log.1"), kLogRotateSize + kShortLine);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LogPoisonTest, AFailingTimeSourceLosesOnlyThatRecord) {
  int calls = 0;
  LogSinkOptions o;
  o.time = [&]() -> std::string {
    if (++calls == 2) throw std::runtime_error("no clock");
    return "T";
  };
  FileLogSink sink(std::move(o));
  log_short(sink, 1);
  log_short(sink, 2);
  log_short(sink, 3);
  EXPECT_EQ(sink.recent_lines(), (std::vector<std::string>{"T INFO  engine    m1", "T INFO  engine    m3"}));
}

TEST(PoisonableCellTest, AnUpdateThatThrowsPoisonsTheCellButAFailedReadDoesNot) {
  PoisonableCell<std::vector<int>> cell;
  EXPECT_TRUE(cell.update([](std::vector<int>& v) { v.push_back(1); }));
  EXPECT_FALSE(cell.read([](const std::vector<int>&) { throw std::bad_alloc(); }));
  EXPECT_FALSE(cell.poisoned());
  std::vector<int> seen;
  EXPECT_TRUE(cell.read([&](const std::vector<int>& v) { seen = v; }));
  EXPECT_EQ(seen, std::vector<int>{1});

  EXPECT_FALSE(cell.update([](std::vector<int>& v) {
    v.push_back(2);
    throw std::runtime_error("half done");
  }));
  EXPECT_TRUE(cell.poisoned());
  bool ran = false;
  EXPECT_FALSE(cell.update([&](std::vector<int>&) { ran = true; }));
  EXPECT_FALSE(cell.read([&](const std::vector<int>&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(LogConsoleTest, CopiesEachLineToStandardErrorOnlyWhenAsked) {
  for (bool console : {false, true}) {
    auto o = options_with(std::nullopt);
    o.console = console;
    FileLogSink sink(std::move(o));
    ::testing::internal::CaptureStderr();
    log_short(sink, 1);
    sink.log(Level::Info, "hyper::client", "dropped");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), console ? "T INFO  engine    m1\n" : "");
  }
}

TEST(LogConcurrencyTest, LinesOfManyThreadsStayWhole) {
  testing::ScratchDir dir;
  const auto path = dir / "tndl.log";
  FileLogSink sink(options_with(path));
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kEach; ++i) {
        sink.log(Level::Info, "tndl_core::engine", fmt::format("thread {} line {} {}", t, i, std::string(40, 'z')));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  static const std::regex kLine(R"(T INFO  engine    thread (\d) line (\d+) z{40})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++);  // each thread's lines in order
  }
  EXPECT_EQ(sink.recent_lines().size(), kLogRingLines);
}

}  // namespace
}  // namespace tndl
