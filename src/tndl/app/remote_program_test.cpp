// The real tandrel.exe reaching a PC far away through the test relay: one copy registers with
// the relay as the far PC, and a far-away viewer (--remote ID) shows its screen with the
// password the app hands over on the viewer's standard input; a wrong password is refused.
// TNDL_TEST_USES_INSTANCE_PORTS: no other test binds the ports of the test instances meanwhile.
// TNDL_TEST_USES_DESKTOP: the viewer's window is made on the shared display.

#include <gtest/gtest.h>

#include <windows.h>

#include <fmt/format.h>

#include "tndl/app/testing/program_run.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/testing/test_relay.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr auto kStart = 30s;  // a generous bound for a Wine process to get going

std::string windows_path(const std::filesystem::path& p) { return win::from_wide_lossy(p.native()); }

bool instance_one_free() {
  return wait_until(
      [] {
        const auto udp = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), 47331));
        const auto tcp = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 47332));
        win::UniqueHandle lock(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Tandrel-1"));
        return udp && tcp && !lock;
      },
      15s);
}

// Settings that reach the test relay, with remote access on or off.
Config relay_settings(const TestRelay& relay, bool on) {
  Config c = Config::fresh();
  c.options.remote.enabled = on;
  c.options.remote.ask = false;
  c.options.remote.full_control = true;
  c.options.remote.relay = relay.setting();
  c.options.remote.relay_key = relay.key_text();
  return c;
}

struct RemoteProgramTest : ::testing::Test {
  void TearDown() override { instance_one_free(); }
};

TEST_F(RemoteProgramTest, AFarAwayViewerShowsTheOtherCopysScreenThroughTheRelay) {
  if (!instance_one_free()) GTEST_SKIP() << "another program holds the ports or the lock of test instance 1";
  ScratchDir dir;
  TestRelay relay;

  // The far PC: remote access on, an unattended-access password, no one to ask.
  Config far_settings = relay_settings(relay, true);
  auto hash = hash_remote_password("far pass 7731");
  ASSERT_TRUE(hash);
  far_settings.remote_password = *hash;
  ASSERT_TRUE(write_json_atomic(far_settings, dir / "far" / "config.json"));
  ASSERT_TRUE(record_settings_as_saved(dir / "far"));
  ProgramRun far_pc({"--instance", "1", "--headless", "--config-dir", windows_path(dir / "far")}, dir / "out");
  ASSERT_TRUE(far_pc.started());
  const auto far_log = dir / "far" / "logs" / "tndl.log";
  ASSERT_TRUE(wait_until([&] { return !relay.registered().empty(); }, kStart)) << file_text(far_log);
  const std::uint32_t id = relay.registered().front();
  EXPECT_TRUE(wait_for_log(far_log, fmt::format("remote access: this PC's ID is {}", format_remote_id(id)), kStart));

  // This PC: its remote-access key pair as the app leaves it, sealed in the settings.
  Config viewer_settings = relay_settings(relay, false);
  auto pair = generate_keypair();
  ASSERT_TRUE(pair);
  std::array<std::uint8_t, 64> both{};
  std::copy(pair->private_key.begin(), pair->private_key.end(), both.begin());
  std::copy(pair->public_key.begin(), pair->public_key.end(), both.begin() + 32);
  auto sealed = win::seal_key(both);
  ASSERT_TRUE(sealed);
  viewer_settings.remote_key_sealed = hex_string(*sealed);
  ASSERT_TRUE(write_json_atomic(viewer_settings, dir / "viewer" / "config.json"));
  ASSERT_TRUE(record_settings_as_saved(dir / "viewer"));
  const auto viewer_log = dir / "viewer" / "logs" / "tndl.log";

  // The password on the standard input, as the app hands it over.
  ProgramRun view({"--remote", std::to_string(id), "--password-stdin", "--config-dir", windows_path(dir / "viewer")},
                  dir / "out", {}, std::string("far pass 7731"));
  HWND viewer = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        viewer = window_of_process(view.pid(), L"TNDL_Viewer");
        return viewer != nullptr || file_text(viewer_log).find("remote screen failed: ") != std::string::npos;
      },
      kStart))
      << file_text(viewer_log);
  // Let in with the password, through the relay, whatever the far PC can show of its screen.
  EXPECT_TRUE(wait_for_log(viewer_log,
                           fmt::format("connected to {} ({}, key ", *relay.name_of(id), format_remote_id(id)), kStart))
      << file_text(viewer_log);
  EXPECT_TRUE(wait_for_log(far_log, "came in with the password", kStart)) << file_text(far_log);
  EXPECT_EQ(relay.joined(), 1u);
  if (viewer == nullptr) {
    // The far copy cannot take pictures of its screen here (Wine has neither Desktop
    // Duplication nor capture sessions): the view ends with that error, in a box, exit 1.
    const auto box = close_next_box(view.pid(), kStart);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->rfind("Cannot connect to that PC: cannot capture that: ", 0), 0u) << *box;
    EXPECT_EQ(view.wait_exit(kStart), 1u);
    GTEST_SKIP() << "the far copy cannot capture its screen: only the connection was shown";
  }
  wchar_t title[128] = {};
  GetWindowTextW(viewer, title, 128);
  EXPECT_NE(std::wstring(title).find(win::to_wide(fmt::format("Remote PC {}", format_remote_id(id)))), std::wstring::npos);
  EXPECT_TRUE(wait_for_log(viewer_log, "showing \"Screen 1\"", kStart)) << file_text(viewer_log);
  // Closed here: a good end.
  PostMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_EQ(view.wait_exit(kStart), 0u) << file_text(viewer_log);
  // The far PC's key is remembered under its ID.
  EXPECT_NE(file_text(dir / "viewer" / "remote-pcs.json").find(fmt::format("\"{}\"", id)), std::string::npos);

  // A wrong password, from a user's own script through the variable: refused.
  SetEnvironmentVariableW(L"TNDL_REMOTE_PASSWORD", L"nope-4417");
  ProgramRun refused({"--remote", std::to_string(id), "--config-dir", windows_path(dir / "viewer")}, dir / "out");
  SetEnvironmentVariableW(L"TNDL_REMOTE_PASSWORD", nullptr);
  EXPECT_EQ(close_next_box(refused.pid(), kStart), "Cannot connect to that PC: access refused") << file_text(viewer_log);
  EXPECT_EQ(refused.wait_exit(kStart), 1u);
  EXPECT_TRUE(wait_for_log(far_log, "remote access: wrong password from ", kStart));
  for (const auto& log : {viewer_log, far_log}) {
    const std::string text = file_text(log);
    EXPECT_EQ(text.find("far pass 7731"), std::string::npos);
    EXPECT_EQ(text.find("nope-4417"), std::string::npos);
  }
}

}  // namespace
}  // namespace tndl::testing
