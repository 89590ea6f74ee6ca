#include "tndl/app/portable/cli.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tndl::app {
namespace {

// A decimal number: ASCII digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view t, std::uint64_t max) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint8_t> parse_hex_byte(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

std::optional<MacAddress> parse_mac(std::string_view t) {
  MacAddress mac{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '-' && t[i] != ':') continue;
    if (part == 6) return std::nullopt;
    auto b = parse_hex_byte(t.substr(start, i - start));
    if (!b) return std::nullopt;
    mac[part++] = *b;
    start = i + 1;
  }
  if (part != 6) return std::nullopt;
  return mac;
}

std::optional<PowerAction> parse_power(std::string_view t) {
  std::string lower(t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "lock") return PowerAction::Lock;
  if (lower == "sleep") return PowerAction::Sleep;
  if (lower == "restart") return PowerAction::Restart;
  if (lower == "shutdown") return PowerAction::ShutDown;
  return std::nullopt;
}

// Walks the argument list; every accessor answers the next argument or none at the end.
class Args {
 public:
  explicit Args(std::span<const std::string> args) : args_(args) {}
  bool done() const { return i_ >= args_.size(); }
  const std::string& take() { return args_[i_++]; }
  std::optional<std::string> value() {
    if (done()) return std::nullopt;
    return args_[i_++];
  }
  const std::string* peek() const { return done() ? nullptr : &args_[i_]; }

 private:
  std::span<const std::string> args_;
  std::size_t i_ = 0;
};

}  // namespace

std::variant<CliOptions, std::string> parse_args(std::span<const std::string> list) {
  CliOptions o;
  Args args(list);
  using Error = std::string;
  while (!args.done()) {
    const std::string& arg = args.take();
    if (arg == "-h" || arg == "/?" || arg == "--help") return std::string(kUsage);
    if (arg == "--join") {
      auto v = args.value();
      if (!v) return Error("--join needs the office key");
      o.join = std::move(*v);
    } else if (arg == "--view") {
      auto ip = args.value();
      if (!ip) return Error("--view needs an IP address");
      auto title = args.value();
      if (!title) return Error("--view needs part of a window title");
      o.view = AddressAndTitle{std::move(*ip), std::move(*title)};
    } else if (arg == "--name") {
      auto v = args.value();
      if (!v) return Error("--name needs a name");
      o.name = std::move(*v);
    } else if (arg == "--send") {
      auto ip = args.value();
      if (!ip) return Error("--send needs an IP address");
      auto path = args.value();
      if (!path) return Error("--send needs a file or folder");
      if (o.send) {
        o.send->paths.push_back(std::move(*path));  // the first --send names the PC
      } else {
        o.send = AddressAndPaths{std::move(*ip), {std::move(*path)}};
      }
    } else if (arg == "--wake") {
      auto v = args.value();
      if (!v) return Error("--wake needs a MAC address");
      auto mac = parse_mac(*v);
      if (!mac) return fmt::format("--wake {}: not a MAC address", *v);
      o.wake.push_back(*mac);
    } else if (arg == "--move") {
      o.move = true;
    } else if (arg == "--agent") {
      o.agent = true;
    } else if (arg == "--probe") {
      auto ip = args.value();
      if (!ip) return Error("--probe needs an IP address");
      std::string title;
      if (const std::string* next = args.peek(); next != nullptr && !next->starts_with("--")) title = args.take();
      o.probe = AddressAndTitle{std::move(*ip), std::move(title)};
    } else if (arg == "--count") {
      auto v = args.value();
      if (!v) return Error("--count needs a number");
      auto n = parse_number(*v, std::numeric_limits<std::uint32_t>::max());
      if (!n) return fmt::format("--count {}: not a number", *v);
      o.count = static_cast<std::uint32_t>(*n);
    } else if (arg == "--modes" || arg == "--screen") {
      const bool modes = arg == "--modes";
      auto ip = args.value();
      if (!ip) return fmt::format("{} needs an IP address", arg);
      auto n = args.value();
      if (!n) return fmt::format("{} needs the screen's number", arg);
      auto screen = parse_number(*n, 255);
      if (!screen) return fmt::format("{} {}: not a number", arg, *n);
      AddressAndScreen value{std::move(*ip), static_cast<std::uint8_t>(*screen)};
      (modes ? o.modes : o.screen) = std::move(value);
    } else if (arg == "--power") {
      auto v = args.value();
      if (!v) return Error("--power needs lock, sleep, restart or shutdown");
      auto action = parse_power(*v);
      if (!action) return fmt::format("--power {}: lock, sleep, restart or shutdown", *v);
      o.power = *action;
    } else if (arg == "--remote") {
      auto v = args.value();
      if (!v) return Error("--remote needs the PC's ID");
      std::string digits;
      for (char c : *v) {
        if (c != ' ') digits.push_back(c);
      }
      auto id = parse_number(digits, std::numeric_limits<std::uint32_t>::max());
      if (!id) return fmt::format("--remote {}: not an ID", *v);
      o.remote = static_cast<std::uint32_t>(*id);
    } else if (arg == "--dry-run") {
      o.dry_run = true;
    } else if (arg == "--service") {
      o.service = true;
    } else if (arg == "--console") {
      o.console = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--connect") {
      auto v = args.value();
      if (!v) return Error("--connect needs IP:PORT");
      auto address = SocketAddr::parse(*v);
      if (!address) return fmt::format("--connect {}: not IP:PORT", *v);
      o.connect.push_back(*address);
    } else if (arg == "--seconds") {
      auto v = args.value();
      if (!v) return Error("--seconds needs a number");
      auto n = parse_number(*v, std::numeric_limits<std::uint64_t>::max());
      if (!n) return fmt::format("--seconds {}: not a number", *v);
      o.seconds = *n;
    } else if (arg == "--headless") {
      o.headless = true;
    } else if (arg == "--instance") {
      auto v = args.value();
      if (!v) return Error("--instance needs a number");
      auto n = parse_number(*v, 65535);
      if (!n) return fmt::format("--instance {}: not a number", *v);
      if (*n > 3) return Error("--instance must be 0 to 3");
      o.instance = static_cast<std::uint16_t>(*n);
    } else if (arg == "--minimized") {
      o.minimized = true;
    } else if (arg == "--make-main") {
      o.make_main = true;
    } else if (arg == "--config-dir") {
      auto v = args.value();
      if (!v) return Error("--config-dir needs a folder");
      o.config_dir = std::move(*v);
    } else if (arg == "--ui-preview") {
      auto v = args.value();
      if (!v) return Error("--ui-preview needs a folder");
      o.ui_preview = std::move(*v);
    } else if (arg == "--dnd-helper") {
      auto port_text = args.value();
      if (!port_text) return Error("--dnd-helper needs a port");
      auto port = parse_number(*port_text, 65535);
      if (!port) return Error("--dnd-helper needs a port");
      auto secret = args.value();
      if (!secret) return Error("--dnd-helper needs its secret");
      std::uint32_t pid = 0;
      if (auto pid_text = args.value()) {
        pid = static_cast<std::uint32_t>(parse_number(*pid_text, std::numeric_limits<std::uint32_t>::max()).value_or(0));
      }
      o.dnd_helper = DndHelperArgs{std::move(*secret), static_cast<std::uint16_t>(*port), pid};
    } else if (arg == "--test-input") {
      o.test_input = true;
    } else if (arg == "--test-local-links") {
      o.test_local_links = true;
    } else if (arg == "--push-update") {
      auto v = args.value();
      if (!v) return Error("--push-update needs an IP address");
      o.push_update = std::move(*v);
    } else if (arg == "--after-update") {
      o.after_update = true;
    } else if (arg == "--password-stdin") {
      o.password_stdin = true;
    } else if (arg == "--setup-preview") {
      auto v = args.value();
      if (!v) return Error("--setup-preview needs a folder");
      o.setup_preview = std::move(*v);
    } else if (arg == "--test-phone-code") {
      auto v = args.value();
      if (!v) return Error("--test-phone-code needs a file");
      o.test_phone_code = std::move(*v);
    } else {
      return fmt::format("unknown option {}", arg);
    }
  }
  return o;
}

std::vector<std::string> arguments_without_secrets(std::span<const std::string> args) {
  // The values each option takes, as parse_args reads them, so that a value that happens to
  // read "--join" is not mistaken for the option.
  auto values_after = [&](std::size_t i) -> std::size_t {
    const std::string& a = args[i];
    for (std::string_view one : {"--join", "--name", "--wake", "--count", "--power", "--remote", "--connect",
                                 "--seconds", "--instance", "--config-dir", "--ui-preview", "--push-update",
                                 "--setup-preview", "--test-phone-code"}) {
      if (a == one) return 1;
    }
    for (std::string_view two : {"--view", "--send", "--modes", "--screen"}) {
      if (a == two) return 2;
    }
    if (a == "--probe") {
      const bool titled = i + 2 < args.size() && !args[i + 2].starts_with("--");
      return titled ? 2 : 1;
    }
    if (a == "--dnd-helper") return 3;
    return 0;
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::size_t n = std::min(values_after(i), args.size() - i - 1);
    if (args[i] != "--join" && args[i] != "--after-update") {
      for (std::size_t k = 0; k <= n; ++k) out.push_back(args[i + k]);
    }
    i += n + 1;
  }
  return out;
}

}  // namespace tndl::app
