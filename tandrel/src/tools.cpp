#include "tndl/app/tools.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "tndl/app/app.hpp"
#include "tndl/core/config.hpp"
#include "tndl/core/display.hpp"
#include "tndl/core/engine/state.hpp"
#include "tndl/proto/hex.hpp"
#include "tndl/proto/keys.hpp"
#include "tndl/proto/log.hpp"
#include "tndl/proto/utf8.hpp"
#include "tndl/win/dndhelper.hpp"
#include "tndl/win/hide.hpp"
#include "tndl/win/lib.hpp"
#include "tndl/win/monitors.hpp"

namespace tndl::app {
namespace {

constexpr LogTarget kLog{"tandrel"};

// The tool roles whose work comes with later parts of the program (streams, transfers,
// updates, the file-drag helper, the far-away and full-screen viewers) fail with this.
constexpr std::string_view kNotYet = "this tool comes with a later version of Tandrel";

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(L".") : p;
}

int modes_tool(const CliOptions& o, const std::filesystem::path& data_folder) {
  const auto& [address, screen] = *o.modes;
  auto client = connect_test_client(address, test_office_key(o.join, data_folder), "modes test");
  if (auto* error = std::get_if<std::string>(&client)) {
    kLog.error("modes test failed: {}", *error);
    return 1;
  }
  auto modes = request_modes_as_text(screen, std::move(std::get<TestClient>(client)));
  if (auto* error = std::get_if<std::string>(&modes)) {
    kLog.error("modes test failed: {}", *error);
    return 1;
  }
  const auto& list = std::get<ScreenModes>(modes);
  kLog.info("screen {} of {}: now {}", unsigned{screen} + 1, address, mode_text(list.current));
  for (const auto& m : list.modes) kLog.info("  {}", mode_text(m));
  return 0;
}

int power_tool(PowerAction action) {
  const char* name = power_action_name(action);
  if (auto st = win::run_power_action(action); !st) {
    kLog.error("{} failed: {}", name, st.error());
    win::write_stderr(fmt::format("{} failed: {}\n", name, st.error()));
    return 1;
  }
  kLog.info("{}: done", name);
  return 0;
}

// The packets go out through the engine's own Wake-on-LAN helper.
int wake_tool(const CliOptions& o) {
  auto sent = send_wake_on_lan(o.wake, win::list_broadcast_addresses());
  if (!sent) {
    kLog.error("wake-up failed: {}", sent.error());
    return 1;
  }
  kLog.info("wake-up: {} packets sent", *sent);
  return 0;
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
  auto [sender, receiver] = unbounded_channel<EngineEvent>();
  NetStart net;
  net.beacon_ports = {47321};
  net.bind_address = IpAddr::any_v4();
  net.discovery_port = 47321;
  net.link_port = 47322;
  Identity identity;
  identity.name = fmt::format("{} ({})", computer_name(), label);
  identity.screens = win::monitor_rects();
  identity.role = Role::Client;
  // The folder of received files and of the clipboard of test clients and viewers.
  const std::filesystem::path viewer = temp_folder() / "Tandrel" / "viewer";
  auto shared = Shared::create(NodeId::random(), std::move(net), std::move(identity), viewer, viewer, std::move(sender));
  shared->office_keys.set(std::move(*keys));
  win::start_hide(temp_folder() / "tndl-view-hidden.txt");
  // The hardware encoder, the Direct3D device and the Windows stream platform of this
  // client come with the window streaming.
  return TestClient{std::move(receiver), std::move(shared), *target};
}

std::variant<ScreenModes, std::string> request_modes_as_text(std::uint8_t monitor, TestClient client) {
  auto modes = request_display_modes(*client.shared, client.address, monitor);
  if (!modes) return modes.error().text();
  return std::move(*modes);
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
    kLog.error("view test failed: {}", kNotYet);
    win::write_stderr(fmt::format("view test failed: {}\n", kNotYet));
    code = 1;
  } else if (o.probe) {
    kLog.error("probe failed: {}", kNotYet);
    win::write_stderr(fmt::format("probe failed: {}\n", kNotYet));
    code = 1;
  } else if (o.modes) {
    code = modes_tool(o, data_folder);
  } else if (o.power) {
    code = power_tool(*o.power);
  } else if (!o.wake.empty()) {
    code = wake_tool(o);
  } else if (o.dnd_helper) {
    code = 0;
    if (auto st = win::run_dnd_helper(o.dnd_helper->port, o.dnd_helper->secret, o.dnd_helper->pid); !st) {
      kLog.warn("file-drag helper: {}", st.error());
      code = 1;
    }
  } else if (o.push_update) {
    kLog.error("update to {} failed: {}", *o.push_update, kNotYet);
    win::write_stderr(fmt::format("update failed: {}\n", kNotYet));
    code = 1;
  } else if (o.send) {
    kLog.error("send test failed: {}", kNotYet);
    win::write_stderr(fmt::format("send test failed: {}\n", kNotYet));
    code = 1;
  } else if (o.remote) {
    kLog.error("remote screen failed: {}", kNotYet);
    win::error_box("Tandrel", fmt::format("Cannot connect to that PC: {}", kNotYet));
    code = 1;
  } else if (o.screen) {
    kLog.error("full-screen view failed: {}", kNotYet);
    win::error_box("Tandrel", fmt::format("Cannot show that screen: {}", kNotYet));
    code = 1;
  }
  if (code) log_flush();
  return code;
}

}  // namespace tndl::app
