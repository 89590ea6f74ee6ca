// The app's side of the link to its file-drag helper under Windows (Wine): the secret goes
// through a pipe only the started process may read, the connection is taken only from that
// process and only with the secret, and the helper's lines become platform events. The helper
// is played here by a thread of this process, which the starter names as the started process.

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "tndl/proto/os/socket.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/testing/win_test_util.hpp"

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

TEST(HelperLinkTest, NoLinkMeansNothingIsWrittenAndTheDragStaysHere) {
  EXPECT_FALSE(write_helper_message(to_helper::Catch{1, 2}));
  EXPECT_FALSE(spawn_dnd_ready_thread(1, 2, {L"C:\\a"}, DragReady::pending(), std::nullopt));
}

}  // namespace
}  // namespace tndl::win
