#include "tndl/app/setup/portable/install_rules.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::setup {
namespace {

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

constexpr std::string_view kOldScripts[] = {"install.ps1", "uninstall.ps1", "install-agent.ps1", "install-relay.ps1"};

std::string_view trim_ascii_space(std::string_view s) {
  return trim_unicode_white_space(s);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

bool is_put_aside_agent_folder(std::string_view name) {
  constexpr std::string_view kAside = "agent.untrusted";
  if (!name.starts_with(kAside)) return false;
  name.remove_prefix(kAside.size());
  if (name.empty()) return true;
  if (!name.starts_with('-') || name.size() < 2 || name[1] == '0') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_setup_file(std::string_view name, bool is_directory) {
  // The agent puts an agent folder it cannot trust aside under one of these names, whatever
  // it was (a folder, or a link that the agent moved without following it).
  if (is_put_aside_agent_folder(name)) return true;
  if (is_directory) return name == "agent";
  if (name.starts_with("tandrel") && (name.ends_with(".exe") || name.ends_with(".tmp"))) return true;
  if (name == "readme.md" || name == "install.log" || name == "user-guide.md") return true;
  return std::ranges::find(kOldScripts, name) != std::end(kOldScripts);
}

bool is_leftover_file(std::string_view name) {
  const std::string n = lower_ascii_copy(name);
  if (n.ends_with(".exe") && (n.starts_with("tandrel.old") || n.starts_with("tandrel.update"))) return true;
  return std::ranges::find(kOldScripts, n) != std::end(kOldScripts);
}

std::string foreign_entry_error(std::string_view name) {
  return fmt::format("the folder holds \"{}\", which setup did not put there. Remove it, or choose another folder.",
                     name);
}

std::string utf8_of_units(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacementChar;
    }
    append_utf8(out, c);
  }
  return out;
}

std::optional<std::u16string> pending_renames_without(std::u16string_view value, std::string_view folder) {
  std::vector<std::u16string_view> texts;
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t end = std::min(value.find(u'\0', start), value.size());
    texts.push_back(value.substr(start, end - start));
    if (end >= value.size()) break;
    start = end + 1;
  }
  std::u16string kept;
  bool dropped = false;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    const std::u16string_view source = texts[i];
    if (source.empty()) break;
    std::u16string_view tested = source;
    if (tested.starts_with(u"*")) {
      tested.remove_prefix(1);
      while (!tested.empty() && tested.front() >= u'0' && tested.front() <= u'9') tested.remove_prefix(1);
    }
    if (tested.starts_with(u"\\??\\")) tested.remove_prefix(4);
    if (path_in_folder(utf8_of_units(tested), folder)) {
      dropped = true;
      continue;
    }
    kept.append(source);
    kept.push_back(u'\0');
    kept.append(texts[i + 1]);
    kept.push_back(u'\0');
  }
  if (!dropped) return std::nullopt;
  if (!kept.empty()) kept.push_back(u'\0');
  return kept;
}

std::string install_log_line(const LocalTime& t, std::string_view text) {
  return fmt::format("{}  {}", time_stamp(t), text);
}

std::string install_log_bytes(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

std::string install_log_header(std::string_view version, std::string_view user) {
  return fmt::format("Tandrel {} setup, for {}", version, user);
}

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&apos;");
  return out;
}

std::string logon_trigger_xml(std::string_view program, std::string_view folder, std::string_view user,
                              bool at_sign_in) {
  const std::string u = xml_escape(user);
  const std::string trigger =
      at_sign_in ? fmt::format("<Triggers><LogonTrigger><Enabled>true</Enabled><UserId>{}</UserId></LogonTrigger></Triggers>", u)
                 : std::string();
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.3\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Tandrel</Author>\n"
      "    <Description>Starts Tandrel (one keyboard and mouse for the office) with the rights it needs.</Description>\n"
      "  </RegistrationInfo>\n"
      "  {}\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>{}</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>false</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings>\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
      "      <RestartOnIdle>false</RestartOnIdle>\n"
      "    </IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>4</Priority>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>3</Count>\n"
      "    </RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{}</Command>\n"
      "      <Arguments>--minimized</Arguments>\n"
      "      <WorkingDirectory>{}</WorkingDirectory>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>",
      trigger, u, xml_escape(program), xml_escape(folder));
}

std::uint32_t estimated_size_kib(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
}

std::string install_date_text(const LocalTime& t) { return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day); }

std::vector<EntryValue> uninstall_entry_values(const InstallPlan& plan, std::string_view version,
                                               std::uint32_t size_kib, std::string_view install_date) {
  const std::string program = join_path(plan.folder, kProgramFile);
  auto flag = [](bool b) { return static_cast<std::uint32_t>(b ? 1 : 0); };
  return {
      {"DisplayName", std::string(kProductName)},
      {"DisplayVersion", std::string(version)},
      {"Publisher", std::string("Marlith Software")},
      {"Comments", std::string(kShortcutDescription)},
      {"InstallLocation", plan.folder},
      {"DisplayIcon", fmt::format("{},0", program)},
      {"UninstallString", fmt::format("\"{}\" --uninstall", program)},
      {"QuietUninstallString", fmt::format("\"{}\" --uninstall --silent", program)},
      {"InstallDate", std::string(install_date)},
      {"EstimatedSize", size_kib},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
      {"TNDLAutostart", flag(plan.autostart)},
      {"TNDLService", flag(plan.service)},
      {"TNDLStartMenu", flag(plan.start_menu)},
      {"TNDLDesktop", flag(plan.desktop_icon)},
  };
}

Choice recorded_choice(std::optional<std::uint32_t> dword) {
  if (!dword) return Choice::NotGiven;
  return *dword != 0 ? Choice::Yes : Choice::No;
}

std::optional<std::string> self_delete_arguments(std::string_view program, std::string_view folder,
                                                 std::string_view ping) {
  if (program.find_first_of("^!%") != std::string_view::npos) return std::nullopt;
  return fmt::format(
      "/d /q /c for /l %i in (1,1,1800) do (del /f /q \"{0}\" >nul 2>&1 & if not exist \"{0}\" (rmdir \"{1}\" >nul "
      "2>&1 & exit) & \"{2}\" -n 2 127.0.0.1 >nul)",
      program, folder, ping);
}

std::optional<std::string> service_program_path(std::string_view command_line) {
  std::string_view s = trim_ascii_space(command_line);
  std::string_view out;
  if (s.starts_with('"')) {
    s.remove_prefix(1);
    out = s.substr(0, s.find('"'));
  } else {
    out = s.substr(0, s.find(' '));
  }
  if (out.empty()) return std::nullopt;
  return std::string(out);
}

std::string task_command(std::string_view xml) {
  const auto open = xml.find("<Command>");
  if (open == std::string_view::npos) return {};
  std::string_view rest = xml.substr(open + 9);
  const auto close = rest.find("</Command>");
  if (close == std::string_view::npos) return {};
  std::string_view cmd = trim_ascii_space(rest.substr(0, close));
  while (cmd.starts_with('"')) cmd.remove_prefix(1);
  while (cmd.ends_with('"')) cmd.remove_suffix(1);
  std::string out(cmd);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&quot;", "\"");
  return out;
}

std::string windows_version_text(const std::optional<std::string>& build, const std::optional<std::string>& product,
                                 const std::optional<std::string>& display_version, std::optional<std::uint32_t> ubr) {
  std::uint32_t number = 0;
  if (build) {
    std::string_view b = *build;
    if (b.starts_with('+')) b.remove_prefix(1);
    std::uint32_t parsed = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), parsed);
    if (ec == std::errc() && end == b.data() + b.size() && !b.empty()) number = parsed;
  }
  std::string name = product.value_or("Windows");
  if (number >= 22000) replace_all(name, "Windows 10", "Windows 11");
  const std::string release = display_version ? " " + *display_version : std::string();
  return fmt::format("{}{} (build {}.{})", name, release, number, ubr.value_or(0));
}

}  // namespace tndl::app::setup
