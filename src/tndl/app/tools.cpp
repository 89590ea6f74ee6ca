#include "tndl/app/tools.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tndl/app/app.hpp"
#include "tndl/app/portable/tool_logic.hpp"
#include "tndl/core/engine/state.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/stream/display.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/probe.hpp"
#include "tndl/core/stream/viewer.hpp"
#include "tndl/core/transfer/send.hpp"
#include "tndl/core/update/update.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/install/package.hpp"
#include "tndl/win/platform/wstream.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/monitors.hpp"
#include "tndl/proto/files/door.hpp"

namespace tndl::app {
namespace {

constexpr LogTarget kToolsLog{"tandrel"};

int modes_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  const auto& [address, screen] = *o.modes;
  auto client = connect_test_client(address, test_office_key(o.join, data_folder), "modes test");
  if (auto* error = std::get_if<std::string>(&client)) {
    kToolsLog.error("modes test failed: {}", *error);
    return 1;
  }
  auto modes = request_modes_as_text(screen, std::move(std::get<TestClient>(client)));
  if (auto* error = std::get_if<std::string>(&modes)) {
    kToolsLog.error("modes test failed: {}", *error);
    return 1;
  }
  const auto& list = std::get<ScreenModes>(modes);
  kToolsLog.info("screen {} of {}: now {}", unsigned{screen} + 1, address, mode_text(list.current));
  for (const auto& m : list.modes) kToolsLog.info("  {}", mode_text(m));
  return 0;
}

int power_tool(PowerAction action) {
  const char* name = power_action_name(action);
  if (auto st = win::run_power_action(action); !st) {
    kToolsLog.error("{} failed: {}", name, st.error());
    win::write_stderr(fmt::format("{} failed: {}\n", name, st.error()));
    return 1;
  }
  kToolsLog.info("{}: done", name);
  return 0;
}

// The packets go out through the engine's own Wake-on-LAN helper.
int wake_tool(const CliOptions& o) {
  auto sent = send_wake_on_lan(o.wake, win::list_broadcast_addresses());
  if (!sent) {
    kToolsLog.error("wake-up failed: {}", sent.error());
    return 1;
  }
  kToolsLog.info("wake-up: {} packets sent", *sent);
  return 0;
}


// Sends this program to the PC as an update. Only its "ok" (it took the program and starts
// again) is a success: any other answer is a refusal.
int push_update_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  const std::string& address = *o.push_update;
  std::variant<std::string, Error> outcome;
  auto connected = connect_test_client(address, test_office_key(o.join, data_folder), "update");
  if (auto* error = std::get_if<std::string>(&connected)) {
    outcome = Error(*error);
  } else {
    auto answer = push_update_as_text(std::move(std::get<TestClient>(connected)));
    if (auto* text = std::get_if<std::string>(&answer)) {
      outcome = std::move(*text);
    } else {
      outcome = std::get<Error>(std::move(answer));
    }
  }
  const PushToolEnd end = push_tool_end(address, outcome);
  if (end.failed) {
    kToolsLog.error("{}", end.log_line);
  } else {
    kToolsLog.info("{}", end.log_line);
  }
  win::write_stderr(end.stderr_text);
  return end.exit_code;
}

// One tool's failure: the log record and the text on standard error.
int tool_failed(std::string_view what, const std::string& error) {
  kToolsLog.error("{} failed: {}", what, error);
  win::write_stderr(fmt::format("{} failed: {}\n", what, error));
  return 1;
}

// The events of a tool's client until `deadline`; each one goes to `take`, which returns
// false to stop. False when the channel ended.
template <class F>
bool wait_events(EventReceiver& events, std::chrono::steady_clock::time_point deadline, F&& take) {
  for (;;) {
    std::optional<EngineEvent> event;
    const RecvStatus got = events.recv_until(deadline, event);
    if (got == RecvStatus::Timeout) return true;
    if (got == RecvStatus::Closed) return false;
    if (!take(*event)) return true;
  }
}

std::variant<std::vector<WindowEntry>, std::string> window_list_of(const TestClient& client) {
  auto list = fetch_window_list(*client.shared, client.address);
  if (!list) return fmt::format("window list from {}: {}", client.address, list.error());
  return std::move(*list);
}

int view_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  if (auto error = run_view_test(o.view->address, o.view->title, o.seconds, test_office_key(o.join, data_folder), o.move)) {
    return tool_failed("view test", *error);
  }
  return 0;
}

int probe_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  if (auto error = run_probe_test(o.probe->address, o.probe->title, o.count, test_office_key(o.join, data_folder), o.move)) {
    return tool_failed("probe", *error);
  }
  return 0;
}

int send_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  if (auto error = run_send_test(o.send->address, o.send->paths, test_office_key(o.join, data_folder))) {
    return tool_failed("send test", *error);
  }
  return 0;
}

int remote_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  const std::string title = o.name ? *o.name : remote_window_title(*o.remote);
  if (auto error = run_remote_test(*o.remote, title, data_folder, o.password_stdin)) {
    kToolsLog.error("remote screen failed: {}", *error);
    log_flush();
    win::error_box("Tandrel", fmt::format("Cannot connect to that PC: {}", *error));
    return 1;
  }
  return 0;
}

int screen_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  const auto& [address, screen] = *o.screen;
  const std::string title = o.name ? *o.name : fmt::format("{} \u2014 screen {}", address, unsigned{screen} + 1);
  if (auto error = run_screen_test(address, screen, title, test_office_key(o.join, data_folder))) {
    kToolsLog.error("full-screen view failed: {}", *error);
    log_flush();
    win::error_box("Tandrel", fmt::format("Cannot show that screen: {}", *error));
    return 1;
  }
  return 0;
}

// A client of this process before it is pointed anywhere: its event channel, and a Shared with
// the ports of instance 0, this PC's name and screens, the office key when it has one, the
// viewer folder for received files and the clipboard, and the Windows streaming. Windows its
// viewers hide on this PC are listed in the temporary folder, and shown again by the next run.
// No tool captures on this PC, so none makes a Direct3D device ahead of time: the thread that
// made it could still be at it when the tool ended the process, which then crashed.
std::pair<EventReceiver, SharedPtr> start_client(std::string name, std::vector<Rect> screens,
                                                 std::optional<KeySet> keys) {
  auto [sender, receiver] = unbounded_channel<EngineEvent>();
  NetStart net;
  net.beacon_ports = {47321};
  net.bind_address = IpAddr::any_v4();
  net.discovery_port = 47321;
  net.link_port = 47322;
  Identity identity;
  identity.name = std::move(name);
  identity.screens = std::move(screens);
  identity.role = Role::Client;
  const std::filesystem::path viewer = win::package_folders(temp_folder() / "Tandrel" / "viewer");
  auto shared = Shared::create(NodeId::random(), std::move(net), std::move(identity), viewer, viewer, std::move(sender));
  if (keys) shared->office_keys.set(std::move(*keys));
  win::start_hide(temp_folder() / "tndl-view-hidden.txt");
  set_hw_encoder_factory(win::open_hardware_encoder);
  shared->streams.set_platform(std::make_shared<win::WinStream>(false));
  return {std::move(receiver), std::move(shared)};
}

// The password of TNDL_REMOTE_PASSWORD. The variable leaves this process's environment at once,
// so that no program started from here inherits the password.
std::optional<std::string> remote_password_from_environment() {
  constexpr const wchar_t* kName = L"TNDL_REMOTE_PASSWORD";
  std::optional<std::wstring> value;
  if (const DWORD n = GetEnvironmentVariableW(kName, nullptr, 0); n > 0) {
    std::wstring text(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(kName, text.data(), n);
    if (got < n) {
      text.resize(got);
      value = std::move(text);
    } else {
      SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    }
  }
  SetEnvironmentVariableW(kName, nullptr);
  if (!value) return std::nullopt;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  auto password =
      offered_remote_password(std::u16string_view(reinterpret_cast<const char16_t*>(value->data()), value->size()));
  SecureZeroMemory(value->data(), value->size() * sizeof(wchar_t));
  return password;
}

// The password the app handed over on the standard input, read to its end; none when there
// is none or more than a password's worth of bytes came.
std::optional<std::string> remote_password_from_input() {
  std::string bytes;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in != nullptr && in != INVALID_HANDLE_VALUE) {
    char buf[512];
    DWORD got = 0;
    while (bytes.size() <= kMaxSpawnInput && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
      bytes.append(buf, got);
    }
    SecureZeroMemory(buf, sizeof buf);
  }
  if (bytes.size() > kMaxSpawnInput) {
    SecureZeroMemory(bytes.data(), bytes.size());
    bytes.clear();
  }
  return offered_remote_password_from_input(bytes);
}

}  // namespace

std::string mode_text(const DisplayMode& mode) { return fmt::format("{} x {} at {} Hz", mode.width, mode.height, mode.hz); }

std::variant<TestClient, std::string> connect_test_client(std::string_view address,
                                                          const std::optional<std::string>& office_key,
                                                          std::string_view label) {
  if (!office_key) return std::string("no office key: pass --join KEY or set it in the app first");
  auto keys = keyset_from_key_text(*office_key);
  if (!keys) return std::string("that is not a valid office key");
  std::optional<SocketAddr> target;
  if (address.find(':') == std::string_view::npos) {
    target = SocketAddr::parse(fmt::format("{}:{}", address, 47322));
    if (!target) return fmt::format("{}: not an IP address", address);
  } else {
    target = SocketAddr::parse(address);
    if (!target) return fmt::format("{}: not an address", address);
  }
  auto [events, shared] =
      start_client(fmt::format("{} ({})", computer_name(), label), win::monitor_rects(), std::move(*keys));
  return TestClient{std::move(events), std::move(shared), *target};
}

std::variant<std::string, Error> push_update_as_text(TestClient client) {
  auto answer = push_update(*client.shared, client.address);
  if (!answer) return answer.error();
  return std::move(*answer);
}

std::variant<ScreenModes, std::string> request_modes_as_text(std::uint8_t monitor, TestClient client) {
  auto modes = request_display_modes(*client.shared, client.address, monitor);
  if (!modes) return modes.error().text();
  return std::move(*modes);
}

std::optional<std::string> run_view_test(std::string_view address, std::string_view title_part, std::uint64_t seconds,
                                         const std::optional<std::string>& office_key, bool move) {
  auto connected = connect_test_client(address, office_key, "view test");
  if (auto* error = std::get_if<std::string>(&connected)) return *error;
  auto& client = std::get<TestClient>(connected);
  auto listed = window_list_of(client);
  if (auto* error = std::get_if<std::string>(&listed)) return *error;
  const auto& windows = std::get<std::vector<WindowEntry>>(listed);
  kToolsLog.info("{} window(s) on {}:", windows.size(), client.address);
  for (const auto& w : windows) kToolsLog.info("{}", window_list_line(w));
  auto target = find_window_by_title(windows, title_part);
  if (!target) return fmt::format("no window title contains {}", title_part);
  kToolsLog.info("showing \"{}\" for {} s", target->title, seconds);

  ViewerSpec spec;
  spec.peer_name = client.address.ip().to_string();
  spec.title = target->title;
  spec.address = client.address;
  spec.window = target->window;
  spec.hide_window = move ? 1 : 0;
  if (auto started = spawn_viewer(client.shared, std::move(spec)); !started) return started.error().text();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(seconds, 1u << 30));
  ViewWatch watch;
  std::optional<std::string> failure;
  wait_events(client.events, deadline, [&](EngineEvent& event) {
    auto* changed = std::get_if<EngineEvent::StreamsChanged>(&event);
    if (!changed) return true;
    const StreamStatus& st = changed->status;
    kToolsLog.info("stream: {} {}x{} {:.1f} fps {} kbit/s, {:.1f} ms to unpack", stream_state_text(st.state), st.width,
              st.height, st.pictures_per_s, st.kbit_per_s, st.picture_ms);
    failure = watch.report(st.state);
    return !failure;
  });
  if (failure) return failure;
  return watch.at_deadline();
}

std::optional<std::string> run_probe_test(std::string_view address, std::string_view title_part,
                                          std::optional<std::uint32_t> count,
                                          const std::optional<std::string>& office_key, bool move) {
  auto connected = connect_test_client(address, office_key, "probe");
  if (auto* error = std::get_if<std::string>(&connected)) return *error;
  auto& client = std::get<TestClient>(connected);
  auto listed = window_list_of(client);
  if (auto* error = std::get_if<std::string>(&listed)) return *error;
  const auto& windows = std::get<std::vector<WindowEntry>>(listed);
  const bool titled = !title_part.empty();
  const std::string search = titled ? std::string(title_part) : std::string("tndl latency target");
  auto target = find_window_by_title(windows, search);
  if (!target) {
    std::string lowered = search;
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return fmt::format("no window title contains {} (start the latency_target example there)", lowered);
  }
  kToolsLog.info("probe: \"{}\" {}x{} on {}", target->title, target->width, target->height, client.address);
  const std::uint32_t n = probe_count(count, titled);
  auto result = titled ? probe_rounds(*client.shared, client.address, target->window, n)
                       : probe_run(*client.shared, client.address, target->window, n, move ? 1 : 0);
  if (!result) return result.error().text();
  for (const auto& line : probe_stats(*result)) {
    kToolsLog.info("probe: {}", line);
    win::write_stdout(line + "\n");
  }
  return std::nullopt;
}

std::optional<std::string> run_send_test(std::string_view address, const std::vector<std::string>& paths,
                                         const std::optional<std::string>& office_key) {
  auto connected = connect_test_client(address, office_key, "send test");
  if (auto* error = std::get_if<std::string>(&connected)) return *error;
  auto& client = std::get<TestClient>(connected);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::filesystem::path> files;
  for (const auto& p : paths) files.emplace_back(win::to_wide(p));
  // The push runs on a thread of this call, which waits for it to end: the process ends when
  // this returns, and a thread still ending then made the process's end go wrong under Wine.
  auto pushing = spawn_thread("tndl-push", [shared = client.shared, to = client.address, peer = std::string(address),
                                            files = std::move(files)] {
    (void)transfer_detail::push_files(shared, to, peer, files);
  });
  if (!pushing) return pushing.error().text();
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{*pushing};
  std::optional<std::chrono::steady_clock::time_point> first_byte;
  for (;;) {
    auto event = client.events.recv();
    if (!event) return std::string("the transfer stopped without an answer");
    auto* progress = std::get_if<EngineEvent::TransferProgress>(&*event);
    if (!progress) continue;
    const TransferStatus& st = progress->status;
    if (std::holds_alternative<TransferState::Running>(st.state)) {
      if (!first_byte) first_byte = std::chrono::steady_clock::now();
    } else if (auto* failed = std::get_if<TransferState::Failed>(&st.state)) {
      return failed->text;
    } else if (std::holds_alternative<TransferState::Done>(st.state)) {
      const auto now = std::chrono::steady_clock::now();
      const double mb = static_cast<double>(st.done) / 1'000'000.0;
      const double secs = std::max(std::chrono::duration<double>(now - first_byte.value_or(start)).count(), 0.001);
      const double total = std::chrono::duration<double>(now - start).count();
      kToolsLog.info("sent {} ({:.1f} MB) in {:.2f} s: {:.1f} MB/s ({:.2f} s from the first byte of the link)", st.label, mb,
                secs, mb / secs, total);
      win::write_stderr(fmt::format("{:.1f} MB/s\n", mb / secs));
      return std::nullopt;
    }
  }
}

namespace {
std::atomic<int> g_open_message_boxes{0};
}  // namespace

void message_box_thread(std::string text) {
  g_open_message_boxes += 1;
  auto started = spawn_detached_thread("tndl-message-box", [text = std::move(text)] {
    win::error_box("Tandrel", text);
    g_open_message_boxes -= 1;
  });
  if (!started) g_open_message_boxes -= 1;
}

void wait_message_boxes_closed() {
  while (g_open_message_boxes.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::optional<std::string> run_screen_test(std::string_view address, std::uint8_t monitor, const std::string& title,
                                           const std::optional<std::string>& office_key) {
  auto connected = connect_test_client(address, office_key, "full-screen view");
  if (auto* error = std::get_if<std::string>(&connected)) return *error;
  auto& client = std::get<TestClient>(connected);
  ViewerSpec spec;
  spec.peer_name = title;
  spec.title = fmt::format("Screen {}", unsigned{monitor} + 1);
  spec.address = client.address;
  spec.full_screen = true;
  spec.monitor = monitor;
  if (auto started = spawn_viewer(client.shared, std::move(spec)); !started) return started.error().text();

  const auto failed_box = [](const TransferStatus& st) {
    if (auto* failed = std::get_if<TransferState::Failed>(&st.state)) {
      message_box_thread(fmt::format("Sending {} to {} did not work: {}", st.label, st.peer, failed->text));
    }
  };
  // The view, until it ends.
  std::optional<std::string> outcome;
  for (;;) {
    auto event = client.events.recv();
    if (!event) break;
    if (auto* progress = std::get_if<EngineEvent::TransferProgress>(&*event)) {
      failed_box(progress->status);
    } else if (auto* changed = std::get_if<EngineEvent::StreamsChanged>(&*event)) {
      if (auto end = screen_view_end(changed->status.state)) {
        outcome = *end;
        break;
      }
    }
  }
  // Files dropped on the view may still be on their way; the process ends when this returns,
  // so it also waits until every box about a failed one was closed.
  wait_for_dropped_files(client.events, client.shared->pushes_running, failed_box);
  wait_message_boxes_closed();
  return outcome;
}

std::optional<std::string> run_remote_test(std::uint32_t id, const std::string& title,
                                           const std::filesystem::path& data_folder, bool password_on_input) {
  const std::filesystem::path settings = data_folder / "config.json";
  // Loading a missing file would write fresh settings: the viewer leaves making them to the app.
  const auto folder = open_user_folder(data_folder, false);
  const auto there = folder ? folder->info(settings.filename()) : Result<ItemInfo>(fail(folder.error()));
  if (!there || there->type == std::filesystem::file_type::not_found) return std::string("start Tandrel once first");
  const Config config = Config::load(settings);
  const auto key_pair = remote_key_pair(config.remote_key_sealed, win::unseal_key);
  if (!key_pair) return std::string("this PC has no remote-access key yet: start Tandrel once first");

  // No screens and no office key: the far PC sees only this PC's name and its remote key.
  auto [events, shared] = start_client(remote_viewer_name(config.name, computer_name()), {}, std::nullopt);
  set_remote_config(shared->remote, remote_viewer_config(config.options.remote, *key_pair));
  // The variable leaves the environment in any case, so that nothing started from here gets it.
  std::optional<std::string> password = remote_password_from_environment();
  if (password_on_input) {
    if (password) SecureZeroMemory(password->data(), password->size());
    password = remote_password_from_input();
  }
  shared->remote_target.set(RemoteTarget{id, std::move(password), data_folder / kKnownRemoteKeysFile});
  ViewerSpec spec;
  spec.peer_name = title;
  spec.title = "Screen 1";
  spec.address = SocketAddr(IpAddr::any_v4(), 0);  // the view goes through the relay
  spec.full_screen = true;
  spec.monitor = 0;
  if (auto started = spawn_viewer(shared, std::move(spec)); !started) return started.error().text();

  for (;;) {
    auto event = events.recv();
    if (!event) return std::nullopt;
    if (auto* changed = std::get_if<EngineEvent::StreamsChanged>(&*event)) {
      if (auto end = screen_view_end(changed->status.state)) return *end;
    }
  }
}

std::optional<std::string> office_key_from_config(const std::filesystem::path& settings_file) {
  const Config config = Config::load(settings_file);
  if (!config.key_sealed) return std::nullopt;
  auto sealed = hex_decode(*config.key_sealed);
  if (!sealed) return std::nullopt;
  auto key = win::unseal_key(*sealed);
  if (!key) return std::nullopt;
  std::string text(key->begin(), key->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> test_office_key(const std::optional<std::string>& join, const std::filesystem::path& data_folder) {
  if (join) return join;
  return office_key_from_config(data_folder / "config.json");
}

std::optional<int> run_tool_role(const CliOptions& o, const std::filesystem::path& data_folder) {
  std::optional<int> code;
  if (o.view) {
    code = view_tool(o, data_folder);
  } else if (o.probe) {
    code = probe_tool(o, data_folder);
  } else if (o.modes) {
    code = modes_tool(o, data_folder);
  } else if (o.power) {
    code = power_tool(*o.power);
  } else if (!o.wake.empty()) {
    code = wake_tool(o);
  } else if (o.dnd_helper) {
    code = 0;
    if (auto st = win::run_dnd_helper(o.dnd_helper->port, o.dnd_helper->secret, o.dnd_helper->pid); !st) {
      kToolsLog.warn("file-drag helper: {}", st.error());
      code = 1;
    }
  } else if (o.push_update) {
    code = push_update_tool(o, data_folder);
  } else if (o.send) {
    code = send_tool(o, data_folder);
  } else if (o.remote) {
    code = remote_tool(o, data_folder);
  } else if (o.screen) {
    code = screen_tool(o, data_folder);
  }
  if (code) log_flush();
  return code;
}

}  // namespace tndl::app
