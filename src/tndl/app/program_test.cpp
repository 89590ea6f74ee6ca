// The real tandrel.exe under Windows (Wine): the command line's refusals, one app per
// instance, the tray icon and its Quit, the windows an earlier run left hidden, and two
// copies of the program sharing one cursor over loopback (test instances 1 and 2).
// TNDL_TEST_USES_INSTANCE_PORTS: no other test binds the ports of the test instances meanwhile.
// TNDL_TEST_USES_DESKTOP: no other test moves the cursor, presses keys or shows a tray meanwhile.
// TNDL_TEST_PARTS: 3: its tests, most of which start whole programs, run as three, side by side.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tndl/app/testing/program_run.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/testing/test_relay.hpp"
#include "tndl/core/update/hooks.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/install/sign.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/tray/tray.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/portable/hidden_list.hpp"

// user32 has it; the headers of this toolchain do not declare it.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND window);

namespace tndl::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr auto kStart = 30s;  // a generous bound for a Wine process to get going
constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

std::string windows_path(const std::filesystem::path& p) { return win::from_wide_lossy(p.native()); }

// Whether the ports of test instance N can be bound now, on the address its engine binds them;
// the copy an earlier test ended may still be letting them go, and under Wine its sockets
// close only once the server has cleaned up after it.
bool instance_ports_free(int n) {
  const auto udp = Socket::udp_bind(SocketAddr(IpAddr::loopback_v4(), static_cast<std::uint16_t>(47321 + 10 * n)));
  const auto tcp = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), static_cast<std::uint16_t>(47322 + 10 * n)));
  return udp && tcp;
}

// Whether no copy of test instance N holds its lock (one ended by an earlier test may still
// be on its way out).
bool instance_lock_free(int n) {
  win::UniqueHandle m(OpenMutexW(SYNCHRONIZE, FALSE, (L"Local\\Tandrel-" + std::to_wstring(n)).c_str()));
  return !m;
}

bool wait_ports_free(std::initializer_list<int> instances) {
  return wait_until(
      [&] {
        for (int n : instances) {
          if (!instance_ports_free(n) || !instance_lock_free(n)) return false;
        }
        return true;
      },
      15s);
}

// The name the copies give themselves: the computer name and the instance.
std::string computer_name() {
  wchar_t buffer[256] = {};
  const DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", buffer, 256);
  return n > 0 && n < 256 ? win::from_wide_lossy(std::wstring_view(buffer, n)) : std::string("PC");
}

// Starts a copy of the app whose engine takes the ports of a test instance, and waits until
// its engine runs (its log says so). Another test's connection may get one of those ports
// from the system for a moment; a copy that cannot open them then is started again.
std::unique_ptr<ProgramRun> start_app(const Args& args, const std::filesystem::path& log,
                                      const std::filesystem::path& out, int instance,
                                      const std::filesystem::path& exe = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto run = std::make_unique<ProgramRun>(args, out, exe);
    if (!run->started()) return run;
    bool refused = false;
    wait_until(
        [&] {
          refused = run->stderr_text().find("Tandrel cannot start: cannot open") != std::string::npos;
          return refused || file_text(log).find("started: ") != std::string::npos ||
                 run->wait_exit(0ms).has_value();
        },
        kStart);
    if (!refused) return run;
    (void)close_next_box(run->pid(), 5s);
    run->kill();
    std::error_code ec;
    std::filesystem::remove(log, ec);
    wait_ports_free({instance});
  }
  return std::make_unique<ProgramRun>(args, out, exe);
}

bool icon_present(HWND tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// Every test leaves the ports of the test instances free for the next one: the copies it
// started are ended when it ends, and their sockets go only once the server has cleaned up.
// A copy whose test needs no --headless runs with its tray, so that it can be asked to quit
// (ProgramRun::stop) instead of being killed, maybe in the middle of its first beacons.
struct ProgramTest : ::testing::Test {
  void TearDown() override { wait_ports_free({1, 2, 3}); }
};
using ProgramCommandLineTest = ProgramTest;
using ProgramInstanceTest = ProgramTest;
using ProgramTrayTest = ProgramTest;
using ProgramHiddenWindowsTest = ProgramTest;
using ProgramStartCommandsTest = ProgramTest;
using ProgramToolsTest = ProgramTest;
using ProgramOfficeTest = ProgramTest;
using ProgramUpdateTest = ProgramTest;

// ---- Starting a copy -------------------------------------------------------------------

// A start that fails is tried once more, unless the program is not there; each failure is told
// with its error, and a process made on the first try is never made again.
TEST(ProgramRunTest, AStartThatFailsIsTriedOnceMoreUnlessTheProgramIsNotThere) {
  struct Case {
    const char* name;
    std::vector<DWORD> errors;  // of the tries in turn; 0: the process is made
    int tries;
    bool started;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {"made at once", {0}, 1, true, {}},
      {"Wine could not load it once", {ERROR_INTERNAL_ERROR, 0}, 2, true,
       {"program_run: x.exe could not be started (error 1359); starting it once more"}},
      {"failed twice", {ERROR_NOT_ENOUGH_MEMORY, ERROR_INTERNAL_ERROR}, 2, false,
       {"program_run: x.exe could not be started (error 8); starting it once more",
        "program_run: x.exe could not be started again (error 1359)"}},
      {"no such program", {ERROR_FILE_NOT_FOUND, 0}, 1, false, {}},
      {"no such folder", {ERROR_PATH_NOT_FOUND, 0}, 1, false, {}},
  };
  for (const auto& c : cases) {
    int tries = 0;
    std::vector<std::string> said;
    const auto started = start_once_more_if_failed(
        [&]() -> std::expected<PROCESS_INFORMATION, DWORD> {
          const DWORD error = c.errors.at(static_cast<std::size_t>(tries++));
          if (error != 0) return std::unexpected(error);
          PROCESS_INFORMATION pi{};
          pi.dwProcessId = 4242;
          return pi;
        },
        "x.exe", [&](const std::string& text) { said.push_back(text); });
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_EQ(started.has_value(), c.started) << c.name;
    if (started) {
      EXPECT_EQ(started->dwProcessId, 4242u) << c.name;
    }
    EXPECT_EQ(said, c.said) << c.name;
  }
  // The real start: a program that is not there is not started, and says nothing.
  ScratchDir dir;
  ProgramRun missing({"--help"}, dir / "out", dir / "missing.exe");
  EXPECT_FALSE(missing.started());
}

// ---- Command line ----------------------------------------------------------------------

TEST_F(ProgramCommandLineTest, EveryRefusalShowsItsTextOnStandardErrorAndInABoxAndExitsWithTwo) {
  struct Case {
    Args args;
    std::string text;
  };
  const std::string usage =
      "tandrel [--minimized] [--headless] [--dry-run] [--instance N] [--config-dir PATH] [--console] [--verbose] "
      "[--join KEY] [--view IP TITLE [--seconds N]]";
  const std::vector<Case> cases{
      {{"-h"}, usage},
      {{"/?"}, usage},
      {{"--help"}, usage},
      {{"--join"}, "--join needs the office key"},
      {{"--view"}, "--view needs an IP address"},
      {{"--view", "10.0.0.5"}, "--view needs part of a window title"},
      {{"--name"}, "--name needs a name"},
      {{"--send"}, "--send needs an IP address"},
      {{"--send", "10.0.0.5"}, "--send needs a file or folder"},
      {{"--wake"}, "--wake needs a MAC address"},
      {{"--wake", "00-11-22"}, "--wake 00-11-22: not a MAC address"},
      {{"--probe"}, "--probe needs an IP address"},
      {{"--count"}, "--count needs a number"},
      {{"--count", "x"}, "--count x: not a number"},
      {{"--modes"}, "--modes needs an IP address"},
      {{"--modes", "10.0.0.7"}, "--modes needs the screen's number"},
      {{"--modes", "10.0.0.7", "999"}, "--modes 999: not a number"},
      {{"--power"}, "--power needs lock, sleep, restart or shutdown"},
      {{"--power", "hibernate"}, "--power hibernate: lock, sleep, restart or shutdown"},
      {{"--screen"}, "--screen needs an IP address"},
      {{"--screen", "10.0.0.7"}, "--screen needs the screen's number"},
      {{"--screen", "10.0.0.7", "-1"}, "--screen -1: not a number"},
      {{"--remote"}, "--remote needs the PC's ID"},
      {{"--remote", "12a"}, "--remote 12a: not an ID"},
      {{"--connect"}, "--connect needs IP:PORT"},
      {{"--connect", "10.0.0.5"}, "--connect 10.0.0.5: not IP:PORT"},
      {{"--seconds"}, "--seconds needs a number"},
      {{"--seconds", "1.5"}, "--seconds 1.5: not a number"},
      {{"--instance"}, "--instance needs a number"},
      {{"--instance", "4"}, "--instance must be 0 to 3"},
      {{"--instance", "-1"}, "--instance -1: not a number"},
      {{"--config-dir"}, "--config-dir needs a folder"},
      {{"--ui-preview"}, "--ui-preview needs a folder"},
      {{"--dnd-helper"}, "--dnd-helper needs a port"},
      {{"--dnd-helper", "x", "s"}, "--dnd-helper needs a port"},
      {{"--dnd-helper", "50000"}, "--dnd-helper needs its secret"},
      {{"--push-update"}, "--push-update needs an IP address"},
      {{"--setup-preview"}, "--setup-preview needs a folder"},
      {{"--test-phone-code"}, "--test-phone-code needs a file"},
      {{"--Headless"}, "unknown option --Headless"},
      {{"--dry-run", "--silent"}, "unknown option --silent"},
      {{"h\xC3\xA9"}, "unknown option h\xC3\xA9"},
  };
  ScratchDir dir;
  // Many at once: under Wine without a window manager a closed box takes 2 s to go away.
  constexpr std::size_t kBatch = 16;
  for (std::size_t first = 0; first < cases.size(); first += kBatch) {
    const std::size_t end = std::min(cases.size(), first + kBatch);
    std::vector<std::unique_ptr<ProgramRun>> runs;
    for (std::size_t i = first; i < end; ++i) runs.push_back(std::make_unique<ProgramRun>(cases[i].args, dir.path()));
    for (std::size_t i = first; i < end; ++i) {
      ASSERT_TRUE(runs[i - first]->started());
      EXPECT_EQ(close_next_box(runs[i - first]->pid(), kStart), cases[i].text) << cases[i].args.front();
    }
    for (std::size_t i = first; i < end; ++i) {
      EXPECT_EQ(runs[i - first]->wait_exit(kStart), 2u) << cases[i].args.front();
      EXPECT_EQ(runs[i - first]->stderr_text(), cases[i].text + "\n") << cases[i].args.front();
    }
  }
}

// ---- One app per instance, the tray ------------------------------------------------------

TEST_F(ProgramInstanceTest, ASecondCopyOfOneInstanceSaysSoAndEnds) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const std::string config = windows_path(dir / "config");
  auto first_run = start_app({"--instance", "3", "--headless", "--dry-run", "--config-dir", config},
                             dir / "config" / "logs" / "tndl.log", dir / "out", 3);
  ProgramRun& first = *first_run;
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_until([] {
    win::UniqueHandle m(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Tandrel-3"));
    return static_cast<bool>(m);
  }, kStart));

  ProgramRun second({"--instance", "3", "--headless", "--dry-run", "--config-dir", config}, dir / "out");
  const std::string text = "Tandrel is already running on this PC. Look for its icon next to the clock.";
  EXPECT_EQ(close_next_box(second.pid(), kStart), text);
  EXPECT_EQ(second.wait_exit(kStart), 1u);
  EXPECT_EQ(second.stderr_text(), text + "\n");
  EXPECT_TRUE(wait_for_log(dir / "config" / "logs" / "tndl.log", "ERROR tandrel   " + text, 5s));
  EXPECT_FALSE(first.wait_exit(0ms).has_value());  // the first copy runs on
}

TEST_F(ProgramTrayTest, TheIconIsAddedAndQuitEndsTheAppWithItsLinks) {
  if (!wait_ports_free({2, 3})) GTEST_SKIP() << "another program holds the ports or the locks of test instances 2 and 3";
  ScratchDir dir;
  const std::string config = windows_path(dir / "config");
  const auto log = dir / "config" / "logs" / "tndl.log";
  const auto peer_log = dir / "peer" / "logs" / "tndl.log";
  // The app (the main PC, with its icon and its window) and another PC linked to it.
  auto app_run = start_app({"--instance", "3", "--dry-run", "--config-dir", config, "--join", kKey, "--make-main"}, log,
                           dir / "out", 3);
  auto peer_run = start_app(
      {"--instance", "2", "--headless", "--dry-run", "--config-dir", windows_path(dir / "peer"), "--join", kKey},
      peer_log, dir / "out", 2);
  ProgramRun& app = *app_run;
  ASSERT_TRUE(app.started() && peer_run->started());
  HWND tray = nullptr;
  ASSERT_TRUE(wait_until([&] { return (tray = window_of_process(app.pid(), L"TNDL_Tray")) != nullptr; }, kStart))
      << app.stderr_text() << file_text(log);
  EXPECT_TRUE(wait_until([&] { return icon_present(tray); }, 10s));
  ASSERT_TRUE(wait_for_log(peer_log, "controlled by ", kStart)) << file_text(peer_log);

  // A second start of the instance reaches this copy's window and ends quietly.
  ProgramRun again({"--instance", "3", "--dry-run", "--config-dir", config}, dir / "out");
  EXPECT_EQ(again.wait_exit(kStart), 0u);
  EXPECT_EQ(again.stderr_text(), "");

  // Quit, as setup asks the running copy: the main window closes, the app stops, and its
  // link to the other PC closes.
  PostMessageW(tray, win::kTrayMsgQuit, 0, 0);
  EXPECT_EQ(app.wait_exit(20s), 0u);
  EXPECT_TRUE(wait_for_log(log, "engine stopped", 1s));
  EXPECT_FALSE(icon_present(tray));
  EXPECT_TRUE(wait_for_log(peer_log, "link to " + computer_name() + " #3 closed", 10s)) << file_text(peer_log);
}

TEST_F(ProgramTrayTest, ClosingTheWindowHidesItInTheTrayAndTheTraysQuitEndsTheApp) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const std::string config = windows_path(dir / "config");
  const auto log = dir / "config" / "logs" / "tndl.log";
  auto app_run = start_app({"--instance", "3", "--dry-run", "--config-dir", config}, log, dir / "out", 3);
  ProgramRun& app = *app_run;
  ASSERT_TRUE(app.started());
  HWND main = nullptr;
  ASSERT_TRUE(wait_until([&] { return (main = window_of_process(app.pid(), L"TNDL_Window")) != nullptr; }, kStart))
      << app.stderr_text() << file_text(log);
  auto place = [&] {
    RECT r{};
    GetWindowRect(main, &r);
    return r;
  };
  auto in_tray = [&] {
    return place().left == -32000 && (GetWindowLongPtrW(main, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
  };
  ASSERT_TRUE(wait_until([&] { return IsWindowVisible(main) && !in_tray(); }, kStart));

  // The window's close button only hides it: the app runs on in the notification area.
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until(in_tray, 10s));
  EXPECT_FALSE(app.wait_exit(1s).has_value());
  EXPECT_TRUE(IsWindow(main));

  // A second start brings it back where it was.
  ProgramRun again({"--instance", "3", "--dry-run", "--config-dir", config}, dir / "out");
  EXPECT_EQ(again.wait_exit(kStart), 0u);
  EXPECT_TRUE(wait_until([&] { return !in_tray(); }, 10s));

  // The tray's Quit closes the window and ends the app.
  HWND tray = window_of_process(app.pid(), L"TNDL_Tray");
  ASSERT_NE(tray, nullptr);
  PostMessageW(tray, win::kTrayMsgQuit, 0, 0);
  EXPECT_EQ(app.wait_exit(20s), 0u);
  EXPECT_TRUE(wait_for_log(log, "engine stopped", 1s));
}

TEST_F(ProgramTrayTest, AQuitThatComesWhileTheWindowOpensStillEndsTheApp) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const auto log = dir / "config" / "logs" / "tndl.log";
  auto app = start_app({"--instance", "3", "--dry-run", "--config-dir", windows_path(dir / "config")}, log,
                       dir / "out", 3);
  ASSERT_TRUE(app->started());
  // The tray starts before the main window, which takes a while to open: Quit as soon as the
  // tray can take it, as setup would ask a copy that has only just started.
  HWND tray = nullptr;
  ASSERT_TRUE(wait_until([&] { return (tray = window_of_process(app->pid(), L"TNDL_Tray")) != nullptr; }, kStart))
      << app->stderr_text() << file_text(log);
  PostMessageW(tray, win::kTrayMsgQuit, 0, 0);
  EXPECT_EQ(app->wait_exit(20s), 0u) << file_text(log);
  EXPECT_TRUE(wait_for_log(log, "engine stopped", 1s));
}

// ---- Windows an earlier run left hidden ----------------------------------------------------

TEST_F(ProgramHiddenWindowsTest, AWindowHiddenByAnEarlierRunIsShownAgainAtStart) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const auto config = dir / "config";
  std::filesystem::create_directories(config);
  TestWindow moved(L"TndlMovedAway", L"Moved away");
  TestWindow other(L"TndlOtherWindow", L"Someone else's");
  const LONG_PTR before = moved.ex_style();
  constexpr LONG_PTR kHidden = WS_EX_LAYERED | WS_EX_TRANSPARENT;
  for (const TestWindow* w : {&moved, &other}) {
    SetWindowLongPtrW(w->hwnd(), GWL_EXSTYLE, w->ex_style() | kHidden);
    SetLayeredWindowAttributes(w->hwnd(), 0, 1, LWA_ALPHA);
  }
  auto wrong = win::window_identity(win::handle_value(other.hwnd()));
  ASSERT_TRUE(wrong);
  wrong->class_name = "TndlGoneLongAgo";  // the handle now names another program's window
  std::string list;
  list += win::format_hidden_line({static_cast<std::int64_t>(win::handle_value(moved.hwnd())), before, std::nullopt,
                                   win::window_identity(win::handle_value(moved.hwnd()))});
  list += win::format_hidden_line(
      {static_cast<std::int64_t>(win::handle_value(other.hwnd())), before, std::nullopt, wrong});
  ASSERT_TRUE(write_file(config / "hidden-windows.txt", list));

  auto app = start_app({"--instance", "3", "--minimized", "--dry-run", "--config-dir", windows_path(config)},
                       config / "logs" / "tndl.log", dir / "out", 3);
  ASSERT_TRUE(wait_for_log(config / "logs" / "tndl.log",
                           "WARN  hide      1 window(s) left hidden by an earlier run were shown again", kStart));
  EXPECT_EQ(moved.ex_style(), before);
  EXPECT_EQ(other.ex_style() & kHidden, kHidden);
  EXPECT_FALSE(std::filesystem::exists(config / "hidden-windows.txt"));
  app->stop();
}

// ---- Start commands and tools ------------------------------------------------------------

// The SIDs the file's access list allows, and how many entries of other kinds it holds.
struct FileAccess {
  std::vector<std::wstring> allowed;
  int other_entries = 0;
};

std::optional<FileAccess> file_access(const std::filesystem::path& p) {
  DWORD size = 0;
  GetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), size, &size)) return std::nullopt;
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) || !present || acl == nullptr) return std::nullopt;
  FileAccess out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.other_entries;
      continue;
    }
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      out.allowed.emplace_back(text);
      LocalFree(text);
    }
  }
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  win::UniqueHandle owner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring sid = text != nullptr ? text : L"";
  LocalFree(text);
  return sid;
}

TEST_F(ProgramStartCommandsTest, ThePhoneCodeOfATestInstanceGoesToAFileOnlyThisUserMayRead) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const auto config = dir / "config";
  const auto code_file = dir / "code.txt";
  ASSERT_TRUE(write_file(code_file, "old content that anybody could read"));
  auto app = start_app({"--instance", "3", "--minimized", "--dry-run", "--config-dir", windows_path(config), "--join",
                        kKey, "--make-main", "--test-phone-code", windows_path(code_file)},
                       config / "logs" / "tndl.log", dir / "out", 3);
  std::string code;
  ASSERT_TRUE(wait_until([&] {
    code = file_text(code_file);
    return code.size() == 6;
  }, kStart)) << file_text(config / "logs" / "tndl.log");
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
  const auto access = file_access(code_file);
  ASSERT_TRUE(access);
  // This user may read it, and nobody else but the system itself (Wine lists SYSTEM with every
  // file); the settings file, written the usual way, lets everybody read it.
  const std::wstring user = current_user_sid();
  EXPECT_NE(std::find(access->allowed.begin(), access->allowed.end(), user), access->allowed.end());
  for (const auto& sid : access->allowed) EXPECT_TRUE(sid == user || sid == L"S-1-5-18") << win::from_wide_lossy(sid);
  EXPECT_EQ(access->other_entries, 0);
  const auto plain = file_access(config / "config.json");
  ASSERT_TRUE(plain);
  EXPECT_NE(std::find(plain->allowed.begin(), plain->allowed.end(), L"S-1-1-0"), plain->allowed.end());
  EXPECT_EQ(file_text(config / "logs" / "tndl.log").find(kKey), std::string::npos);
  app->stop();
}

TEST_F(ProgramStartCommandsTest, ABadJoinKeyIsOnlySaidToBeBadAndThePhoneCodeNeedsADryRun) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const auto config = dir / "config";
  const auto log = config / "logs" / "tndl.log";
  auto app = start_app({"--instance", "3", "--minimized", "--config-dir", windows_path(config), "--join",
                        "my secret 0O0", "--test-phone-code", windows_path(dir / "code.txt")},
                       log, dir / "out", 3);
  ASSERT_TRUE(wait_for_log(
      log, "ERROR tandrel   --test-phone-code works only with --dry-run on a test instance (--instance 1..3)", kStart))
      << file_text(log);
  EXPECT_NE(file_text(log).find("ERROR tandrel   --join: that is not a valid office key"), std::string::npos);
  EXPECT_EQ(file_text(log).find("my secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "code.txt"));
  app->stop();
}

TEST_F(ProgramToolsTest, TheModesTestReportsWhatTheOtherPcAnswers) {
  if (!wait_ports_free({3})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 3";
  ScratchDir dir;
  const auto tools = dir / "tools";
  const auto log = tools / "logs" / "screen.log";
  struct Case {
    Args args;
    std::string line;
  };
  const Case refusals[] = {
      {{"--modes", "10.0.0.7", "0"}, "modes test failed: no office key: pass --join KEY or set it in the app first"},
      {{"--modes", "10.0.0.7", "0", "--join", "short"}, "modes test failed: that is not a valid office key"},
      {{"--modes", "pc1", "0", "--join", kKey}, "modes test failed: pc1: not an IP address"},
      {{"--modes", "::1", "0", "--join", kKey}, "modes test failed: ::1: not an address"},
  };
  for (const auto& c : refusals) {
    Args args = c.args;
    args.insert(args.end(), {"--config-dir", windows_path(tools)});
    ProgramRun run(args, dir / "out");
    EXPECT_EQ(run.wait_exit(kStart), 1u) << c.line;
    EXPECT_NE(file_text(log).find("ERROR tandrel   " + c.line), std::string::npos) << file_text(log);
  }

  // A PC of the office answers over a data link opened with the key: its first monitor's mode
  // and the modes it offers, or why not for a monitor it does not have.
  auto pc = start_app(
      {"--instance", "3", "--headless", "--dry-run", "--config-dir", windows_path(dir / "pc"), "--join", kKey},
      dir / "pc" / "logs" / "tndl.log", dir / "out", 3);
  ASSERT_TRUE(wait_for_log(dir / "pc" / "logs" / "tndl.log", "office key set", kStart));
  ProgramRun ask({"--modes", "127.0.0.1:47352", "0", "--join", kKey, "--config-dir", windows_path(tools)}, dir / "out");
  EXPECT_EQ(ask.wait_exit(kStart), 0u);
  EXPECT_NE(file_text(log).find("INFO  tandrel   screen 1 of 127.0.0.1:47352: now "), std::string::npos)
      << file_text(log);
  ProgramRun missing({"--modes", "127.0.0.1:47352", "9", "--join", kKey, "--config-dir", windows_path(tools)},
                     dir / "out");
  EXPECT_EQ(missing.wait_exit(kStart), 1u);
  EXPECT_NE(file_text(log).find("ERROR tandrel   modes test failed: no such screen"), std::string::npos)
      << file_text(log);
}

// ---- Two PCs, one cursor -----------------------------------------------------------------

// Two copies on this desktop with one office key: test instance 1 as the main PC, which takes
// the injected input, and instance 2 as a client that only says what it would do (a dry run).
struct TwoCopies {
  // The screen; the cursor starts in its middle, away from every edge.
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  TwoCopies() { inject_move_to(w / 2, h / 2, static_cast<ULONG_PTR>(0)); }

  ScratchDir dir;
  std::filesystem::path main_log = dir / "main" / "logs" / "tndl.log";
  std::filesystem::path client_log = dir / "client" / "logs" / "tndl.log";
  std::unique_ptr<ProgramRun> main_pc;
  std::unique_ptr<ProgramRun> client;

  // Starts both and waits until the client is controlled by the main PC.
  ::testing::AssertionResult start() {
    main_pc = start_app({"--instance", "1", "--headless", "--test-input", "--verbose", "--config-dir",
                         windows_path(dir / "main"), "--join", kKey, "--make-main"},
                        main_log, dir / "out", 1);
    client = start_app({"--instance", "2", "--headless", "--dry-run", "--verbose", "--config-dir",
                        windows_path(dir / "client"), "--join", kKey},
                       client_log, dir / "out", 2);
    if (!main_pc->started() || !client->started()) return ::testing::AssertionFailure() << "a copy did not start";
    if (!wait_for_log(main_log, "this PC is now the main PC", kStart)) {
      return ::testing::AssertionFailure() << file_text(main_log);
    }
    if (!wait_for_log(client_log, "controlled by ", kStart)) return ::testing::AssertionFailure() << file_text(client_log);
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ProgramOfficeTest, TheCursorCrossesToTheOtherCopyTypesThereAndComesBack) {
  if (!wait_ports_free({1, 2})) GTEST_SKIP() << "another program holds the ports or the locks of test instances 1 and 2";
  TwoCopies copies;
  const int w = copies.w;
  const int h = copies.h;
  const auto& main_log = copies.main_log;
  const auto& client_log = copies.client_log;

  ASSERT_TRUE(copies.start());
  // What a wait that gives up says: what it waited for, where the cursor is, and both logs (the
  // main PC's says when its input hook gave the cursor back because the engine was too slow).
  const auto gave_up = [&](const std::string& waited_for) {
    const POINT c = cursor();
    return "waited for " + waited_for + "; the cursor is at (" + std::to_string(c.x) + ", " + std::to_string(c.y) +
           ")\n--- the main PC's log:\n" + file_text(main_log) + "--- the other copy's log:\n" + file_text(client_log);
  };
  // The office key never shows in a log line.
  EXPECT_EQ(file_text(main_log).find(kKey), std::string::npos);
  EXPECT_EQ(file_text(client_log).find(kKey), std::string::npos);

  // A push against the right edge hands the cursor to the other copy, which puts it at its
  // left edge (a dry run only says so).
  ASSERT_TRUE(wait_until(
      [&] {
        inject_move_to(w - 200, h / 2);
        inject_move_to(w - 1, h / 2);
        return file_text(client_log).find("Enter at (") != std::string::npos;
      },
      kStart))
      << gave_up("the other copy to take the cursor at the right edge");
  EXPECT_TRUE(wait_for_log(main_log, "cursor -> " + computer_name() + " #2", 5s)) << gave_up("the hand-over");
  EXPECT_TRUE(wait_for_log(client_log, "dry-run: would move the mouse to (2, ", 5s))
      << gave_up("the other copy's cursor at its left edge");
  EXPECT_TRUE(wait_until([&] {
    const POINT c = cursor();
    return c.x == w / 2 && c.y == h / 2;  // parked on the main PC
  })) << gave_up("the cursor parked in the middle");

  // Typed keys arrive there.
  inject_key('A', 0x1E, false);
  inject_key('A', 0x1E, true);
  EXPECT_TRUE(wait_for_log(client_log, "dry-run: would press key scan=0x1E vk=0x41", 10s))
      << gave_up("the key's press on the other copy");
  EXPECT_TRUE(wait_for_log(client_log, "dry-run: would release key scan=0x1E vk=0x41", 10s))
      << gave_up("the key's release on the other copy");
  EXPECT_EQ(GetAsyncKeyState('A') & 0x8000, 0);  // and not here

  // Back to the left: first into the other screen (so that the way back is not taken for a
  // bounce), to its left edge, and over it. Each step waits until the other copy moved.
  const std::string row = ", " + std::to_string(h / 2) + ")";
  inject_move_to(w / 2 + 250, h / 2);
  ASSERT_TRUE(wait_for_log(client_log, "dry-run: would move the mouse to (252" + row, 10s))
      << gave_up("the other copy's move 250 to the right");
  inject_move_to(w / 2 - 250, h / 2);
  ASSERT_TRUE(wait_until([&] {
    const std::string log = file_text(client_log);
    const std::string line = "dry-run: would move the mouse to (2" + row;
    return log.find(line) != log.rfind(line);  // the second time at the left edge
  }, 10s)) << gave_up("the other copy's move back to its left edge");
  inject_move_to(w / 2 - 250, h / 2);
  ASSERT_TRUE(wait_for_log(main_log, "cursor -> " + computer_name() + " #1", 10s)) << gave_up("the cursor back home");
  EXPECT_TRUE(wait_for_log(client_log, "Leave: the cursor went to another PC", 10s)) << gave_up("the other copy's leave");
  // Home at the main PC's right edge, at the same height, and the mouse is this PC's own again.
  EXPECT_TRUE(wait_until([&] {
    const POINT c = cursor();
    return c.x == w - 3 && c.y == h / 2;
  })) << gave_up("the cursor at the main PC's right edge");
  inject_move_to(300, 300);
  EXPECT_TRUE(wait_until([&] { return cursor().x == 300 && cursor().y == 300; }))
      << gave_up("the cursor moved by this PC's own mouse to (300, 300)");
}

// ---- The clipboard follows the cursor ------------------------------------------------------

// Puts the units on the clipboard as another program of this PC would.
void copy_as_other_program(UINT format, const void* data, std::size_t bytes) {
  HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  bool open = false;
  for (int i = 0; i < 100 && !(open = OpenClipboard(w) != FALSE); ++i) Sleep(10);
  ASSERT_TRUE(open);
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(h), data, bytes);
  GlobalUnlock(h);
  SetClipboardData(format, h);
  CloseClipboard();
  DestroyWindow(w);
}

TEST_F(ProgramOfficeTest, CopiedTextAndFilesReachTheOtherCopyWhenTheCursorCrosses) {
  if (!wait_ports_free({1, 2})) GTEST_SKIP() << "another program holds the ports or the locks of test instances 1 and 2";
  TwoCopies copies;
  const int w = copies.w;
  const int h = copies.h;
  const auto& main_log = copies.main_log;
  const auto& client_log = copies.client_log;

  // The main PC watches the real clipboard; the other copy (a dry run, on the same desktop)
  // only says what it would put on its own.
  ASSERT_TRUE(copies.start());

  // A text copied by a program of the main PC.
  const std::u16string text = u"copied here \u00e9";
  std::u16string block = text + u'\0';
  copy_as_other_program(CF_UNICODETEXT, block.data(), block.size() * 2);
  ASSERT_TRUE(wait_for_log(main_log, "changed: 13 characters of text", kStart)) << file_text(main_log);

  auto cross_right = [&] {
    return wait_until(
        [&] {
          inject_move_to(w - 200, h / 2);
          inject_move_to(w - 1, h / 2);
          return file_text(client_log).find("Enter at (") != std::string::npos;
        },
        kStart);
  };
  ASSERT_TRUE(cross_right()) << file_text(main_log);
  EXPECT_TRUE(wait_for_log(client_log, "dry-run: would set the clipboard to 13 characters of text", 10s))
      << file_text(client_log) << file_text(main_log);

  // A file list copied while the cursor is over there is fetched and offered there as files.
  const auto file = copies.dir / "shared.txt";
  { std::ofstream(file) << "the content"; }
  const std::wstring native = file.native();
  std::vector<std::uint8_t> drop(20 + 2 * (native.size() + 2), 0);
  drop[0] = 20;
  drop[16] = 1;
  std::memcpy(drop.data() + 20, native.data(), native.size() * 2);
  copy_as_other_program(CF_HDROP, drop.data(), drop.size());
  EXPECT_TRUE(wait_for_log(client_log, "dry-run: would put 1 file(s) on the clipboard", 20s))
      << file_text(client_log) << file_text(main_log);
  inject_move_to(300, 300, static_cast<ULONG_PTR>(0));
}

// ---- Viewer tools against another copy ------------------------------------------------------

std::filesystem::path latency_target_exe() { return tandrel_exe().parent_path() / L"latency_target.exe"; }

// A copy of the app as test instance 1, the PC whose windows and screen the tools show.
std::unique_ptr<ProgramRun> start_serving_pc(const ScratchDir& dir, bool dry_run = true) {
  Args args{"--instance", "1", "--headless", "--verbose", "--config-dir", windows_path(dir / "pc"), "--join", kKey};
  if (dry_run) args.push_back("--dry-run");
  auto pc = start_app(args, dir / "pc" / "logs" / "tndl.log", dir / "out", 1);
  if (!wait_for_log(dir / "pc" / "logs" / "tndl.log", "office key set", kStart)) {
    const auto ended = pc->wait_exit(0ms);
    ADD_FAILURE() << "the serving copy did not set its office key; "
                  << (ended ? "it ended with exit code " + std::to_string(*ended) : std::string("it runs on"))
                  << "\nits log:\n" << file_text(dir / "pc" / "logs" / "tndl.log") << "its errors:\n"
                  << pc->stderr_text();
  }
  return pc;
}

TEST_F(ProgramToolsTest, TheViewTestStreamsAWindowOfTheOtherCopy) {
  if (!wait_ports_free({1})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 1";
  ScratchDir dir;
  const auto tools = dir / "tools";
  const auto log = tools / "logs" / "tndl.log";
  // Refused before any connection.
  {
    ProgramRun run({"--view", "10.0.0.7", "excel", "--config-dir", windows_path(tools)}, dir / "out");
    EXPECT_EQ(run.wait_exit(kStart), 1u);
    EXPECT_NE(run.stderr_text().find("view test failed: no office key: pass --join KEY or set it in the app first\n"),
              std::string::npos)
        << run.stderr_text();
  }

  TestWindow target(L"TNDL_ViewToolTarget", L"Quarterly FIGURES", 0, RECT{200, 200, 600, 500});
  auto pc = start_serving_pc(dir);
  // As a moved window (hidden there, which a dry run only says), so that it is captured with
  // PrintWindow: the capture sessions of newer Windows are missing under Wine.
  ProgramRun view({"--view", "127.0.0.1:47332", "figures", "--seconds", "5", "--move", "--join", kKey,
                   "--config-dir", windows_path(tools)},
                  dir / "out");
  // A viewer window of this process shows the stream meanwhile.
  EXPECT_TRUE(wait_until([&] { return window_of_process(view.pid(), L"TNDL_Viewer") != nullptr; }, kStart));
  EXPECT_EQ(view.wait_exit(kStart), 0u) << file_text(log) << view.stderr_text();
  const std::string text = file_text(log);
  EXPECT_NE(text.find("INFO  tandrel   showing \"Quarterly FIGURES\" for 5 s"), std::string::npos) << text;
  EXPECT_NE(text.find("Quarterly FIGURES  ["), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  tandrel   stream: Running "), std::string::npos) << text;

  // A title that no window has.
  ProgramRun none({"--view", "127.0.0.1:47332", "no such window here", "--seconds", "1", "--join", kKey,
                   "--config-dir", windows_path(tools)},
                  dir / "out");
  EXPECT_EQ(none.wait_exit(kStart), 1u);
  EXPECT_NE(none.stderr_text().find("view test failed: no window title contains no such window here"),
            std::string::npos)
      << none.stderr_text();
}

TEST_F(ProgramToolsTest, TheProbeTimesClicksOnTheLatencyTarget) {
  if (!wait_ports_free({1})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 1";
  ScratchDir dir;
  const auto tools = dir / "tools";
  ProgramRun target({}, dir / "out", latency_target_exe());
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(wait_until([&] { return FindWindowW(L"TNDL_LatencyTarget", L"tndl latency target") != nullptr; }, kStart));
  // Clicks are played into the real window: no dry run here.
  auto pc = start_serving_pc(dir, false);

  // Moved (see the view test): captured with PrintWindow.
  ProgramRun clicks(
      {"--probe", "127.0.0.1:47332", "--count", "3", "--move", "--join", kKey, "--config-dir", windows_path(tools)},
      dir / "out");
  EXPECT_EQ(clicks.wait_exit(60s), 0u) << clicks.stderr_text() << file_text(tools / "logs" / "tools.log");
  const std::string out = clicks.stdout_text();
  EXPECT_NE(out.find("first picture after "), std::string::npos) << out;
  EXPECT_NE(out.find("click to picture: median "), std::string::npos) << out;
  // Three clicks, each timed or missed (under Wine the window of a moved window takes no
  // clicks: it is put out of the way).
  EXPECT_TRUE(out.find("(3 clicks, 0 missed)") != std::string::npos ||
              out.find("(2 clicks, 1 missed)") != std::string::npos ||
              out.find("(1 clicks, 2 missed)") != std::string::npos || out.find("(0 clicks, 3 missed)") != std::string::npos)
      << out;

  // (With a title the probe times stream starts of windows captured by capture sessions, which
  // Wine lacks; its lines are tested with the probe itself.)
  target.kill();
}

TEST_F(ProgramToolsTest, TheFullScreenViewerShowsTheOtherDesktopAndEndsWellOnlyWhenClosedHere) {
  if (!wait_ports_free({1})) GTEST_SKIP() << "another program holds the ports or the lock of test instance 1";
  ScratchDir dir;
  const auto tools = dir / "tools";
  const auto log = tools / "logs" / "screen.log";
  auto pc = start_serving_pc(dir);

  ProgramRun view({"--screen", "127.0.0.1:47332", "0", "--join", kKey, "--config-dir", windows_path(tools)}, dir / "out");
  HWND viewer = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        viewer = window_of_process(view.pid(), L"TNDL_Viewer");
        return viewer != nullptr || file_text(log).find("full-screen view failed: ") != std::string::npos;
      },
      kStart))
      << file_text(log);
  if (viewer == nullptr) {
    // The other PC cannot take pictures of its screen (Wine has neither desktop duplication
    // nor capture sessions): the view ends with its error in a box and exit code 1.
    const auto box = close_next_box(view.pid(), kStart);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->rfind("Cannot show that screen: cannot capture that: ", 0), 0u) << *box;
    EXPECT_EQ(view.wait_exit(kStart), 1u);
    EXPECT_NE(file_text(log).find("ERROR tandrel   full-screen view failed: cannot capture that: "), std::string::npos)
        << file_text(log);
    GTEST_SKIP() << "this PC cannot capture its screen: only the failure was shown";
  }
  // Full screen, titled with the address and the screen's number.
  RECT r{};
  GetWindowRect(viewer, &r);
  EXPECT_EQ(r.right - r.left, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(r.bottom - r.top, GetSystemMetrics(SM_CYSCREEN));
  wchar_t title[128] = {};
  GetWindowTextW(viewer, title, 128);
  EXPECT_NE(std::wstring(title).find(L"127.0.0.1:47332 \u2014 screen 1"), std::wstring::npos);
  EXPECT_TRUE(wait_until([&] { return file_text(log).find("showing \"Screen 1\"") != std::string::npos; }, kStart))
      << file_text(log);
  // Closed by the user: exit 0, at once, with no word of transfers.
  PostMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_EQ(view.wait_exit(kStart), 0u) << file_text(log);
  EXPECT_EQ(file_text(log).find("still on their way"), std::string::npos);

  // The other PC goes away: the view ends with an error, shown in a box, exit 1.
  ProgramRun again({"--screen", "127.0.0.1:47332", "0", "--join", kKey, "--config-dir", windows_path(tools)},
                   dir / "out");
  ASSERT_TRUE(wait_until([&] { return window_of_process(again.pid(), L"TNDL_Viewer") != nullptr; }, kStart));
  pc->kill();
  const auto box = close_next_box(again.pid(), kStart);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->rfind("Cannot show that screen: ", 0), 0u) << *box;
  EXPECT_EQ(again.wait_exit(kStart), 1u);
}

// ---- The far-away viewer ------------------------------------------------------------------

TEST_F(ProgramToolsTest, TheFarAwayViewerNeedsThisPcsSettingsAndRemoteKeyAndKeepsItsSecrets) {
  ScratchDir dir;
  // A relay where no PC is registered.
  TestRelay relay;
  std::array<std::uint8_t, 64> pair{};
  for (std::size_t i = 0; i < pair.size(); ++i) pair[i] = static_cast<std::uint8_t>(0x90 + i);
  // Settings as the app leaves them, with the remote-access key sealed as given (none: without).
  const auto settings = [&](const std::string& folder, std::optional<std::string> sealed) {
    Config config = Config::fresh();
    config.options.remote.relay = relay.setting();
    config.options.remote.relay_key = relay.key_text();
    config.remote_key_sealed = std::move(sealed);
    return write_json_atomic(config, dir / folder / "config.json").has_value() &&
           record_settings_as_saved(dir / folder);
  };
  const auto sealed = [](std::span<const std::uint8_t> bytes) {
    auto s = win::seal_key(bytes);
    return s ? hex_string(*s) : std::string();
  };
  ASSERT_TRUE(settings("no-key", std::nullopt));
  ASSERT_TRUE(settings("short-key", sealed(std::span(pair).first(32))));
  ASSERT_TRUE(settings("not-sealed", hex_string(pair)));
  std::filesystem::create_directories(dir / "damaged");
  ASSERT_TRUE(write_file(dir / "damaged" / "config.json", "{\"name\": "));
  ASSERT_TRUE(settings("key", sealed(pair)));
  ASSERT_TRUE(settings("key-named", sealed(pair)));

  const std::string no_key = "this PC has no remote-access key yet: start Tandrel once first";
  const std::string no_relay = "no PC with the ID 123 456 789 is connected";
  struct Case {
    std::string folder;
    Args extra;
    std::string text;
  };
  const std::vector<Case> cases{
      {"none", {}, "start Tandrel once first"},
      {"no-key", {}, no_key},
      {"short-key", {}, no_key},
      {"not-sealed", {}, no_key},
      {"damaged", {}, no_key},
      // With its key this PC gets as far as the relay, which knows no PC of that ID.
      {"key", {}, no_relay},
      {"key-named", {"--name", "Far office"}, no_relay},
  };
  // The password comes from the environment, as the app hands it over.
  const std::string password = "far-away p\xC3\xA4ss 9931";
  SetEnvironmentVariableW(L"TNDL_REMOTE_PASSWORD", win::to_wide(password).c_str());
  std::vector<std::unique_ptr<ProgramRun>> runs;
  for (const auto& c : cases) {
    Args args{"--remote", "123456789", "--config-dir", windows_path(dir / c.folder)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    runs.push_back(std::make_unique<ProgramRun>(args, dir / "out" / c.folder));
  }
  SetEnvironmentVariableW(L"TNDL_REMOTE_PASSWORD", nullptr);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(runs[i]->started());
    const auto log = dir / c.folder / "logs" / "tndl.log";
    EXPECT_EQ(close_next_box(runs[i]->pid(), kStart), "Cannot connect to that PC: " + c.text) << file_text(log);
    EXPECT_EQ(runs[i]->wait_exit(kStart), 1u);
    const std::string text = file_text(log);
    EXPECT_NE(text.find("ERROR tandrel   remote screen failed: " + c.text), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(hex_string(std::span(pair).first(32))), std::string::npos) << text;
    EXPECT_EQ(runs[i]->stderr_text().find(password), std::string::npos);
  }
  // The viewer makes no settings of its own.
  EXPECT_FALSE(std::filesystem::exists(dir / "none" / "config.json"));
  // The view is titled with the ID unless a name is given.
  EXPECT_NE(file_text(dir / "key" / "logs" / "tndl.log")
                .find("cannot show \"Screen 1\" from Remote PC 123 456 789: " + no_relay),
            std::string::npos);
  EXPECT_NE(file_text(dir / "key-named" / "logs" / "tndl.log")
                .find("cannot show \"Screen 1\" from Far office: " + no_relay),
            std::string::npos);
}

// ---- Updates pushed from one copy to another ---------------------------------------------

// Ends every process that runs a program file of the folder (a copy that another copy started).
void end_programs_in(const std::filesystem::path& folder) {
  win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    snapshot.release();
    return;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                          entry.th32ProcessID));
    if (!process) continue;
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = MAX_PATH * 2;
    if (!QueryFullProcessImageNameW(process.get(), 0, path, &n)) continue;
    if (std::filesystem::path(std::wstring(path, n)).parent_path() != folder) continue;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
  }
}

// A desktop shell for what the copies under test start with the user's rights: an elevated copy
// takes the token of the shell's process for them. Where the system runs none (this one, without
// a desktop), a window of this test process stands in while it lives.
class StandInShell {
 public:
  StandInShell() {
    if (GetShellWindow() != nullptr) return;
    window_ = CreateWindowExW(0, L"STATIC", L"stand-in shell", 0, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (window_ != nullptr && !SetShellWindow(window_)) {
      DestroyWindow(window_);
      window_ = nullptr;
    }
  }
  ~StandInShell() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  StandInShell(const StandInShell&) = delete;
  StandInShell& operator=(const StandInShell&) = delete;

  bool there() const { return GetShellWindow() != nullptr; }

 private:
  HWND window_ = nullptr;
};

TEST_F(ProgramUpdateTest, TheProgramFileCarriesTheProgramsVersion) {
  auto version = win::program_file_version(tandrel_exe());
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, kProgramVersion);

  // The fourth number of the file version is not used; a spoilt version block is said to be.
  ScratchDir dir;
  ASSERT_TRUE(copy_program_with_version(tandrel_exe(), dir / "fourth.exe", {0, 9, 4, 7}));
  auto fourth = win::program_file_version(dir / "fourth.exe");
  ASSERT_TRUE(fourth) << fourth.error().text();
  EXPECT_EQ(*fourth, "0.9.4");
  ASSERT_TRUE(copy_program_with_version(tandrel_exe(), dir / "spoilt.exe", {}, std::nullopt, true));
  auto spoilt = win::program_file_version(dir / "spoilt.exe");
  ASSERT_FALSE(spoilt);
  EXPECT_EQ(spoilt.error().text(), "its version is damaged");
}

// The main PC (instance 1) and a client (instance 2) that runs a copy of the program from a
// folder of its own, whose settings allow unsigned updates (nothing here is signed). The
// update tool pushes to the client: the same version is refused, a copy that says 0.9.5
// replaces the client's program, which starts again from the new file.
TEST_F(ProgramUpdateTest, ANewerCopyReplacesTheOtherCopysProgramAndStartsAgain) {
  if (!wait_ports_free({1, 2})) GTEST_SKIP() << "another program holds the ports or the locks of test instances 1 and 2";
  ScratchDir dir;
  const auto desk = dir / "desk";
  const auto desk_program = desk / "tandrel.exe";
  std::filesystem::create_directories(desk);
  ASSERT_TRUE(std::filesystem::copy_file(tandrel_exe(), desk_program));
  const auto newer = dir / "newer" / "tandrel.exe";
  std::filesystem::create_directories(newer.parent_path());
  ASSERT_TRUE(copy_program_with_version(tandrel_exe(), newer, {0, 9, 5, 0}, "0.9.5"));
  struct EndCopies {
    std::filesystem::path folder;
    ~EndCopies() { end_programs_in(folder); }
  } end_copies{desk};
  // The copy runs elevated from a folder of the user's here: it starts the new version with the
  // shell's token, never with its own.
  const StandInShell shell;
  ASSERT_TRUE(shell.there());

  const auto desk_data = dir / "desk-data";
  std::filesystem::create_directories(desk_data);
  ASSERT_TRUE(write_file(desk_data / "config.json", R"({"options": {"allow_unsigned_updates": true}})"));
  ASSERT_TRUE(record_settings_as_saved(desk_data));
  const auto main_log = dir / "main" / "logs" / "tndl.log";
  const auto desk_log = desk_data / "logs" / "tndl.log";
  auto main_pc = start_app({"--instance", "1", "--headless", "--dry-run", "--config-dir", windows_path(dir / "main"),
                            "--join", kKey, "--make-main"},
                           main_log, dir / "out", 1);
  auto client = start_app({"--instance", "2", "--headless", "--dry-run", "--config-dir", windows_path(desk_data),
                           "--join", kKey},
                          desk_log, dir / "out", 2, desk_program);
  ASSERT_TRUE(main_pc->started() && client->started());
  ASSERT_TRUE(wait_for_log(desk_log, "controlled by ", kStart)) << file_text(desk_log);
  const std::string original = *read_file(desk_program);

  // The same version is refused: the tool fails with the answer.
  const auto tools_log = dir / "tools" / "logs" / "tools.log";
  ProgramRun same({"--push-update", "127.0.0.1:47342", "--join", kKey, "--config-dir", windows_path(dir / "tools")},
                  dir / "out");
  EXPECT_EQ(same.wait_exit(kStart), 1u);
  EXPECT_EQ(same.stderr_text(), "update failed: same version\n");
  EXPECT_NE(file_text(tools_log).find("ERROR tandrel   update to 127.0.0.1:47342 failed: same version"),
            std::string::npos)
      << file_text(tools_log);
  EXPECT_EQ(*read_file(desk_program), original);

  // The newer copy is taken: the client's program file is the new one, the old one is kept
  // beside it, and the client starts again from the new file.
  const auto newer_log = dir / "newer-tools" / "logs" / "tools.log";
  ProgramRun push({"--push-update", "127.0.0.1:47342", "--join", kKey, "--config-dir", windows_path(dir / "newer-tools")},
                  dir / "out", newer);
  EXPECT_EQ(push.wait_exit(kStart), 0u) << file_text(newer_log) << file_text(desk_log);
  EXPECT_EQ(push.stderr_text(), "ok\n");
  EXPECT_NE(file_text(newer_log).find("INFO  tandrel   update to 127.0.0.1:47342: ok"), std::string::npos)
      << file_text(newer_log);
  EXPECT_EQ(client->wait_exit(kStart), 0u) << "the old program quits";
  EXPECT_EQ(*read_file(desk_program), *read_file(newer));
  EXPECT_EQ(*read_file(desk / "tandrel.old.exe"), original);
  EXPECT_FALSE(std::filesystem::exists(desk / "tandrel.update.exe"));
  EXPECT_TRUE(wait_for_log(desk_log, "Tandrel 0.9.5 started", kStart)) << file_text(desk_log);
  EXPECT_NE(file_text(desk_log).find("Tandrel 0.9.5 is in place: starting again"), std::string::npos);
}

}  // namespace
}  // namespace tndl::testing
