// The app's side of the link to its file-drag helper under Windows (Wine): the secret goes
// through a pipe only the started process may read, the connection is taken only from that
// process and only with the secret, the helper's lines become platform events, and the shell's
// work of an elevated app goes to the helper and never runs in the app. The helper is played
// here by a thread of this process, which the starter names as the started process.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/testing/child_args.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/clipboard/files.hpp"
#include "tndl/win/clipboard/shellwork.hpp"
#include "tndl/win/testing/win_test_util.hpp"

// The test executable is also the program the starters start: see child_args.hpp.
int main(int argc, char** argv) { return tndl::testing::main_with_args_dump(argc, argv); }

namespace tndl::win {
namespace {

using namespace std::chrono_literals;

struct HelperArgs {
  std::uint16_t port = 0;
  std::string pipe_id;
};

HelperArgs parse_args(const std::string& args) {
  HelperArgs a;
  char id[64] = {};
  unsigned port = 0;
  unsigned pid = 0;
  EXPECT_EQ(std::sscanf(args.c_str(), "--dnd-helper %u %63s %u", &port, id, &pid), 3) << args;
  EXPECT_EQ(pid, GetCurrentProcessId());
  a.port = static_cast<std::uint16_t>(port);
  a.pipe_id = id;
  return a;
}

std::optional<std::string> read_pipe_secret(const std::string& id) {
  const std::wstring name = L"\\\\.\\pipe\\tandrel-dnd-" + std::wstring(id.begin(), id.end());
  if (!WaitNamedPipeW(name.c_str(), 5000)) return std::nullopt;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string s;
  char buf[64];
  DWORD got = 0;
  while (s.find('\n') == std::string::npos && ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) s.append(buf, got);
  CloseHandle(h);
  if (s.find('\n') == std::string::npos) return std::nullopt;
  return s.substr(0, s.find('\n'));
}

void send_text(const Socket& s, std::string_view text) {
  ASSERT_TRUE(s.send_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string recv_line(const Socket& s) {
  std::string line;
  std::uint8_t c = 0;
  while (s.recv(std::span(&c, 1)).value_or(0) == 1 && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

std::vector<PlatformEvent> events_of(Receiver<EngineEvent>& rx, std::chrono::milliseconds wait) {
  std::vector<PlatformEvent> out;
  std::optional<EngineEvent> e;
  while (rx.recv_until(std::chrono::steady_clock::now() + wait, e) == RecvStatus::Value) {
    if (auto* p = std::get_if<EngineEvent::Platform>(&*e)) out.push_back(std::move(p->event));
  }
  return out;
}

TEST(HelperLinkTest, HelperWithTheSecretIsLinkedAndItsLinesBecomeEvents) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  std::thread helper;
  std::string got_line;
  const HelperStarter start = [&](const std::string& args) -> Result<std::uint32_t> {
    helper = std::thread([args] {
      const HelperArgs a = parse_args(args);
      auto secret = read_pipe_secret(a.pipe_id);
      ASSERT_TRUE(secret);
      EXPECT_EQ(secret->size(), 32u);
      auto s = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), a.port), 5s);
      ASSERT_TRUE(s);
      // White space around the secret is allowed.
      send_text(*s, "  " + *secret + " \r\n");
      ASSERT_TRUE(testing::wait_until([] { return dnd_helper_linked(); }, 5s));
      EXPECT_TRUE(write_helper_message(to_helper::Catch{-5, 7}));
      EXPECT_EQ(recv_line(*s), "{\"Catch\":{\"x\":-5,\"y\":7}}");
      send_text(*s,
                "junk\n{\"Caught\":{\"paths\":[\"C:\\\\a.txt\",\"relative\\\\b\",\"\\\\\\\\?\\\\C:\\\\c\"]}}\r\n"
                "{\"Ended\":{\"dropped\":true,\"moved\":true}}\n");
      std::this_thread::sleep_for(300ms);
      s->close();  // the helper ends: the link goes down quietly
    });
    return static_cast<std::uint32_t>(GetCurrentProcessId());
  };
  const Status st = run_dnd_link_cycle(tx, start);
  helper.join();
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  EXPECT_FALSE(dnd_helper_linked());
  EXPECT_FALSE(write_helper_message(to_helper::Cancel{}));
  const auto events = events_of(rx, 200ms);
  ASSERT_EQ(events.size(), 2u);
  // Only the plain full path is handed on.
  EXPECT_EQ(events[0], PlatformEvent(PlatformEvent::FilesCaught{{L"C:\\a.txt"}}));
  EXPECT_EQ(events[1], PlatformEvent(PlatformEvent::FileDragEnded{true, true}));
}

TEST(HelperLinkTest, WrongSecretOrWrongProcessIsRefused) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  {
    std::thread helper;
    const HelperStarter start = [&](const std::string& args) -> Result<std::uint32_t> {
      helper = std::thread([args] {
        const HelperArgs a = parse_args(args);
        ASSERT_TRUE(read_pipe_secret(a.pipe_id));
        auto s = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), a.port), 5s);
        ASSERT_TRUE(s);
        send_text(*s, std::string(32, '0') + "\n");
        std::uint8_t b = 0;
        EXPECT_EQ(s->recv(std::span(&b, 1)).value_or(0), 0u);  // the app hangs up
      });
      return static_cast<std::uint32_t>(GetCurrentProcessId());
    };
    const Status st = run_dnd_link_cycle(tx, start);
    helper.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "a program without the secret connected");
  }
  {
    // The started process is another one: whoever asks for the secret here is not it.
    std::thread intruder;
    const HelperStarter start = [&](const std::string& args) -> Result<std::uint32_t> {
      intruder = std::thread([args] { EXPECT_FALSE(read_pipe_secret(parse_args(args).pipe_id)); });
      return static_cast<std::uint32_t>(GetCurrentProcessId() + 4);
    };
    const Status st = run_dnd_link_cycle(tx, start);
    intruder.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "a program other than the helper asked for its secret");
  }
  EXPECT_FALSE(dnd_helper_linked());
  EXPECT_TRUE(events_of(rx, 50ms).empty());
}

// How the program starter starts a program as the signed-in user. Wine runs nothing elevated
// and takes no token apart, so the choice is seen through the routes it takes.
TEST(UserStartTest, AnElevatedAppStartsProgramsOnlyWithTheShellsToken) {
  const SpawnCommand command{"C:\\Tandrel\\tandrel.exe", {"--remote", "7", "--password-stdin"},
                             {{"TNDL_REMOTE_PASSWORD", std::nullopt}}, std::string("far pass")};
  struct Case {
    const char* what;
    bool elevated;
    bool token_works;
    std::string route;    // the route that was taken last
    bool started;
  } cases[] = {
      {"elevated", true, true, "token", true},
      // Never the direct start, which would hand this process's elevation on.
      {"elevated, no shell to take the token from", true, false, "token", false},
      {"not elevated", false, true, "direct", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> taken;
    std::vector<SpawnCommand> given;
    const UserStartRoutes routes{
        [&] { return c.elevated; },
        [&](const SpawnCommand& cmd) -> Status {
          taken.push_back("token");
          given.push_back(cmd);
          if (!c.token_works) return fail("no desktop shell to start the helper from");
          return {};
        },
        [&](const SpawnCommand& cmd) -> Status {
          taken.push_back("direct");
          given.push_back(cmd);
          return {};
        },
    };
    const Status st = start_as_user(command, routes);
    EXPECT_EQ(static_cast<bool>(st), c.started);
    ASSERT_EQ(taken, std::vector<std::string>{c.route});
    EXPECT_EQ(given[0].args, command.args);
    EXPECT_EQ(given[0].input, command.input);
    ASSERT_EQ(given[0].env.size(), 1u);
    EXPECT_FALSE(given[0].env[0].value);
  }
}

// The start with another token hands the program its arguments, its input and its environment
// changes. (Wine has no desktop shell to take a token from: this process's own stands in.)
TEST(UserStartTest, AStartWithATokenGivesTheProgramItsArgumentsInputAndEnvironment) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, &own));
  UniqueHandle own_token(own);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(own_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup));
  UniqueHandle token(dup);
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  SetEnvironmentVariableW(L"TNDL_REMOTE_PASSWORD", L"from this process");
  SetEnvironmentVariableW(L"TNDL_TEST_KEPT", L"kept");
  const Status st =
      start_with_token(token, SpawnCommand{*exe,
                                          {testing::kDumpArgsAndInputFlag, *path_to_utf8(dir / "child"), "--remote",
                                           "7", "a b", "say \"hi\""},
                                          {{"TNDL_REMOTE_PASSWORD", std::nullopt}},
                                          std::string("far pass 1")});
  SetEnvironmentVariableW(L"TNDL_REMOTE_PASSWORD", nullptr);
  SetEnvironmentVariableW(L"TNDL_TEST_KEPT", nullptr);
  ASSERT_TRUE(st) << st.error().text();
  auto dump = testing::wait_for_args_dump(dir / "child", 60s);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->args, (std::vector<std::string>{"--remote", "7", "a b", "say \"hi\""}));
  EXPECT_EQ(dump->input, "far pass 1");
  const auto has = [&](std::string_view prefix) {
    return std::any_of(dump->env.begin(), dump->env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_FALSE(has("TNDL_REMOTE_PASSWORD="));
  EXPECT_TRUE(has("TNDL_TEST_KEPT=kept"));
}

// Counts the times this process asks the shell to act on a file of the user's while it lives.
class ShellWorkHere {
 public:
  ShellWorkHere() {
    files_detail::set_shell_work_observer([this] { ++count_; });
  }
  ~ShellWorkHere() { files_detail::set_shell_work_observer(nullptr); }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// An elevated app's Recycle Bin and file pictures are the helper's work: the orders go over the
// link, the answers come back, and this process never asks the shell itself. Without a helper
// nothing is done (the files stay); without elevation this process does it.
TEST(ShellWorkTest, AnElevatedAppHasItsHelperDoTheShellsWorkAndNeverDoesItItself) {
  using namespace std::chrono_literals;
  const ShellWorkHere here;
  testing::ScratchDir dir;
  std::vector<std::filesystem::path> files;
  for (const char* name : {"a.txt", "b.txt", "c.png"}) {
    files.push_back(dir / name);
    std::ofstream(files.back()) << name;
  }
  const ShellWorkRoutes elevated{[] { return true; }, 100ms};
  const FileThumb picture{2, 2, Bytes(16, 0x80)};

  auto [tx, rx] = unbounded_channel<EngineEvent>();
  std::mutex mu;
  std::vector<ToHelper> orders;
  std::thread helper;
  const HelperStarter start = [&](const std::string& args) -> Result<std::uint32_t> {
    helper = std::thread([&, args] {
      const HelperArgs a = parse_args(args);
      auto secret = read_pipe_secret(a.pipe_id);
      ASSERT_TRUE(secret);
      auto s = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), a.port), 5s);
      ASSERT_TRUE(s);
      send_text(*s, *secret + "\n");
      // The helper answers each job as the shell would have; one file alone cannot go, and the
      // file "odd" has a picture of no picture's shape.
      LineReader reader(*s);
      while (true) {
        auto line = reader.read_line();
        if (!line || !*line) break;
        auto order = parse_to_helper(**line);
        if (!order) continue;
        {
          std::lock_guard lock(mu);
          orders.push_back(*order);
        }
        if (const auto* r = std::get_if<to_helper::Recycle>(&*order)) {
          const auto error = r->paths.size() == 1 ? std::optional<std::string>("the Recycle Bin cannot take it")
                                                  : std::nullopt;
          send_text(*s, helper_line(FromHelper(from_helper::Recycled{r->job, error})));
        } else if (const auto* m = std::get_if<to_helper::MakeThumb>(&*order)) {
          const bool odd = m->path.ends_with(u"odd");
          send_text(*s, helper_line(FromHelper(from_helper::Thumb{m->job, odd ? FileThumb{2, 2, Bytes(15)} : picture})));
        }
      }
    });
    return static_cast<std::uint32_t>(GetCurrentProcessId());
  };
  std::optional<Status> cycle;
  std::thread link([&] { cycle = run_dnd_link_cycle(tx, start); });
  ASSERT_TRUE(wait_dnd_helper_linked(std::chrono::steady_clock::now() + 10s));
  {
    testing::LogCapture log;
    recycle_moved_files(files, elevated);
    recycle_moved_files({files[0]}, elevated);
    EXPECT_EQ(log.count(Level::Info, "3 moved file(s) went to the Recycle Bin here"), 1);
    EXPECT_EQ(log.count(Level::Warn,
                        "the moved files could not go to the Recycle Bin (the Recycle Bin cannot take it): they stay "
                        "here too"),
              1);
  }
  EXPECT_EQ(file_thumbnail_as_user(files[2], 10s, elevated), picture);
  EXPECT_EQ(file_thumbnail_as_user(dir / "odd", 10s, elevated), std::nullopt);
  close_dnd_helper_link();
  link.join();
  helper.join();
  EXPECT_EQ(here.count(), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(orders.size(), 4u);
    const auto* first = std::get_if<to_helper::Recycle>(&orders[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->paths, (std::vector<std::u16string>{units_of(files[0]), units_of(files[1]), units_of(files[2])}));
    const auto* thumb = std::get_if<to_helper::MakeThumb>(&orders[2]);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->path, units_of(files[2]));
  }

  // No helper linked: the files stay, there is no picture, and still nothing is done here.
  {
    testing::LogCapture log;
    recycle_moved_files(files, elevated);
    EXPECT_EQ(log.count(Level::Warn,
                        "the moved files could not go to the Recycle Bin (no file-drag helper with the user's rights is "
                        "running): they stay here too"),
              1);
  }
  EXPECT_EQ(file_thumbnail_as_user(files[2], 10s, elevated), std::nullopt);
  EXPECT_EQ(here.count(), 0);
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;

  // Without elevation this process's rights are the user's: it asks the shell itself.
  const ShellWorkRoutes plain{[] { return false; }, 100ms};
  recycle_moved_files({dir / "missing.txt"}, plain);
  EXPECT_EQ(here.count(), 1);
  (void)file_thumbnail_as_user(dir / "missing.txt", 10s, plain);
  EXPECT_EQ(here.count(), 2);
}

TEST(HelperLinkTest, NoLinkMeansNothingIsWrittenAndTheDragStaysHere) {
  EXPECT_FALSE(write_helper_message(to_helper::Catch{1, 2}));
  EXPECT_FALSE(spawn_dnd_ready_thread(1, 2, {L"C:\\a"}, DragReady::pending(), std::nullopt));
}

}  // namespace
}  // namespace tndl::win
