#include "tndl/app/setup/portable/options.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tndl/proto/os/process.hpp"

namespace tndl::app::setup {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool resolved(Choice option, Choice recorded) {
  if (option != Choice::NotGiven) return option == Choice::Yes;
  if (recorded != Choice::NotGiven) return recorded == Choice::Yes;
  return true;
}

}  // namespace

bool is_silent_switch(std::string_view arg) { return arg == "/S" || arg == "/s" || arg == "--silent"; }

std::variant<SetupOptions, std::string> parse_setup_args(const std::vector<std::string>& args) {
  SetupOptions o;
  struct Pair {
    std::string_view yes;
    std::string_view no;
    Choice SetupOptions::*field;
  };
  static constexpr Pair kPairs[] = {
      {"--autostart", "--no-autostart", &SetupOptions::autostart},
      {"--service", "--no-service", &SetupOptions::service},
      {"--start-menu", "--no-start-menu", &SetupOptions::start_menu},
      {"--desktop-icon", "--no-desktop-icon", &SetupOptions::desktop_icon},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_silent_switch(a)) {
      o.silent = true;
    } else if (a == "--from-wizard") {
      o.from_wizard = true;
    } else if (a == "--start") {
      o.start = true;
    } else if (a == "--purge") {
      o.purge = true;
    } else if (a == "--setup" || a == "--uninstall") {
      // They chose the role.
    } else if (a == "--dir") {
      if (i + 1 >= args.size()) return std::string("--dir needs a folder");
      o.dir = args[++i];
    } else if (a == "--for-user") {
      if (i + 1 >= args.size()) return std::string("--for-user needs DOMAIN\\user");
      o.for_user = args[++i];
    } else {
      const auto pair = std::find_if(std::begin(kPairs), std::end(kPairs),
                                     [&](const Pair& p) { return a == p.yes || a == p.no; });
      if (pair == std::end(kPairs)) return fmt::format("unknown setup option {}", a);
      o.*(pair->field) = a == pair->yes ? Choice::Yes : Choice::No;
    }
  }
  return o;
}

Role setup_role(const std::vector<std::string>& args, std::string_view program_stem) {
  if (std::ranges::find(args, "--uninstall") != args.end()) return Role::Uninstall;
  if (std::ranges::find(args, "--setup") != args.end()) return Role::Setup;
  if (ascii_lower(program_stem).find("setup") != std::string::npos &&
      std::holds_alternative<SetupOptions>(parse_setup_args(args))) {
    return Role::Setup;
  }
  return Role::None;
}

std::string quote_command_arg(std::string_view arg) { return quote_windows_arg(arg); }

std::string command_line_of(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += quote_command_arg(a);
  }
  return out;
}

InstallPlan resolve_for_user(const SetupOptions& options, const std::optional<InstalledCopy>& installed,
                             std::string folder, const std::optional<std::string>& console_user,
                             const std::string& current_user) {
  const InstalledCopy none;
  const InstalledCopy& rec = installed ? *installed : none;
  InstallPlan plan;
  plan.folder = std::move(folder);
  plan.user = options.for_user ? *options.for_user : console_user ? *console_user : current_user;
  plan.autostart = resolved(options.autostart, rec.autostart);
  plan.service = resolved(options.service, rec.service);
  plan.start_menu = resolved(options.start_menu, rec.start_menu);
  plan.desktop_icon = resolved(options.desktop_icon, rec.desktop_icon);
  return plan;
}

std::string chosen_folder(const SetupOptions& options, const std::optional<InstalledCopy>& installed,
                          const std::string& default_folder) {
  if (options.dir) return *options.dir;
  if (installed) return installed->location;
  return default_folder;
}

std::string user_name_from(const std::optional<std::string>& domain, const std::optional<std::string>& user) {
  const std::string name = user.value_or("");
  if (domain && !domain->empty()) return *domain + "\\" + name;
  return name;
}

bool is_machine_account(const std::optional<std::string>& user) { return user && user->ends_with('$'); }

std::string time_stamp(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.millisecond);
}

std::string setup_log_line(const LocalTime& t, std::string_view message) {
  return fmt::format("{}  {}\r\n", time_stamp(t), message);
}

bool is_own_settings_folder(std::string_view name) {
  constexpr std::string_view kBase = "Tandrel";
  if (!name.starts_with(kBase)) return false;
  name.remove_prefix(kBase.size());
  if (name.empty()) return true;
  if (name.front() != '-' || name.size() < 2) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace tndl::app::setup
