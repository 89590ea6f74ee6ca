// The agent service and the agent as the real tandrel.exe runs them under Wine, each from a
// copy of the program in a folder of the test (so its agent folder is the test's): the service
// cycle, the agent in the session, the pipe used by a copy of this program and refused to any
// other, the agent standing in for a client PC that another copy sees, and handing the PC back
// when the app starts.
// TNDL_TEST_USES_INSTANCE_PORTS: the standing-in agent and the app of instance 0 bind the ports
// of instance 0, which the test instances send their beacons to.
// TNDL_TEST_USES_DESKTOP: the agent plays input on the shared display, the apps hook it.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <thread>

#include "tndl/app/testing/program_run.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/link/link.hpp"
#include "tndl/win/link/pipe.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr const wchar_t* kLinkTarget = L"TNDL_TEST_AGENT_LINK_TARGET";

std::string windows_path(const std::filesystem::path& p) { return win::from_wide_lossy(p.native()); }

std::string machine_name() {
  wchar_t buffer[256] = {};
  const DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", buffer, 256);
  return n > 0 && n < 256 ? win::from_wide_lossy(std::wstring_view(buffer, n)) : std::string("PC");
}

// A folder with its own copy of tandrel.exe: its agent folder is "agent" in it.
struct ProgramCopy {
  ScratchDir dir;
  std::filesystem::path exe = dir / "tandrel.exe";
  std::filesystem::path agent = dir / "agent";
  std::filesystem::path agent_log = agent / "logs" / "agent.log";
  std::filesystem::path service_log = agent / "logs" / "service.log";

  ProgramCopy() { std::filesystem::copy_file(tandrel_exe(), exe); }

  std::unique_ptr<ProgramRun> run(const std::vector<std::string>& args) {
    return std::make_unique<ProgramRun>(args, dir / "out", exe);
  }

  // The agent's copy of the settings, as the elevated app writes it.
  void write_copy(Role role, bool with_key) {
    Config copy;
    copy.node_id = NodeId{0xA6E27};
    copy.role = role;
    if (with_key) {
      const std::string key = kKey;
      copy.key_sealed = hex_string(win::seal_key_machine(Bytes(key.begin(), key.end())).value());
    }
    ASSERT_TRUE(write_json_atomic(copy, agent / "config.json").has_value());
  }
};

std::string session_text() { return std::to_string(win::current_session_id()); }

// The pipe name that the agent of the copy published last, if any.
std::optional<std::wstring> published_pipe(const ProgramCopy& copy) {
  const std::uint32_t session = win::current_session_id();
  return win::read_agent_pipe_name(copy.agent / win::agent_pipe_name_file_name(session), session);
}

bool agent_pipe_gone(const ProgramCopy& copy) {
  const auto name = published_pipe(copy);
  if (!name) return true;
  auto opened = win::connect_agent_pipe(*name, [](DWORD) { return true; });
  return !opened && opened.error().text() != "the agent's pipe is not served by this program";
}

bool instance_zero_free() {
  win::UniqueHandle lock(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Tandrel-0"));
  const auto udp = Socket::udp_bind(SocketAddr(IpAddr::any_v4(), 47321));
  const auto tcp = Socket::tcp_listen(SocketAddr(IpAddr::any_v4(), 47322));
  return !lock && udp && tcp;
}

// ---- The service ---------------------------------------------------------------------------

void close_service_handle(SC_HANDLE h) { CloseServiceHandle(h); }
using ServiceHandle = win::Unique<SC_HANDLE, close_service_handle>;

// The service "Tandrel-Agent" of a program copy, deleted again when the test ends.
class InstalledService {
 public:
  explicit InstalledService(const std::filesystem::path& exe) {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_) return;
    remove_any();
    const std::wstring command = L"\"" + exe.native() + L"\" --service";
    service_.reset(CreateServiceW(manager_.get(), L"Tandrel-Agent", L"Tandrel agent", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  ~InstalledService() {
    if (service_) {
      stop();
      wait_state(SERVICE_STOPPED, 10s);
      DeleteService(service_.get());
    }
  }
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;

  bool installed() const { return static_cast<bool>(service_); }
  bool start() { return StartServiceW(service_.get(), 0, nullptr) != FALSE; }
  void stop() {
    SERVICE_STATUS status{};
    ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
  }
  DWORD state() {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service_.get(), &status)) return 0;
    return status.dwCurrentState;
  }
  // The service's own process while it runs.
  win::UniqueHandle process() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) ||
        status.dwProcessId == 0) {
      return {};
    }
    return win::UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
  }
  bool wait_state(DWORD state_wanted, std::chrono::milliseconds timeout) {
    return wait_until([&] { return state() == state_wanted; }, timeout);
  }

 private:
  // One left by an earlier run that ended early.
  void remove_any() {
    ServiceHandle old(OpenServiceW(manager_.get(), L"Tandrel-Agent", SERVICE_ALL_ACCESS));
    if (!old) return;
    SERVICE_STATUS status{};
    ControlService(old.get(), SERVICE_CONTROL_STOP, &status);
    DeleteService(old.get());
  }
  ServiceHandle manager_;
  ServiceHandle service_;
};

TEST(AgentServiceTest, RunsTheAgentInTheSessionStopsItAndEndsWhenTheProgramChanges) {
  ProgramCopy copy;
  InstalledService service(copy.exe);
  ASSERT_TRUE(service.installed()) << win::last_error().text();

  ASSERT_TRUE(service.start()) << win::last_error().text();
  EXPECT_TRUE(service.wait_state(SERVICE_RUNNING, 10s));
  EXPECT_TRUE(wait_for_log(copy.service_log, "service: running", 10s));
  EXPECT_TRUE(wait_for_log(copy.service_log, "service: agent started in session " + session_text(), 20s))
      << file_text(copy.service_log);
  EXPECT_TRUE(wait_for_log(copy.agent_log,
                           "agent: ready for the lock screen, sign-in and UAC (session " + session_text() + ")", 20s))
      << file_text(copy.agent_log);

  // A stop ends the agent before the service reports that it stopped.
  service.stop();
  EXPECT_TRUE(service.wait_state(SERVICE_STOPPED, 10s));
  EXPECT_TRUE(wait_for_log(copy.service_log, "service: stopped", 5s));
  EXPECT_TRUE(wait_until([&] { return agent_pipe_gone(copy); }, 5s));

  // Started again; then the program file changes as an update changes it: the service ends the
  // agent and itself, for the service manager to start it from the new file (which Wine's
  // service manager does not do).
  ASSERT_TRUE(service.start()) << win::last_error().text();
  ASSERT_TRUE(wait_until([&] {
    const std::string log = file_text(copy.service_log);
    const std::string line = "service: agent started in session ";
    return log.find(line) != log.rfind(line);
  }, 20s)) << file_text(copy.service_log);
  ASSERT_TRUE(wait_until([&] { return !agent_pipe_gone(copy); }, 20s));
  win::UniqueHandle service_process = service.process();
  ASSERT_TRUE(service_process);
  {
    win::UniqueHandle file(CreateFileW(copy.exe.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file.get(), nullptr, nullptr, &written));
    ULARGE_INTEGER t{{written.dwLowDateTime, written.dwHighDateTime}};
    t.QuadPart += 600'000'000;  // one minute later
    written = FILETIME{t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
  }
  EXPECT_TRUE(wait_for_log(copy.service_log, "service: the program was updated; starting again from the new one", 10s))
      << file_text(copy.service_log);
  EXPECT_TRUE(wait_until([&] { return agent_pipe_gone(copy); }, 5s));
  // The service process ends with exit code 1, without reporting that it stopped: for the
  // service manager a failure, whose restart actions start it again.
  ASSERT_EQ(WaitForSingleObject(service_process.get(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(service_process.get(), &code);
  EXPECT_EQ(code, 1u);
}

TEST(AgentServiceTest, AnAgentThatCannotStartIsLoggedAndStartedAgainOnlyAfterTheBackOff) {
  if (!wait_until(instance_zero_free, 15s)) {
    GTEST_SKIP() << "an agent or an app of instance 0 still runs, or holds its ports";
  }
  ProgramCopy copy;
  // The agent is to stand in, but the link port is taken: its engine cannot start.
  copy.write_copy(Role::Client, true);
  auto port = Socket::tcp_listen(SocketAddr(IpAddr::any_v4(), 47322));
  ASSERT_TRUE(port.has_value());
  InstalledService service(copy.exe);
  ASSERT_TRUE(service.installed()) << win::last_error().text();
  ASSERT_TRUE(service.start()) << win::last_error().text();

  const std::string failed = "service: the agent ended with a failure (exit code 1); it is started again in 5 s";
  const std::string started = "service: agent started in session " + session_text();
  ASSERT_TRUE(wait_for_log(copy.service_log, failed, 30s)) << file_text(copy.service_log) << file_text(copy.agent_log);
  const auto failed_seen = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_log(copy.agent_log, "agent: cannot open TCP port 47322", 5s)) << file_text(copy.agent_log);
  const auto starts = [&] {
    const std::string log = file_text(copy.service_log);
    std::size_t n = 0;
    for (auto at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) ++n;
    return n;
  };
  const std::size_t before = starts();
  // The next start comes after the back-off, not 500 ms later.
  ASSERT_TRUE(wait_until([&] { return starts() > before; }, 20s)) << file_text(copy.service_log);
  EXPECT_GE(std::chrono::steady_clock::now() - failed_seen, 4s) << file_text(copy.service_log);

  // Once the port is free an agent starts and stands in.
  port->close();
  EXPECT_TRUE(wait_for_log(copy.agent_log, "agent: nobody is signed in here; it stands in for this PC (session " +
                                               session_text() + ")", 40s))
      << file_text(copy.service_log) << file_text(copy.agent_log);
  service.stop();
  EXPECT_TRUE(service.wait_state(SERVICE_STOPPED, 10s));
}

TEST(AgentServiceTest, FromAConsoleTheServiceLogsTheSystemsErrorAndExitsWithZero) {
  // Wine's dispatcher connects to the control pipe of the service it started last; with none
  // there (an index no service has), it fails as Windows fails for a process that the service
  // manager did not start.
  constexpr const wchar_t* kKeyPath = L"System\\CurrentControlSet\\Control\\ServiceCurrent";
  DWORD old = 0;
  DWORD size = sizeof old;
  const bool had = RegGetValueW(HKEY_LOCAL_MACHINE, kKeyPath, nullptr, RRF_RT_REG_DWORD, nullptr, &old, &size) ==
                   ERROR_SUCCESS;
  const DWORD unused = 65000;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKeyPath, nullptr, REG_DWORD, &unused, sizeof unused);

  ProgramCopy copy;
  auto run = copy.run({"--service"});
  const auto code = run->wait_exit(20s);
  if (had) RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKeyPath, nullptr, REG_DWORD, &old, sizeof old);
  ASSERT_EQ(code, std::optional<DWORD>(0));
  const std::string log = file_text(copy.service_log);
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("service: "), std::string::npos) << log;
  EXPECT_NE(log.find("(os error 1063)"), std::string::npos) << log;
}

TEST(AgentServiceTest, AnAgentStartedByAnUpdateLeavesItToTheService) {
  // The update receiver of an agent's engine would start the new program with the agent's
  // arguments and "--after-update": that agent ends at once, serving nothing.
  ProgramCopy copy;
  auto run = copy.run({"--agent", "--after-update"});
  EXPECT_EQ(run->wait_exit(20s), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_for_log(copy.agent_log, "agent: started by an update; the agent service starts the new agent", 1s));
  EXPECT_EQ(file_text(copy.agent_log).find("agent: ready"), std::string::npos);
  EXPECT_TRUE(agent_pipe_gone(copy));
}

// ---- The pipe --------------------------------------------------------------------------------

// Run as a copy of this test program named like this program, in the agent's folder: the app's
// link, with the secure desktop said to be up, goes through the agent of the session.
TEST(AgentLinkClient, DISABLED_GoesThroughTheAgent) {
  wchar_t target[64] = {};
  const DWORD n = GetEnvironmentVariableW(kLinkTarget, target, 64);
  ASSERT_GT(n, 0u);
  const int x = std::wcstol(target, nullptr, 10);
  const int y = std::wcstol(std::wcschr(target, L',') + 1, nullptr, 10);
  auto hooks = win::agent_link_detail::system_link_hooks();
  hooks.input_desktop_name = [] { return std::optional<std::string>("Winlogon"); };
  win::agent_link_detail::set_link_hooks(hooks);
  ASSERT_TRUE(win::secure_desktop_active());
  const auto move = win::input_to_send_inputs(InjectInput::MoveAbs{x, y}, win::virtual_desk());
  // The agent may still be starting: a failed attempt is tried again after 2 s.
  EXPECT_TRUE(wait_until([&] { return win::send_input_via_agent(move); }, 15s));
  auto pixel = win::capture_via_agent(0, 0, 1, 1);
  ASSERT_TRUE(pixel.has_value());
  ASSERT_EQ(pixel->size(), 4u);
  EXPECT_EQ((*pixel)[3], 255);
}

TEST(AgentPipeProgramTest, ACopyOfThisProgramIsServedAnyOtherProgramRefused) {
  ProgramCopy copy;
  auto agent = copy.run({"--agent"});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(wait_for_log(copy.agent_log, "agent: ready for the lock screen, sign-in and UAC (session " +
                                               session_text() + ")", 20s))
      << file_text(copy.agent_log);

  // This test program, beside the agent under a name of this program (upper and lower case
  // mixed), is let in.
  const auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  const auto client_exe = copy.dir / "Tandrel-Link-Client.EXE";
  std::filesystem::copy_file(*self, client_exe);
  inject_move_to(10, 10);
  SetEnvironmentVariableW(kLinkTarget, L"321,123");
  ProgramRun client({"--gtest_also_run_disabled_tests", "--gtest_filter=AgentLinkClient.DISABLED_GoesThroughTheAgent"},
                    copy.dir / "out", client_exe);
  SetEnvironmentVariableW(kLinkTarget, nullptr);
  EXPECT_EQ(client.wait_exit(60s), std::optional<DWORD>(0)) << client.stdout_text() << file_text(copy.agent_log);
  EXPECT_TRUE(wait_until([] { return cursor().x == 321 && cursor().y == 123; }, 5s));
  EXPECT_EQ(file_text(copy.agent_log).find("refused"), std::string::npos) << file_text(copy.agent_log);

  // This test program itself is not this program: refused, and it gets no byte. The agent
  // may still be making its next pipe instance after the client above went.
  const auto not_open_yet = [](const Error& e) {
    return e.text() == "File not found (os error 2)" || e.text() == "Pipe busy (os error 231)";
  };
  const auto pipe_name = published_pipe(copy);
  ASSERT_TRUE(pipe_name.has_value());
  const auto open_unchecked = [&] { return win::connect_agent_pipe(*pipe_name, [](DWORD) { return true; }); };
  auto opened = open_unchecked();
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !opened.has_value() && not_open_yet(opened.error()) && std::chrono::steady_clock::now() < until;) {
    Sleep(20);
    opened = open_unchecked();
  }
  const std::string refused_line =
      "agent: refused a pipe client that is not Tandrel (process " + std::to_string(GetCurrentProcessId()) + ")";
  // The agent checks its client as the pipe connects and may drop it before the client has
  // asked who serves the pipe: the client's questions then fail on a pipe no longer connected,
  // which reads as a pipe not served by this program. The refusal in the agent's log tells
  // that case from a pipe of another server.
  const bool dropped_at_once = !opened.has_value() &&
                               opened.error().text() == "the agent's pipe is not served by this program" &&
                               wait_for_log(copy.agent_log, refused_line, 10s);
  if (!opened.has_value() && !dropped_at_once) {
    // Which pipe was met: its owner and the program that serves it.
    win::UniqueHandle raw(CreateFileW(pipe_name->c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    ULONG server = 0;
    const bool has_server = raw.get() != INVALID_HANDLE_VALUE && GetNamedPipeServerProcessId(raw.get(), &server);
    const auto owner = raw.get() != INVALID_HANDLE_VALUE ? win::object_owner(raw.get(), SE_KERNEL_OBJECT) : std::nullopt;
    FAIL() << opened.error().text() << "; the pipe's owner " << owner.value_or("(none)") << ", its server "
           << (has_server ? std::to_string(server) : std::string("(unknown)")) << "\n"
           << file_text(copy.agent_log);
  }
  EXPECT_TRUE(wait_for_log(copy.agent_log, refused_line, 10s)) << file_text(copy.agent_log);
  if (opened.has_value()) {
    win::HandleStream stream(opened->get());
    Bytes byte(1);
    EXPECT_FALSE(stream.read_exact(byte).has_value());
  }
  // And it finds the agent not to be its own program. The agent opens its next pipe instance
  // only after it dropped the refused client: until then the name is not there, or its one
  // instance is still the refused client's.
  auto checked = win::connect_agent_pipe(*pipe_name, win::check_pipe_peer);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!checked.has_value() && not_open_yet(checked.error()) && std::chrono::steady_clock::now() < deadline) {
    Sleep(20);
    checked = win::connect_agent_pipe(*pipe_name, win::check_pipe_peer);
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), "the agent's pipe is not served by this program");
}

// ---- Standing in -----------------------------------------------------------------------------

TEST(AgentStandInTest, AClientPcWithoutAppIsInTheOfficeUntilTheAppStarts) {
  if (!wait_until(instance_zero_free, 15s)) {
    GTEST_SKIP() << "an agent or an app of instance 0 still runs, or holds its ports";
  }
  ProgramCopy copy;
  const auto app_log = copy.dir / "app" / "logs" / "tndl.log";

  // The elevated app of instance 0 writes the agent's copy of its settings once it has a key.
  {
    auto app = copy.run({"--headless", "--config-dir", windows_path(copy.dir / "app"), "--join", kKey});
    ASSERT_TRUE(wait_for_log(app_log, "agent: settings kept up to date (it stands in for this PC at the sign-in screen)",
                             30s))
        << file_text(app_log);
    app->kill();
  }
  ASSERT_TRUE(wait_until(instance_zero_free, 15s));
  const Config written = config_from_json(read_file(copy.agent / "config.json").value()).value();
  EXPECT_EQ(written.role, Role::Client);
  EXPECT_TRUE(written.key_sealed.has_value());

  // No app: the agent stands in, with an engine on the ports of instance 0 (taking the main
  // PC's link from this PC, which only a test asks of it).
  auto agent = copy.run({"--agent", "--test-local-links"});
  ASSERT_TRUE(wait_for_log(copy.agent_log, "agent: nobody is signed in here; it stands in for this PC (session " +
                                               session_text() + ")", 30s))
      << file_text(copy.agent_log);

  // The main PC (a test instance) reaches it and has it on its desk.
  ScratchDir main_dir;
  const auto main_log = main_dir / "logs" / "tndl.log";
  ProgramRun main_pc({"--instance", "1", "--headless", "--dry-run", "--config-dir", windows_path(main_dir.path()),
                      "--join", kKey, "--make-main", "--connect", "127.0.0.1:47322"},
                     copy.dir / "out");
  EXPECT_TRUE(wait_for_log(main_log, "connected to " + machine_name() + " (", 30s)) << file_text(main_log);
  EXPECT_TRUE(wait_for_log(copy.agent_log, "controlled by ", 30s)) << file_text(copy.agent_log);
  // An app of another instance does not end the agent.
  EXPECT_EQ(agent->wait_exit(0ms), std::nullopt);

  // The app starts: the agent ends at once and the app gets the ports.
  const auto second_log = copy.dir / "app2" / "logs" / "tndl.log";
  auto app = copy.run({"--headless", "--dry-run", "--config-dir", windows_path(copy.dir / "app2")});
  EXPECT_EQ(agent->wait_exit(10s), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_for_log(copy.agent_log, "agent: the app started; it takes this PC over", 5s));
  EXPECT_TRUE(wait_for_log(second_log, "started: ", 30s)) << file_text(second_log) << app->stderr_text();
  EXPECT_EQ(app->wait_exit(0ms), std::nullopt) << app->stderr_text();
}

TEST(AgentStandInTest, ACopyThatDoesNotLetItStandInKeepsTheServingAgentRunning) {
  if (!wait_until(instance_zero_free, 15s)) {
    GTEST_SKIP() << "an agent or an app of instance 0 still runs, or holds its ports";
  }
  ProgramCopy copy;
  std::filesystem::create_directories(copy.agent / "logs");
  ASSERT_TRUE(write_file(copy.agent / "config.json", "{ damaged").has_value());
  auto agent = copy.run({"--agent"});
  ASSERT_TRUE(wait_for_log(copy.agent_log, "agent: ready for the lock screen", 20s)) << file_text(copy.agent_log);
  EXPECT_TRUE(wait_for_log(copy.agent_log, "cannot read settings: ", 5s));
  // A damaged copy, then one of the main PC: a new agent would serve only as well, so this one
  // goes on (ten checks take 3 s).
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(agent->wait_exit(0ms), std::nullopt) << file_text(copy.agent_log);
  copy.write_copy(Role::Main, true);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(agent->wait_exit(0ms), std::nullopt) << file_text(copy.agent_log);
  EXPECT_EQ(read_file(copy.agent / "config.json").has_value(), true);

  // A copy that lets it stand in: it ends, for the service to start one that does.
  copy.write_copy(Role::Client, true);
  EXPECT_EQ(agent->wait_exit(15s), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_for_log(copy.agent_log, "agent: the app is gone; standing in for this PC again", 5s));
}

}  // namespace
}  // namespace tndl::testing
