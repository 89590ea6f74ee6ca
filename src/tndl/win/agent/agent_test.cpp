// The agent's pipe, desk thread, platform and folder, and the app's link to it, in one
// process under Wine: the pipe server with its desk thread plays input and takes pictures,
// refuses clients, and serves only a pipe it made first; the app's link goes through the pipe
// only while the secure desktop has the input (the test says when), tries again no sooner
// than 2 s after a failed attempt, and the app's screen capturers take their pictures from it.
// TNDL_TEST_USES_DESKTOP: the desk thread moves the real cursor.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/os/fs.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/agent/agent_platform.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/agent/link.hpp"
#include "tndl/win/agent/pipe.hpp"
#include "tndl/win/agent/portable/settings_copy.hpp"
#include "tndl/win/agent/server.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/input/inject.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/system/lib.hpp"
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
  for (int client = 1; client <= 2; ++client) {
    UniqueHandle pipe = connect_when_served(name);
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(wait_until([&] { return log.count(Level::Warn, line) == client; }, 5s));
    // Nothing is ever written to it, and a frame finds the pipe closed.
    HandleStream stream(pipe.get());
    Bytes byte(1);
    EXPECT_FALSE(stream.read_exact(byte).has_value());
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

TEST(AgentPipeTest, APipeNameAnotherProcessMadeFirstIsNotServed) {
  LogCapture log;
  const std::wstring name = test_pipe_name();
  UniqueHandle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  ASSERT_NE(squatter.get(), INVALID_HANDLE_VALUE);
  {
    UniqueHandle second(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    if (second.get() != INVALID_HANDLE_VALUE) {
      second.reset();  // (the destructor would close it as well)
      GTEST_SKIP() << "this system makes a pipe instance with FILE_FLAG_FIRST_PIPE_INSTANCE beside another's";
    }
    second.release();
  }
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

  void use(std::wstring pipe) {
    agent_link_detail::LinkHooks hooks;
    hooks.input_desktop_name = [this]() -> std::optional<std::string> { return *desktop; };
    hooks.pipe_name = std::move(pipe);
    hooks.server_check = kAnyPeer;
    hooks.now_ms = [this] { return now->load(); };
    agent_link_detail::set_link_hooks(std::move(hooks));
  }

  std::shared_ptr<std::optional<std::string>> desktop = std::make_shared<std::optional<std::string>>("Winlogon");
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(10'000);
};

// One connection of a scripted agent on a pipe of the test: `script` runs with it.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::function<void(HandleStream&)> script) : name_(test_pipe_name()) {
    pipe_.reset(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 1, 1 << 20, 1 << 20, 0, nullptr));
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
  const auto monitors = monitor_rects();
  ASSERT_FALSE(monitors.empty());
  auto screen = open_screen_capture(0);
  ASSERT_TRUE(screen.has_value()) << screen.error().text();
  std::optional<Picture> picture;
  ASSERT_TRUE(wait_until([&] {
    auto next = (*screen)->next_frame(100ms);
    if (next && *next) picture = std::move(**next);
    return picture.has_value();
  }, 10s));
  EXPECT_EQ(picture->width, static_cast<std::uint32_t>(monitors[0].w));
  EXPECT_EQ(picture->height, static_cast<std::uint32_t>(monitors[0].h));
  EXPECT_TRUE(all_opaque(Bytes(picture->bgra.begin(), picture->bgra.end())));

  auto thumbnail = open_desktop_thumbnail_capture(64, 64);
  ASSERT_TRUE(thumbnail.has_value());
  auto small = (*thumbnail)->next_frame(0ms);
  ASSERT_TRUE(small.has_value() && small->has_value());
  EXPECT_LE((**small).width, 64u);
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

TEST(AgentSettingsCopyTest, KeysSealedForTheUserComeBackSealedForTheMachine) {
  ScratchDir dir;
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
    auto made = agent_folder_detail::ensure_agent_folder_at(dir / "agent", agent_folder_detail::default_trusted_owners());
    if (!made) return fail(made.error());
    return {};
  };
  files.write = [](const Config& c, const std::filesystem::path& p) { return write_json_atomic(c, p); };
  AgentCopyKeeper keeper;
  keeper.sync(settings, AgentKeyCrypt{seal_key_machine, unseal_key}, files);
  const Config copy = config_from_json(read_file(files.copy_path).value()).value();
  ASSERT_TRUE(copy.key_sealed.has_value());
  const auto opened = unseal_key(hex_decode(*copy.key_sealed).value());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), key);
}

TEST(AgentFolderTest, MadeWithItsLogsKeptWhenTrustedPutAsideWhenNot) {
  ScratchDir dir;
  const auto folder = dir / "agent";
  const auto trusted = agent_folder_detail::default_trusted_owners();
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, trusted).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));
  EXPECT_EQ(take_agent_folder_notice(), std::nullopt);

  // A folder of an earlier run is kept with what is in it; a missing logs folder is made again.
  ASSERT_TRUE(write_file(folder / "config.json", "{}").has_value());
  std::filesystem::remove(folder / "logs");
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, trusted).has_value());
  EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));

  // Owned by an account that is not trusted (here: trusting only SYSTEM and the
  // administrators, which under this system own nothing the test makes): put aside, made anew.
  const std::vector<std::string> strict = {"S-1-5-18", "S-1-5-32-544"};
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, strict).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "agent.untrusted" / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "logs"));
  const auto notice = take_agent_folder_notice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find("agent: the agent folder could not be trusted (the folder belongs to S-1-"), std::string::npos);
  EXPECT_EQ(take_agent_folder_notice(), std::nullopt);
  ASSERT_TRUE(agent_folder_detail::ensure_agent_folder_at(folder, strict).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "agent.untrusted-2"));

  // The folder cannot be made (its parent does not exist): the system's error.
  auto failed = agent_folder_detail::ensure_agent_folder_at(dir / "missing" / "agent", trusted);
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace tndl::win
