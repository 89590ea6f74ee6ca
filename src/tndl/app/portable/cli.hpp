#pragma once
// The command line of tandrel.exe: every option the program knows, read into one CliOptions
// record. The record decides the process's role (the app, a test tool, a viewer, a renderer,
// the agent) and carries its settings; main.cpp acts on it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl::app {

// The usage text of -h, /? and --help: one line without a line break.
inline constexpr std::string_view kUsage =
    "tandrel [--minimized] [--headless] [--dry-run] [--instance N] [--config-dir PATH] [--console] "
    "[--verbose] [--join KEY] [--view IP TITLE [--seconds N]]";

struct AddressAndTitle {
  std::string address;
  std::string title;
  friend bool operator==(const AddressAndTitle&, const AddressAndTitle&) = default;
};
struct AddressAndScreen {
  std::string address;
  std::uint8_t screen = 0;
  friend bool operator==(const AddressAndScreen&, const AddressAndScreen&) = default;
};
struct AddressAndPaths {
  std::string address;
  std::vector<std::string> paths;
  friend bool operator==(const AddressAndPaths&, const AddressAndPaths&) = default;
};
struct DndHelperArgs {
  // Names the app's pipe from which the helper reads its secret; the secret itself never
  // appears on a command line.
  std::string secret;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const DndHelperArgs&, const DndHelperArgs&) = default;
};

// The parsed command line. Addresses, paths, names and the office key stay as typed.
struct CliOptions {
  std::vector<MacAddress> wake;
  std::vector<SocketAddr> connect;
  std::optional<std::string> config_dir;
  std::optional<std::string> join;  // the office key: never logged, never passed on
  std::optional<AddressAndTitle> view;
  std::optional<AddressAndScreen> screen;
  std::optional<AddressAndScreen> modes;
  std::optional<AddressAndTitle> probe;  // the title is empty when not given
  std::optional<std::string> ui_preview;
  std::optional<std::string> setup_preview;
  std::optional<AddressAndPaths> send;
  std::optional<std::string> push_update;
  std::optional<DndHelperArgs> dnd_helper;
  std::optional<std::string> name;
  std::optional<std::string> test_phone_code;
  std::optional<std::uint32_t> remote;
  // The far-away viewer reads the password it offers from its standard input (the app hands
  // it over there, where no other program can read it).
  bool password_stdin = false;
  std::uint64_t seconds = 60;
  std::optional<std::uint32_t> count;  // none when not given: the probe picks its own
  std::uint16_t instance = 0;
  bool dry_run = false;
  bool headless = false;
  bool minimized = false;
  bool console = false;
  bool verbose = false;
  bool after_update = false;
  bool move = false;
  bool make_main = false;
  bool test_input = false;
  // With --agent: its engine takes links from this PC's own addresses, as test instances do, for
  // tests whose PCs all run on one. The service never passes it, and an agent that a user starts
  // has only that user's rights.
  bool test_local_links = false;
  bool service = false;
  bool agent = false;
  std::optional<PowerAction> power;
  friend bool operator==(const CliOptions&, const CliOptions&) = default;
};

// The options of the arguments after the program's name, or the text to show: a message about
// the first bad option, or the usage text for -h, /? and --help.
std::variant<CliOptions, std::string> parse_args(std::span<const std::string> args);

// The arguments a program started in this one's place is given: these arguments without the
// office key of --join (the option and its value) and without every "--after-update". The key
// went into the settings at the first start, so the new program does not need it, and a
// command line can be read by every program on the PC.
std::vector<std::string> arguments_without_secrets(std::span<const std::string> args);

}  // namespace tndl::app
