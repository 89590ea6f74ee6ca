// The agent's pipe, desk thread, platform and folder, and the app's link to it, in one
// process under Wine: the pipe server with its desk thread plays input and takes pictures,
// refuses clients, and serves only a pipe it made first; the app's link goes through the pipe
// only while the secure desktop has the input (the test says when) and only from an elevated
// process, writes only to a pipe that SYSTEM owns, drops an agent that does not answer in
// time, tries again no sooner than 2 s after a failed attempt, and the app's screen capturers
// take their pictures from it, one every 250 ms at most. Wine keeps no access list of a file:
// the agent folder's checks run here through the rules the test gives them.
// TNDL_TEST_USES_DESKTOP: the desk thread moves the real cursor.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/agent/agent_platform.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/agent/portable/settings_copy.hpp"
#include "tndl/win/agent/server.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/link/link.hpp"
#include "tndl/win/link/pipe.hpp"
#include "tndl/win/link/portable/link_logic.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/windows/monitors.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::cursor;
using testing::LogCapture;
using testing::ScratchDir;
using testing::wait_until;

const PipePeerCheck kAnyPeer = [](DWORD) { return true; };

// A pipe name of this test process alone.
std::wstring test_pipe_name() {
  static std::atomic<int> next{0};
  return L"\\\\.\\pipe\\tndl-agent-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++next);
}

// A served agent pipe with its own desk thread, as the agent process runs them. The threads
// live until the test process ends (the server never ends, as in the agent).
std::wstring start_agent_pipe(PipePeerCheck check = kAnyPeer) {
  const std::wstring name = test_pipe_name();
  auto [jobs, desk_jobs] = unbounded_channel<DeskJob>();
  std::thread([rx = std::move(desk_jobs)]() mutable { agent_desk_thread(std::move(rx)); }).detach();
  std::thread([name, jobs, check]() mutable { agent_pipe_server(name, std::move(jobs), std::move(check)); }).detach();
  return name;
}

UniqueHandle connect_when_served(const std::wstring& name, const PipePeerCheck& check = kAnyPeer) {
  UniqueHandle pipe;
  wait_until([&] {
    auto opened = connect_agent_pipe(name, check);
    if (opened) pipe = std::move(*opened);
    return static_cast<bool>(pipe);
  }, 5s);
  return pipe;
}

// The pipe opened as any other process opens it, without the app's checks of who serves it,
// tried again while the server has no instance waiting. Each open that succeeds is one
// connection the server sees: the app's connect reads the pipe's owner after it opened it,
// and once a refusing server has closed its end that owner can no longer be read, so the
// app's connect drops a connection that the server has already refused and logged.
UniqueHandle open_when_served(const std::wstring& name) {
  UniqueHandle pipe;
  wait_until([&] {
    HANDLE raw = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (raw != INVALID_HANDLE_VALUE) pipe.reset(raw);
    return static_cast<bool>(pipe);
  }, 5s);
  return pipe;
}

InputRecord move_record(std::int32_t x, std::int32_t y) {
  return input_to_send_inputs(InjectInput::MoveAbs{x, y}, virtual_desk()).at(0);
}

bool all_opaque(const Bytes& bgra) {
  for (std::size_t i = 3; i < bgra.size(); i += 4) {
    if (bgra[i] != 255) return false;
  }
  return true;
}

TEST(AgentPipeTest, PlaysInputAndAnswersPictureRequests) {
  LogCapture log;
  const std::wstring name = start_agent_pipe();
  UniqueHandle pipe = connect_when_served(name);
  ASSERT_TRUE(pipe);
  HandleStream stream(pipe.get());

  const InputRecord moves[] = {move_record(123, 77)};
  ASSERT_TRUE(stream.write_all(agent_input_frame(moves)).has_value());
  EXPECT_TRUE(wait_until([] { return cursor().x == 123 && cursor().y == 77; }, 5s));

  // 1 × 1: width, height and one pixel with alpha 255.
  ASSERT_TRUE(stream.write_all(agent_picture_frame(0, 0, 1, 1)).has_value());
  Bytes reply(12);
  ASSERT_TRUE(stream.read_exact(reply).has_value());
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(reply[11], 255);

  // Too wide: 8 zero bytes, and the next request is served on the same connection.
  ASSERT_TRUE(stream.write_all(agent_picture_frame(0, 0, 16385, 1)).has_value());
  Bytes empty(8);
  ASSERT_TRUE(stream.read_exact(empty).has_value());
  EXPECT_EQ(empty, Bytes(8, 0));
  ASSERT_TRUE(stream.write_all(agent_picture_frame(10, 10, 3, 2)).has_value());
  auto picture = read_agent_picture_reply(stream, 3, 2);
  ASSERT_TRUE(picture.has_value() && picture->has_value());
  EXPECT_EQ((*picture)->size(), 24u);
  EXPECT_TRUE(all_opaque(**picture));

  // The first job of the desk thread moved it to the input desktop, the others did not.
  EXPECT_EQ(log.count(Level::Info, "agent: now on the \"Default\" desktop"), 1);

  // A malformed frame (length 0) ends the connection without a reply.
  ASSERT_TRUE(stream.write_all(Bytes{0, 0, 0, 0}).has_value());
  Bytes none(1);
  EXPECT_FALSE(stream.read_exact(none).has_value());
}

TEST(AgentPipeTest, ClientsThatAreNotThisProgramAreRefused) {
  // This test program is not tandrel.exe: the real check refuses it, as the agent does.
  LogCapture log;
  const std::wstring name = start_agent_pipe(check_pipe_peer);
  const std::string line =
      "agent: refused a pipe client that is not Tandrel (process " + std::to_string(GetCurrentProcessId()) + ")";
  const auto warnings = [&] {
    std::string all;
    for (const auto& m : log.messages(Level::Warn)) all += "\n  " + m;
    return all;
  };
  for (int client = 1; client <= 2; ++client) {
    UniqueHandle pipe = open_when_served(name);
    ASSERT_TRUE(pipe);
    // Nothing is ever written to it: the read ends when the server closes the pipe, which it
    // does after it logged the refusal. (The bound only keeps a server that never closes it
    // from hanging the test.)
    HandleStream stream(pipe.get(), [](std::size_t) { return std::chrono::milliseconds(10s); });
    Bytes byte(1);
    const Status read = stream.read_exact(byte);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().kind(), ErrorKind::TimedOut) << "client " << client << ", warnings:" << warnings();
    // One line per client, with this process's id.
    EXPECT_EQ(log.count(Level::Warn, line), client) << "client " << client << ", warnings:" << warnings();
  }
  // The same check on the client's side: a pipe that this program does not serve.
  const std::wstring served = start_agent_pipe();
  ASSERT_TRUE(connect_when_served(served));
  // (Until the server has made its next instance the pipe is busy.)
  Result<UniqueHandle> opened = fail("not tried");
  EXPECT_TRUE(wait_until([&] {
    opened = connect_agent_pipe(served, check_pipe_peer);
    return opened.has_value() || opened.error().os_code() != ERROR_PIPE_BUSY;
  }, 5s));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "the agent's pipe is not served by this program");
  auto missing = connect_agent_pipe(test_pipe_name(), kAnyPeer);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(check_pipe_peer(GetCurrentProcessId()), false);
  EXPECT_EQ(check_pipe_peer(0xFFFFFFF0u), false);
}

TEST(AgentPipeTest, APipeNameAnotherProcessHoldsIsLoggedAndServedOnceItIsFree) {
  LogCapture log;
  const std::wstring name = test_pipe_name();
  // Windows refuses the agent's first instance beside another process's pipe of the name;
  // Wine does not, so the other process here allows one instance only, which Wine enforces.
  UniqueHandle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                         0, nullptr));
  ASSERT_NE(squatter.get(), INVALID_HANDLE_VALUE);
  auto [jobs, desk_jobs] = unbounded_channel<DeskJob>();
  std::thread([rx = std::move(desk_jobs)]() mutable { agent_desk_thread(std::move(rx)); }).detach();
  std::thread([name, jobs]() mutable { agent_pipe_server(name, std::move(jobs), kAnyPeer); }).detach();
  const std::string line = "agent: cannot open the pipe " + from_wide_lossy(name) + ": ";
  EXPECT_TRUE(wait_until([&] { return log.contains(Level::Error, line); }, 5s));
  squatter.reset();
  // Within the next try (2 s later) the agent makes the pipe and serves it.
  UniqueHandle pipe;
  EXPECT_TRUE(wait_until([&] {
    auto opened = connect_agent_pipe(name, kAnyPeer);
    if (opened) pipe = std::move(*opened);
    return static_cast<bool>(pipe);
  }, 10s));
  if (pipe) {
    HandleStream stream(pipe.get());
    ASSERT_TRUE(stream.write_all(agent_picture_frame(0, 0, 1, 1)).has_value());
    Bytes reply(12);
    EXPECT_TRUE(stream.read_exact(reply).has_value());
  }
}

// The app's link, with the secure desktop and the clock as the test says.
struct AgentLinkTest : ::testing::Test {
  void SetUp() override { use(test_pipe_name()); }
  void TearDown() override { agent_link_detail::set_link_hooks(agent_link_detail::system_link_hooks()); }

  void use(std::wstring pipe, PipeDeadline deadline = agent_io_deadline) {
    agent_link_detail::LinkHooks hooks;
    hooks.input_desktop_name = [this]() -> std::optional<std::string> { return *desktop; };
    hooks.pipe_name = [pipe = std::move(pipe)]() -> std::optional<std::wstring> { return pipe; };
    hooks.server_check = kAnyPeer;
    hooks.now_ms = [this] { return now->load(); };
    hooks.elevated = [this] { return elevated->load(); };
    hooks.io_deadline = std::move(deadline);
    if (driven_picture_clock) {
      hooks.picture_now = [clock = picture_clock] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock->load()));
      };
      hooks.picture_sleep = [clock = picture_clock](std::chrono::steady_clock::duration d) {
        *clock += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      };
    }
    agent_link_detail::set_link_hooks(std::move(hooks));
  }

  // The picture pace's clock, in ns, when the test drives it: it stands still but where the
  // test moves it on and where the pace sleeps, which moves it on at once.
  std::chrono::nanoseconds picture_time() const { return std::chrono::nanoseconds(picture_clock->load()); }
  bool driven_picture_clock = false;
  std::shared_ptr<std::atomic<std::int64_t>> picture_clock =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(1)).count());

  std::shared_ptr<std::optional<std::string>> desktop = std::make_shared<std::optional<std::string>>("Winlogon");
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(10'000);
  std::shared_ptr<std::atomic<bool>> elevated = std::make_shared<std::atomic<bool>>(true);
};

// The picture the app asks the scripted agent for next (its frame read whole); none when the
// link ended.
std::optional<AgentPictureRequest> read_picture_request(HandleStream& s) {
  Bytes ask(21);
  if (!s.read_exact(ask)) return std::nullopt;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::memcpy(&w, ask.data() + 13, 4);
  std::memcpy(&h, ask.data() + 17, 4);
  return AgentPictureRequest{0, 0, w, h};
}

// Answers a picture request with a grey picture of the size asked.
bool answer_grey_picture(HandleStream& s, const AgentPictureRequest& asked) {
  const Bytes picture(std::size_t(asked.w) * std::size_t(asked.h) * 4, 0x80);
  return s.write_all(agent_picture_reply(asked, picture)).has_value();
}

// One connection of a scripted agent on a pipe of the test, owned by SYSTEM as the agent's
// is (Wine lets any process name that owner): `script` runs with it.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::function<void(HandleStream&)> script) : name_(test_pipe_name()) {
    auto security = sddl_security(kAgentPipeSddl);
    SECURITY_ATTRIBUTES sa = security.value().attributes();
    pipe_.reset(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 1, 1 << 20, 1 << 20, 0, &sa));
    thread_ = std::thread([this, script = std::move(script)] {
      if (!ConnectNamedPipe(pipe_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      HandleStream stream(pipe_.get());
      script(stream);
      FlushFileBuffers(pipe_.get());
      pipe_.reset();
    });
  }
  ~ScriptedAgent() {
    if (thread_.joinable()) thread_.join();
  }
  const std::wstring& name() const { return name_; }
  void wait_done() { thread_.join(); }

 private:
  std::wstring name_;
  UniqueHandle pipe_;
  std::thread thread_;
};

TEST_F(AgentLinkTest, OnTheUsersDesktopNothingGoesToTheAgent) {
  *desktop = "Default";
  LogCapture log;
  const InputRecord moves[] = {move_record(5, 5)};
  EXPECT_FALSE(secure_desktop_active());
  EXPECT_FALSE(send_input_via_agent(moves));
  EXPECT_TRUE(log.records().empty());  // no connection was even tried
}

TEST_F(AgentLinkTest, OnTheSecureDesktopInputAndPicturesGoThroughTheAgent) {
  use(start_agent_pipe());
  LogCapture log;
  ASSERT_TRUE(secure_desktop_active());
  const InputRecord moves[] = {move_record(211, 97)};
  EXPECT_TRUE(wait_until([&] {
    *now += 2000;  // the agent's pipe may not be there yet: each try is a new attempt
    return send_input_via_agent(moves);
  }, 10s));
  EXPECT_TRUE(wait_until([] { return cursor().x == 211 && cursor().y == 97; }, 5s));
  EXPECT_EQ(log.count(Level::Info, "agent: linked (lock screen, sign-in and UAC go through it)"), 1);

  auto pixel = capture_via_agent(0, 0, 1, 1);
  ASSERT_TRUE(pixel.has_value());
  EXPECT_EQ(pixel->size(), 4u);
  EXPECT_EQ((*pixel)[3], 255);

  // The app's own injection goes there as well: deliver_inputs does not play it itself.
  send_input(InjectInput::MoveAbs{150, 60});
  EXPECT_TRUE(wait_until([] { return cursor().x == 150 && cursor().y == 60; }, 5s));
  EXPECT_EQ(log.count(Level::Info, "agent: linked (lock screen, sign-in and UAC go through it)"), 1);
}

TEST_F(AgentLinkTest, TheScreenCapturersTakeThePicturesFromTheAgent) {
  use(start_agent_pipe());
  ASSERT_TRUE(wait_until([&] {
    *now += 2000;
    return capture_via_agent(0, 0, 1, 1).has_value();
  }, 10s));
  // A request finds no picture when the pace has no turn for it within its wait (the other
  // capturer's requests take turns too) or the agent answers too late on a loaded machine: a
  // capturer is asked again, as the stream asks it at each frame.
  const auto first_picture = [](Capturer& capturer, std::chrono::milliseconds interval) {
    std::optional<Picture> picture;
    wait_until([&] {
      auto next = capturer.next_frame(interval);
      if (next && *next) picture = std::move(**next);
      return picture.has_value();
    }, 10s);
    return picture;
  };
  const auto monitors = monitor_rects();
  ASSERT_FALSE(monitors.empty());
  auto screen = open_screen_capture(0);
  ASSERT_TRUE(screen.has_value()) << screen.error().text();
  const auto picture = first_picture(**screen, 100ms);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, static_cast<std::uint32_t>(monitors[0].w));
  EXPECT_EQ(picture->height, static_cast<std::uint32_t>(monitors[0].h));
  EXPECT_TRUE(all_opaque(Bytes(picture->bgra.begin(), picture->bgra.end())));

  auto thumbnail = open_desktop_thumbnail_capture(64, 64);
  ASSERT_TRUE(thumbnail.has_value());
  const auto small = first_picture(**thumbnail, 0ms);
  ASSERT_TRUE(small);
  EXPECT_LE(small->width, 64u);
}

TEST_F(AgentLinkTest, EachAgentStartPublishesANewPipeNameWhichTheLinkFollows) {
  // No one can take the agent's name before it starts: it is new at each start, and the app
  // learns it from the agent folder.
  ScratchDir dir;
  const auto first = publish_agent_pipe_name(dir.path(), 7);
  const auto second = publish_agent_pipe_name(dir.path(), 7);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(from_wide_lossy(*second).starts_with("\\\\.\\pipe\\Tandrel-agent-7-")) << from_wide_lossy(*second);
  const auto file = dir / "pipe-7";
  EXPECT_EQ(read_agent_pipe_name(file, 7), second);
  EXPECT_EQ(read_agent_pipe_name(file, 8), std::nullopt);
  EXPECT_EQ(read_agent_pipe_name(dir / "pipe-9", 9), std::nullopt);

  // The app's link reads the name at each attempt: none published yet, then the agent's.
  const std::uint32_t session = 42;
  agent_link_detail::LinkHooks hooks;
  hooks.input_desktop_name = []() -> std::optional<std::string> { return "Winlogon"; };
  hooks.pipe_name = [&] { return read_agent_pipe_name(dir / agent_pipe_name_file_name(session), session); };
  hooks.server_check = kAnyPeer;
  hooks.now_ms = [this] { return now->load(); };
  hooks.elevated = [] { return true; };
  hooks.io_deadline = agent_io_deadline;
  agent_link_detail::set_link_hooks(std::move(hooks));
  LogCapture log;
  const InputRecord moves[] = {move_record(77, 66)};
  EXPECT_FALSE(send_input_via_agent(moves));
  EXPECT_EQ(log.count(Level::Debug, "agent: not reachable (the agent has published no pipe name)"), 1);

  const auto name = publish_agent_pipe_name(dir.path(), session);
  ASSERT_TRUE(name.has_value());
  auto [jobs, desk_jobs] = unbounded_channel<DeskJob>();
  std::thread([rx = std::move(desk_jobs)]() mutable { agent_desk_thread(std::move(rx)); }).detach();
  std::thread([n = *name, jobs]() mutable { agent_pipe_server(n, std::move(jobs), kAnyPeer); }).detach();
  EXPECT_TRUE(wait_until([&] {
    *now += 2000;
    return send_input_via_agent(moves);
  }, 10s));
  EXPECT_TRUE(wait_until([] { return cursor().x == 77 && cursor().y == 66; }, 5s));
}

TEST_F(AgentLinkTest, NoAgentIsTriedAgainOnlyAfter2Seconds) {
  LogCapture log;
  const InputRecord keys[] = {move_record(1, 1)};
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_EQ(log.messages(Level::Debug).size(), 1u);
  EXPECT_TRUE(log.contains(Level::Debug, "agent: not reachable ("));
  *now += 1999;
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_FALSE(capture_via_agent(0, 0, 1, 1).has_value());
  EXPECT_EQ(log.messages(Level::Debug).size(), 1u);
  *now += 1;
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_EQ(log.messages(Level::Debug).size(), 2u);
}

TEST_F(AgentLinkTest, AnEmptyAnswerKeepsTheLinkAndABrokenOneIsMadeAgainAtOnce) {
  Bytes first_frames;
  ScriptedAgent agent([&](HandleStream& s) {
    // The empty answer to the first request, a picture for the second, then the end.
    Bytes ask(21);
    if (!s.read_exact(ask)) return;
    first_frames = ask;
    (void)s.write_all(Bytes(8, 0));
    if (!s.read_exact(ask)) return;
    (void)s.write_all(agent_picture_reply(AgentPictureRequest{0, 0, 2, 1}, Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  });
  use(agent.name());
  LogCapture log;
  // A size out of range: nothing is written, nothing connected.
  EXPECT_FALSE(capture_via_agent(0, 0, 0, 1).has_value());
  EXPECT_FALSE(capture_via_agent(0, 0, 1, 16385).has_value());
  EXPECT_TRUE(log.records().empty());

  EXPECT_FALSE(capture_via_agent(7, -3, 2, 1).has_value());
  EXPECT_EQ(first_frames, agent_picture_frame(7, -3, 2, 1));
  EXPECT_EQ(capture_via_agent(0, 0, 2, 1), std::optional<Bytes>(Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  agent.wait_done();

  // The agent has gone: the next call finds the link lost, the one after tries again at once.
  const InputRecord keys[] = {move_record(1, 1)};
  bool lost = false;
  for (int i = 0; i < 20 && !lost; ++i) {
    EXPECT_FALSE(send_input_via_agent(keys));
    lost = log.contains(Level::Debug, "agent: link lost (");
  }
  ASSERT_TRUE(lost);
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_TRUE(log.contains(Level::Debug, "agent: not reachable ("));
}

TEST_F(AgentLinkTest, TheAgentProcessNeverUsesThePipe) {
  agent_link_detail::set_agent_process_flag(true);
  LogCapture log;
  const InputRecord keys[] = {move_record(1, 1)};
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_FALSE(capture_via_agent(0, 0, 1, 1).has_value());
  EXPECT_TRUE(log.records().empty());
  agent_link_detail::set_agent_process_flag(false);
}

TEST_F(AgentLinkTest, AProcessThatIsNotElevatedNeverUsesTheAgent) {
  // Such a process cannot open the agent's real pipe: any pipe of that name it could open
  // would be another's. It does not even try.
  use(start_agent_pipe());
  *elevated = false;
  LogCapture log;
  const InputRecord keys[] = {move_record(1, 1)};
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_FALSE(capture_via_agent(0, 0, 1, 1).has_value());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(AgentLinkTest, APipeOfTheAgentsNameThatSystemDoesNotOwnGetsNoByte) {
  // A process that is not SYSTEM made the name first (say a copy of this program that a user
  // started and steers); the check of its serving program passes (here: it says yes).
  const std::wstring name = test_pipe_name();
  UniqueHandle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  ASSERT_NE(squatter.get(), INVALID_HANDLE_VALUE);
  EXPECT_NE(object_owner(squatter.get(), SE_KERNEL_OBJECT), std::optional<std::string>(kSystemSid));

  // The keys typed on the secure desktop stay with the app, and the squatter reads nothing.
  use(name);
  LogCapture log;
  const InputRecord keys[] = {move_record(1, 1)};
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_EQ(log.count(Level::Debug, "agent: not reachable (the agent's pipe is not served by this program)"), 1);
  ConnectNamedPipe(squatter.get(), nullptr);
  std::uint8_t byte = 0;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(squatter.get(), &byte, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);

  UniqueHandle second(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  ASSERT_NE(second.get(), INVALID_HANDLE_VALUE);
  auto opened = connect_agent_pipe(name, kAnyPeer);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "the agent's pipe is not served by this program");

  // The agent's own pipe, owned by SYSTEM, is used.
  const std::wstring served = start_agent_pipe();
  EXPECT_TRUE(connect_when_served(served));
}

TEST_F(AgentLinkTest, AnAgentThatNeverAnswersLosesTheLinkByTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedAgent agent([released](HandleStream& s) {
    Bytes ask(21);
    if (!s.read_exact(ask)) return;
    released.wait();  // no answer, for as long as the test lets it
  });
  use(agent.name(), [](std::size_t) { return 300ms; });
  LogCapture log;
  // Without a deadline the call would wait for ever, holding the link's lock and with it
  // every input that goes through the agent.
  auto capture = std::async(std::launch::async, [] { return capture_via_agent(0, 0, 2, 1); });
  const bool returned = capture.wait_for(20s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(capture.get().has_value());
  EXPECT_EQ(log.count(Level::Debug, "agent: link lost (the agent did not answer in time)"), 1);
  // The link was dropped: the next call opens the pipe anew (its one instance is still taken).
  agent.wait_done();
  const InputRecord keys[] = {move_record(1, 1)};
  EXPECT_FALSE(send_input_via_agent(keys));
  EXPECT_TRUE(log.contains(Level::Debug, "agent: not reachable ("));
}

TEST_F(AgentLinkTest, TheScreenCaptureAsksTheAgentAtMostEvery250ms) {
  constexpr int kAnswers = 4;
  std::vector<std::chrono::steady_clock::time_point> asked;
  ScriptedAgent agent([&](HandleStream& s) {
    for (int i = 0; i < kAnswers; ++i) {
      const auto ask = read_picture_request(s);
      if (!ask) return;
      asked.push_back(std::chrono::steady_clock::now());
      if (!answer_grey_picture(s, *ask)) return;
    }
  });
  use(agent.name());
  auto screen = open_screen_capture(0);
  ASSERT_TRUE(screen.has_value()) << screen.error().text();
  // Asked at the streaming pace, every 33 ms.
  int pictures = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (pictures < kAnswers && std::chrono::steady_clock::now() < give_up) {
    auto next = (*screen)->next_frame(33ms);
    if (next && *next) ++pictures;
  }
  agent.wait_done();
  ASSERT_EQ(pictures, kAnswers);
  ASSERT_EQ(asked.size(), std::size_t(kAnswers));
  // The requests are spaced by the capturer's clock; the pipe may deliver one a little late
  // and the next on time.
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 240ms) << i;
}

TEST_F(AgentLinkTest, RequestsThatAreNotDueNeverReachTheAgent) {
  // On a clock the test drives: however often a request is made, no more reach the agent than
  // one and one more per 250 ms that passed.
  std::atomic<int> asked{0};
  ScriptedAgent agent([&](HandleStream& s) {
    for (;;) {
      Bytes ask(21);
      if (!s.read_exact(ask)) return;
      ++asked;
      if (!s.write_all(agent_picture_reply(AgentPictureRequest{0, 0, 1, 1}, Bytes{1, 2, 3, 255}))) return;
    }
  });
  driven_picture_clock = true;
  use(agent.name());
  const auto ask_now = [] { return capture_via_agent(0, 0, 1, 1, 0ms).has_value(); };
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += ask_now() ? 1 : 0;
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(asked.load(), 1);
  *picture_clock += std::chrono::nanoseconds(249ms).count();
  EXPECT_FALSE(ask_now());
  *picture_clock += std::chrono::nanoseconds(1ms).count();
  EXPECT_TRUE(ask_now());
  EXPECT_FALSE(ask_now());
  EXPECT_EQ(asked.load(), 2);
  // A request whose turn comes within its wait sleeps until then and is answered; one whose
  // turn does not waits its wait out and never reaches the agent.
  auto before = picture_time();
  EXPECT_TRUE(capture_via_agent(0, 0, 1, 1).has_value());
  EXPECT_EQ(picture_time() - before, 250ms);
  before = picture_time();
  EXPECT_FALSE(capture_via_agent(0, 0, 1, 1, 100ms).has_value());
  EXPECT_EQ(picture_time() - before, 100ms);
  EXPECT_EQ(asked.load(), 3);
  // A request the agent cannot be asked for (the route closed) takes a turn all the same.
  *picture_clock += std::chrono::nanoseconds(1s).count();
  elevated->store(false);
  EXPECT_FALSE(ask_now());
  elevated->store(true);
  EXPECT_FALSE(ask_now());
  EXPECT_EQ(asked.load(), 3);
  use(test_pipe_name());  // the link lets the scripted agent go
}

TEST_F(AgentLinkTest, EveryCapturerSharesOnePaceTowardsTheAgent) {
  // A monitor stream and the desk preview at once, each at its own rate, on a clock the test
  // drives: together they ask the agent for at most one picture every 250 ms.
  constexpr int kAnswers = 6;
  std::vector<std::chrono::nanoseconds> asked;
  ScriptedAgent agent([&](HandleStream& s) {
    for (int i = 0; i < kAnswers; ++i) {
      const auto ask = read_picture_request(s);
      if (!ask) return;
      asked.push_back(picture_time());
      if (!answer_grey_picture(s, *ask)) return;
    }
  });
  driven_picture_clock = true;
  use(agent.name());
  auto screen = open_screen_capture(0);
  ASSERT_TRUE(screen.has_value()) << screen.error().text();
  auto preview = open_desktop_thumbnail_capture(64, 64);
  ASSERT_TRUE(preview.has_value());
  int previewed = 0;
  int streamed = 0;
  // The stream waits up to a frame of 33 ms for its turn, the preview (at no rate of its own)
  // up to 250 ms: only their waits move the clock on.
  for (int round = 0; round < 1000 && previewed + streamed < kAnswers; ++round) {
    auto from_stream = (*screen)->next_frame(33ms);
    if (from_stream && *from_stream) ++streamed;
    if (previewed + streamed == kAnswers) break;
    auto from_preview = (*preview)->next_frame(0ms);
    if (from_preview && *from_preview) ++previewed;
  }
  agent.wait_done();
  ASSERT_EQ(previewed + streamed, kAnswers);
  EXPECT_GE(previewed, 1);
  EXPECT_GE(streamed, 1);
  ASSERT_EQ(asked.size(), std::size_t(kAnswers));
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 250ms) << i;
}

TEST(SecureDesktopTest, UnderThisSystemTheUsersDesktopHasTheInput) {
  agent_link_detail::set_link_hooks(agent_link_detail::system_link_hooks());
  EXPECT_FALSE(secure_desktop_active());
}

TEST(AgentHandbackTest, WaitsWhileAPortIsHeldAndLogsOnce) {
  // Ports the system hands out, never the fixed ones.
  auto held = Socket::tcp_listen(SocketAddr(IpAddr::any_v4(), 0));
  ASSERT_TRUE(held.has_value());
  const std::uint16_t tcp = held->local_addr().value().port();
  auto udp_probe = Socket::udp_bind(SocketAddr(IpAddr::any_v4(), 0));
  ASSERT_TRUE(udp_probe.has_value());
  const std::uint16_t udp = udp_probe->local_addr().value().port();
  udp_probe->close();

  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  wait_for_agent_handback(tcp, udp, 700ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(log.count(Level::Info, "waiting for the agent to hand this PC back to the app"), 1);

  held->close();
  LogCapture quiet;
  wait_for_agent_handback(tcp, udp, 10s);
  EXPECT_TRUE(quiet.records().empty());
}

TEST(AgentPlatformTest, InputGoesToTheDeskAndUserThingsAreLeftAlone) {
  auto [jobs, desk] = unbounded_channel<DeskJob>();
  const AgentPlatform platform(jobs);
  platform.inject(InjectInput::Key{KeyEvent{0x1E, 0x41, false, false}});
  auto job = desk.try_recv();
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->kind, DeskJob::Kind::Input);
  ASSERT_EQ(job->records.size(), 1u);
  const INPUT& in = job->records[0];
  EXPECT_EQ(in.type, static_cast<DWORD>(INPUT_KEYBOARD));
  EXPECT_EQ(in.ki.wScan, 0x1E);
  EXPECT_EQ(in.ki.dwExtraInfo, static_cast<ULONG_PTR>(kInjectTag));

  platform.set_clipboard(ClipboardData::Text{"x"});
  platform.lift_text(1, 1, "y");
  platform.recycle_files({std::filesystem::path("a")});
  EXPECT_FALSE(desk.try_recv().has_value());
  EXPECT_EQ(platform.cursor_pos(), std::nullopt);
  EXPECT_EQ(platform.window_being_moved(), std::nullopt);
  EXPECT_EQ(platform.screens(), monitor_rects());
  EXPECT_TRUE(platform.can_be_main());
  EXPECT_TRUE(platform.foreground_unchanged());
  const Bytes secret = {1, 2, 3};
  auto sealed = platform.seal_key(secret);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(platform.unseal_key(*sealed), std::optional<Bytes>(secret));
}

// The agent folder's rules with the system's reading of owners and access lists, trusting
// only SYSTEM and the administrators when `strict`, else also the account of the test (under
// Wine every file belongs to it), moving what it does not trust into `quarantine`.
agent_folder_detail::AgentFolderRules folder_rules(const std::filesystem::path& quarantine, bool strict = false) {
  auto rules = agent_folder_detail::system_agent_folder_rules(AgentFolderUser::App);
  if (!strict) rules.trusted_owners.push_back(process_account_sid().value());
  rules.quarantine = quarantine;
  return rules;
}

TEST(AgentSettingsCopyTest, KeysSealedForTheUserComeBackSealedForTheMachine) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "temp");
  const std::string key = "ABCD-EFGH-JKMN-PQRS";
  Config settings;
  settings.node_id = NodeId{3};
  settings.key_sealed = hex_string(seal_key(Bytes(key.begin(), key.end())).value());
  settings.role = Role::Client;
  AgentCopyFiles files;
  files.copy_path = dir / "agent" / "config.json";
  files.exists = [](const std::filesystem::path& p) { return std::filesystem::exists(p); };
  files.remove = [](const std::filesystem::path& p) { return DeleteFileW(p.c_str()) != 0; };
  files.ensure_folder = [&]() -> Status {
    auto made = agent_folder_detail::ensure_agent_folder_at(dir / "agent", folder_rules(dir / "temp"));
    if (!made) return fail(made.error());
    return {};
  };
  files.write = [](const Config& c, const std::filesystem::path& p) -> Status {
    return write_agent_file(p, config_to_json(c).value());
  };
  AgentCopyKeeper keeper;
  keeper.sync(settings, AgentKeyCrypt{seal_key_machine, unseal_key}, files);
  const Config copy = config_from_json(read_file(files.copy_path).value()).value();
  ASSERT_TRUE(copy.key_sealed.has_value());
  const auto opened = unseal_key(hex_decode(*copy.key_sealed).value());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), key);
}

TEST(AgentFolderTest, AFileOfTheFolderIsWrittenWholeThroughARename) {
  ScratchDir dir;
  const auto file = dir / "config.json";
  ASSERT_TRUE(write_agent_file(file, "first").has_value());
  ASSERT_TRUE(write_agent_file(file, "second, longer").has_value());
  EXPECT_EQ(read_file(file).value(), "second, longer");
  // A temporary file left by an earlier failed write is made anew, not reused.
  ASSERT_TRUE(write_file(dir / "config.json.tmp", "stale and much longer than the new text").has_value());
  ASSERT_TRUE(write_agent_file(file, "third").has_value());
  EXPECT_EQ(read_file(file).value(), "third");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
  EXPECT_FALSE(write_agent_file(dir / "missing" / "config.json", "x").has_value());
}

// A copy run elevated from a folder the user may change (under this system, the folder every
// test runs from) keeps its agent folder with the user's own rights: a junction put at "agent"
// between a check and a use leads its writes, deletes and reads nowhere the user could not go.
TEST(AgentFolderTest, ACopyRunElevatedFromAFolderOfTheUsersActsThereWithTheUsersRights) {
  if (!runs_elevated() || own_rights_fit_program_folder()) {
    GTEST_SKIP() << "this copy runs without elevation or from a folder only administrators may change";
  }
  std::mutex mu;
  std::vector<door_detail::TokenFacts> seen;
  door_detail::set_rights_observer([&] {
    auto facts = door_detail::current_token_facts();
    std::lock_guard lock(mu);
    if (facts) seen.push_back(*facts);
  });
  struct Reset {
    ~Reset() { door_detail::set_rights_observer({}); }
  } reset;
  const auto taken_by = [&](const auto& work) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    work();
    std::lock_guard lock(mu);
    return seen;
  };

  ScratchDir dir;
  const auto file = dir / "config.json";
  const auto written = taken_by([&] { ASSERT_TRUE(write_agent_file(file, "{}").has_value()); });
  const auto identified = taken_by([&] { EXPECT_TRUE(file_identity(file).has_value()); });
  const auto published = taken_by([&] { EXPECT_TRUE(publish_agent_pipe_name(dir.path(), 1).has_value()); });
  for (const auto* facts : {&written, &identified, &published}) {
    ASSERT_FALSE(facts->empty());
    EXPECT_TRUE(facts->front().impersonating);
    EXPECT_TRUE(facts->front().administrators_deny_only);
  }
}

TEST(AgentFolderTest, MadeWithItsLogsKeptWhenTrustedMovedOutOfTheProgramFolderWhenNot) {
  ScratchDir dir;
  const auto program = dir / "program";
  const auto temp = dir / "temp";
  std::filesystem::create_directories(program);
  std::filesystem::create_directories(temp);
  const auto folder = program / "agent";
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, folder_rules(temp)).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));
  (void)take_agent_folder_notice();  // (Wine says that every file lets everyone read it)

  // A folder of an earlier run is kept with what is in it; a missing logs folder is made again.
  ASSERT_TRUE(write_file(folder / "config.json", "{}").has_value());
  std::filesystem::remove(folder / "logs");
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, folder_rules(temp)).has_value());
  EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));
  (void)take_agent_folder_notice();

  // Owned by an account that is not trusted: moved into the system's temporary folder (here
  // the test's), so that the program's folder holds nothing setup did not put there, and made
  // anew.
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, folder_rules(temp, true)).has_value());
  std::vector<std::filesystem::path> moved;
  for (const auto& e : std::filesystem::directory_iterator(temp)) moved.push_back(e.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].filename().string().starts_with("Tandrel-agent.untrusted-"));
  EXPECT_TRUE(std::filesystem::exists(moved[0] / "config.json"));
  std::vector<std::string> program_entries;
  for (const auto& e : std::filesystem::directory_iterator(program)) program_entries.push_back(e.path().filename().string());
  EXPECT_EQ(program_entries, std::vector<std::string>{"agent"});
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));
  const auto notice = take_agent_folder_notice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find("agent: the agent folder could not be trusted (the folder belongs to S-1-"), std::string::npos);
  EXPECT_NE(notice->find("Tandrel-agent.untrusted-"), std::string::npos);
  EXPECT_EQ(take_agent_folder_notice(), std::nullopt);

  // When it cannot be moved out (no such temporary folder here), nothing may be written into
  // it: an error of the kind that keeps the log out as well.
  auto stuck = agent_folder_detail::ensure_agent_folder_at(folder, folder_rules(dir / "no-temp", true));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_NE(stuck.error().text().find("cannot be trusted"), std::string::npos);

  // The folder cannot be made (its parent does not exist): the system's error.
  EXPECT_FALSE(agent_folder_detail::ensure_agent_folder_at(dir / "missing" / "agent", folder_rules(temp)).has_value());
}

TEST(AgentFolderTest, TheAppTrustsOnlySystemAndTheAdministrators) {
  // The account of this process (in the elevated app: the signed-in user) owns the folder,
  // as under Wine it owns every file: the app's rules do not trust it.
  ScratchDir dir;
  std::filesystem::create_directories(dir / "temp");
  const auto folder = dir / "agent";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(write_file(folder / "config.json", "{}").has_value());
  EXPECT_EQ(agent_folder_detail::system_agent_folder_rules(AgentFolderUser::App).trusted_owners,
            (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  auto rules = agent_folder_detail::system_agent_folder_rules(AgentFolderUser::App);
  rules.quarantine = dir / "temp";
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, rules).has_value());
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));
  const auto notice = take_agent_folder_notice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find("(the folder belongs to " + process_account_sid().value()), std::string::npos) << *notice;
}

TEST(AgentFolderTest, AnUntrustedFolderOnAnotherVolumeIsPutAsideOnItsOwn) {
  // The program's folder is on another volume than the system's temporary folder, and a
  // folder cannot be moved across: it is put aside in the root of its own volume.
  ScratchDir dir;
  const auto volume = dir / "volume";
  const auto folder = volume / "program" / "agent";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(dir / "temp");
  ASSERT_TRUE(write_file(folder / "config.json", "{}").has_value());
  auto rules = folder_rules(dir / "temp", true);
  rules.volume_of = [&](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    return p.native().starts_with(volume.native()) ? volume : dir / "temp";
  };
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, rules).has_value());
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(volume)) {
    if (e.path().filename().string().starts_with("Tandrel-agent.untrusted-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(aside[0] / "config.json"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));
  const auto notice = take_agent_folder_notice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find(path_display(aside[0])), std::string::npos) << *notice;

  // The system's reading: one volume for Windows' temporary folder and what is in it.
  const auto system = agent_folder_detail::system_agent_folder_rules(AgentFolderUser::App);
  const auto windows_volume = system.volume_of(system.quarantine);
  ASSERT_TRUE(windows_volume.has_value());
  EXPECT_EQ(system.volume_of(system.quarantine / "x"), windows_volume);
}

TEST(AgentFolderTest, ATrustedFolderThatLetsOthersInGetsTheNarrowListBack) {
  // Wine keeps no access list: the system's answers are played by the test. The folder
  // belongs to SYSTEM, but someone gave Users read on it, and the settings copy inherited it.
  ScratchDir dir;
  const auto folder = dir / "agent";
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, folder_rules(dir.path())).has_value());
  ASSERT_TRUE(write_file(folder / "config.json", "{}").has_value());
  (void)take_agent_folder_notice();
  const AceFacts system{true, "S-1-5-18", 0x1F01FF};
  const AceFacts admins{true, "S-1-5-32-544", 0x1F01FF};
  const AceFacts users{true, "S-1-5-32-545", 0x1200A9};
  std::mutex mu;
  std::map<std::filesystem::path, AccessFacts> lists = {
      {folder, AccessFacts{false, true, {system, admins, users}}},
      {folder / "config.json", AccessFacts{false, false, {system, admins, users}}},
      {folder / "logs", AccessFacts{false, false, {system, admins}}},
  };
  std::vector<std::filesystem::path> narrowed;
  auto rules = folder_rules(dir.path());
  rules.read_security = [&](const std::filesystem::path& p) {
    std::lock_guard lock(mu);
    return agent_folder_detail::EntrySecurity{"S-1-5-18", lists.at(p)};
  };
  rules.narrow = [&](const std::filesystem::path& p) -> Status {
    std::lock_guard lock(mu);
    narrowed.push_back(p);
    lists[p] = AccessFacts{false, true, {system, admins}};
    return {};
  };
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, rules).has_value());
  EXPECT_EQ(narrowed, (std::vector<std::filesystem::path>{folder, folder / "config.json"}));
  EXPECT_EQ(take_agent_folder_notice(),
            "agent: the agent folder let other accounts in (the folder and 1 more); only SYSTEM and the "
            "administrators may use it again");
  // Kept as it is (and no line) once it is narrow.
  EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, rules).has_value());
  EXPECT_EQ(narrowed.size(), 2u);
  EXPECT_EQ(take_agent_folder_notice(), std::nullopt);

  // A list that cannot be narrowed: nothing may be written into the folder.
  lists[folder / "config.json"].entries.push_back(users);
  rules.narrow = [](const std::filesystem::path&) -> Status { return fail(Error(ErrorKind::PermissionDenied, "denied")); };
  auto refused = agent_folder_detail::ensure_agent_folder_at(folder, rules);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_NE(refused.error().text().find("lets other accounts in (\"config.json\") and its access list cannot be "
                                        "narrowed: denied"),
            std::string::npos);
}

}  // namespace
}  // namespace tndl::win
