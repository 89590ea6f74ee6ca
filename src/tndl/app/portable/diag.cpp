#include "tndl/app/portable/diag.hpp"

#include <set>

#include <fmt/format.h>

#include "tndl/core/net/net.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/settings/version.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::app {
namespace {

constexpr LogTarget kDiagnosticsLog{"tandrel::gui"};
constexpr std::string_view kHidden = "[key hidden]";
constexpr std::uint16_t kLinkProtocol = 13;

const char* yes_no(bool v) { return v ? "yes" : "no"; }

const char* status_word(PcStatus s) {
  switch (s) {
    case PcStatus::ThisPc:
      return "this PC";
    case PcStatus::Connected:
      return "connected";
    case PcStatus::Connecting:
      return "connecting";
    case PcStatus::Online:
      return "seen, not connected";
    case PcStatus::DifferentKey:
      return "DIFFERENT office key";
    case PcStatus::OtherVersion:
      return "other protocol version";
    case PcStatus::Offline:
      return "offline";
  }
  return "offline";
}

// Key texts are the normal form of an office key: plain ASCII, so ASCII case mapping is the
// whole of Unicode's for them.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void add_key_forms(std::vector<std::string>& secrets, const std::string& key) {
  std::string without;
  std::string spaced;
  for (char c : key) {
    if (c != '-') without.push_back(c);
    spaced.push_back(c == '-' ? ' ' : c);
  }
  for (const std::string& form : {key, without, spaced}) {
    secrets.push_back(ascii_lower(form));
    secrets.push_back(ascii_upper(form));
    secrets.push_back(form);
  }
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a key-shaped run of 19 characters starts at `i`.
bool key_shape_at(std::string_view t, std::size_t i) {
  if (i + 19 > t.size()) return false;
  for (std::size_t k = 0; k < 19; ++k) {
    const char c = t[i + k];
    if (k % 5 == 4 ? c != '-' : !is_alnum(c)) return false;
  }
  auto glued = [](char c) { return is_alnum(c) || c == '-'; };
  if (i > 0 && glued(t[i - 1])) return false;
  if (i + 19 < t.size() && glued(t[i + 19])) return false;
  return true;
}

std::string pc_line(const PcView& pc) {
  std::string line = fmt::format("- {} (id {}): {}", pc.name, pc.node.value, status_word(pc.status));
  if (!pc.client) line += ", main PC";
  if (!pc.version.empty()) line += fmt::format(", version {}", pc.version);
  if (pc.address) line += fmt::format(", {}", *pc.address);
  if (pc.delay_ms) line += fmt::format(", delay {} ms", *pc.delay_ms);
  if (!pc.screens.empty()) line += fmt::format(", screens {}", screens_bounding_text(pc.screens));
  if (pc.refused) line += fmt::format("; DOES NOT ACCEPT THE LINK: {} tries, last: {}", pc.refused->first, pc.refused->second);
  line += '\n';
  return line;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::variant<std::string, PublicNetworks> network_findings(
    const std::variant<std::string, win::PublicNetworks>& check,
    const std::variant<std::string, std::vector<std::string>>& firewall_lines) {
  if (const auto* error = std::get_if<std::string>(&check)) return *error;
  const auto& found = std::get<win::PublicNetworks>(check);
  PublicNetworks out;
  if (found.names.empty()) return out;
  if (const auto* error = std::get_if<std::string>(&firewall_lines)) return *error;
  out.names = found.names;
  out.firewall_blocks = found.blocked;
  out.firewall_lines = std::get<std::vector<std::string>>(firewall_lines);
  return out;
}

// A log is rotated past 5 MiB; a file far larger than that is not read into memory.
constexpr std::size_t kMaxLogBytes = 32u << 20;

namespace {

// The last `n` lines of a log's bytes, as read_log_tail gives them.
std::vector<std::string> tail_lines(const std::string& bytes, std::size_t n) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) append_utf8(text, next_utf8_char(bytes, i));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t len = end - pos;
    if (len > 0 && text[end - 1] == '\r') --len;
    lines.push_back(text.substr(pos, len));
    pos = end + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace

std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::size_t n) {
  auto bytes = read_user_file(path, kMaxLogBytes);
  if (!bytes) return {};
  return tail_lines(*bytes, n);
}

LogTail app_log_tail(const std::optional<std::filesystem::path>& log_file,
                     const std::function<std::vector<std::string>()>& ring) {
  LogTail tail{"this session", {}};
  if (log_file) {
    tail.path = path_display(*log_file);
    tail.lines = read_log_tail(*log_file, kAppLogTailLines);
  }
  if (tail.lines.empty() && ring) tail.lines = ring();
  return tail;
}

LogTail agent_log_tail(const std::filesystem::path& agent_folder) {
  // The agent folder beside the program: where only administrators may change it, its logs
  // folder is held by its path with this process's own rights (a function of the user's places
  // would take the user's); where the user may, with the user's. The file itself is never read
  // through a link.
  const ProgramFolderRights rights("the agent folder");
  const std::filesystem::path logs = agent_folder / "logs";
  LogTail tail{path_display(logs / "agent.log"), {}};
  if (!rights.status()) return tail;
  auto folder = HeldFolder::open(logs);
  if (!folder) return tail;
  if (auto bytes = folder->read("agent.log", kMaxLogBytes)) tail.lines = tail_lines(*bytes, kAgentLogTailLines);
  return tail;
}

DiagnosticsSaved save_diagnostics_file(const std::filesystem::path& path, std::string_view text) {
  // Where the user chose, written as every file of the user's places is: whole, never through a
  // link at its name, and with the user's own rights.
  if (auto written = write_user_file(path, text, false); !written) {
    std::string error = written.error().text();
    kDiagnosticsLog.warn("diagnostics not saved: {}", error);
    return DiagnosticsSaved{false, std::move(error)};
  }
  kDiagnosticsLog.info("diagnostics saved to {}", path_display(path));
  return DiagnosticsSaved{true, path_display(path)};
}

std::string mask_keys(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 8) continue;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = text.find(secret, pos);
      if (at == std::string::npos) break;
      out.append(text, pos, at - pos);
      out += kHidden;
      pos = at + secret.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (key_shape_at(text, i)) {
      out += kHidden;
      i += 19;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string build_diagnostics(const EngineStatus& st, const DiagnosticsInfo& info, const LogTail& app_log,
                              const LogTail& agent_log, std::string_view time) {
  std::string t;
  t += fmt::format("Tandrel diagnostics, made {}\n", time);
  t += "Keys and passwords are not in this file.\n";
  t += "\n== Program\n";
  t += fmt::format("Version: {} (protocol {})\n", program_version(), kLinkProtocol);
  t += fmt::format("Program: {}{}\n", info.program_path, info.elevated ? " (as administrator)" : "");
  t += fmt::format("Installed: {}\n", info.installed);
  t += fmt::format("Agent service: {}\n", info.agent_service);
  t += fmt::format("Windows: {}\n", info.windows_version);

  t += "\n== This PC\n";
  t += fmt::format("Name: {} (id {})\n", st.name, st.node.value);
  if (st.client) {
    t += st.main_pc ? fmt::format("Role: client, controlled by {}\n", *st.main_pc)
                    : std::string("Role: client, no main PC connected\n");
  } else {
    t += "Role: main PC\n";
  }
  if (!st.office_key) {
    t += "Office key: NOT SET\n";
  } else if (st.fingerprint) {
    t += fmt::format("Office key: set (fingerprint {})\n", *st.fingerprint);
  } else {
    t += "Office key: set\n";
  }
  t += fmt::format("TCP port: {}\n", st.tcp_port);
  if (st.dry_run) t += "Dry run: yes (never types or moves anything)\n";
  for (const PcView& pc : st.pcs) {
    if (pc.node == st.node) {
      t += fmt::format("Screens: {}\n", screens_bounding_text(pc.screens));
      break;
    }
  }

  t += "\n== Network\n";
  if (const auto* error = std::get_if<std::string>(&info.network)) {
    t += fmt::format("Could not check: {}\n", *error);
  } else {
    const auto& found = std::get<PublicNetworks>(info.network);
    if (found.names.empty()) {
      t += "No Public network: the other PCs can reach this PC.\n";
    } else {
      t += fmt::format("Public networks: {}: {}\n", joined(found.names),
                       found.firewall_blocks
                           ? "the firewall keeps the other PCs OUT of this program there (make the network Private)"
                           : "the firewall lets the other PCs in");
      for (const std::string& line : found.firewall_lines) t += fmt::format("  {}\n", line);
    }
  }

  t += "\n== PCs\n";
  for (const PcView& pc : st.pcs) {
    if (pc.node != st.node) t += pc_line(pc);
  }
  if (st.pcs.size() < 2) t += "No other PC seen.\n";
  std::set<NodeId> desk;
  for (const Cell& cell : st.layout.cells) desk.insert(cell.node);
  std::string cursor_pc = "?";
  for (const PcView& pc : st.pcs) {
    if (pc.node == st.cursor_node) {
      cursor_pc = pc.name;
      break;
    }
  }
  t += fmt::format("Desk: {} PCs; the cursor is on {}{}\n", desk.size(), cursor_pc, st.locked ? " (locked there)" : "");

  t += "\n== Settings\n";
  const Options& o = st.options;
  t += fmt::format("Clipboard: text {}, files {} (up to {} MB)\n", yes_no(o.clipboard_text), yes_no(o.clipboard_files),
                   o.clipboard_files_max_mb);
  t += fmt::format("Switching: corner dead zone {} px, push {} ms, not while a button is held: {}\n", o.corner_guard_px,
                   o.switch_delay_ms, yes_no(o.block_switch_while_button_down));
  t += fmt::format("Live preview of this screen: {}\n", yes_no(o.share_screen_preview));
  if (!o.manual_peers.empty()) t += fmt::format("PCs added by address: {}\n", joined(o.manual_peers));
  t += fmt::format("Phones with their own key: {}\n", st.phones.size());
  if (o.remote.enabled) {
    t += fmt::format("Remote access: on (ask first: {}, full control: {}, password set: {}, relay {}): {}\n",
                     yes_no(o.remote.ask), yes_no(o.remote.full_control), yes_no(st.remote_password_set),
                     o.remote.relay, st.remote_status);
  } else {
    t += "Remote access: off\n";
  }

  t += "\n== Now\n";
  t += fmt::format("Window streams: {}, transfers: {}\n", st.streams.size(), st.transfers.size());
  for (const auto& [title, log] : {std::pair<const char*, const LogTail*>{"Log", &app_log}, {"Agent log", &agent_log}}) {
    t += fmt::format("\n== {} (last {} lines of {})\n", title, log->lines.size(), log->path);
    for (const std::string& line : log->lines) t += fmt::format("{}\n", line);
  }

  std::vector<std::string> secrets;
  if (st.office_key) add_key_forms(secrets, *st.office_key);
  if (st.phone_key) add_key_forms(secrets, st.phone_key->second);
  if (st.remote_id != 0) {
    secrets.push_back(format_remote_id(st.remote_id));
    secrets.push_back(fmt::format("{:09}", st.remote_id));
  }
  return mask_keys(std::move(t), secrets);
}

}  // namespace tndl::app
