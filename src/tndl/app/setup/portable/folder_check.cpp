#include "tndl/app/setup/portable/folder_check.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::setup {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::string_view kFullPath = "Type the full path of a folder, like C:\\Program Files\\Tandrel.";

// The lower case of one character, after Unicode's mappings for the scripts of Europe (Latin,
// Greek, Cyrillic, Armenian) and the full-width Latin letters; others stay.
void append_lower(std::string& out, char32_t c) {
  auto put = [&](char32_t x) { append_utf8(out, x); };
  if (c < 0x80) return put(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return put(c + 32);
  if (c == 0x130) {  // capital I with dot: i and the combining dot
    put('i');
    return put(0x307);
  }
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x178) return put(0xFF);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return put(c % 2 == 1 ? c + 1 : c);
    if (c != 0x138 && c != 0x149 && c % 2 == 0) return put(c + 1);
    return put(c);
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return put(c + 32);
  if (c >= 0x400 && c <= 0x40F) return put(c + 80);
  if (c >= 0x410 && c <= 0x42F) return put(c + 32);
  if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489) && c % 2 == 0) {
    if (c == 0x4C0) return put(0x4CF);
    if (c >= 0x4C1 && c <= 0x4CE) return put(c % 2 == 1 ? c + 1 : c);
    return put(c + 1);
  }
  if (c >= 0x531 && c <= 0x556) return put(c + 48);
  if (c >= 0x1E00 && c <= 0x1EFF && c % 2 == 0 && !(c >= 0x1E96 && c <= 0x1E9F)) return put(c + 1);
  if (c >= 0xFF21 && c <= 0xFF3A) return put(c + 32);
  put(c);
}

// The parts of a drive path: the drive ("C:"), whether a root separator follows it, and the
// components after it ("." dropped, ".." kept).
struct DrivePath {
  std::string drive;
  bool rooted = false;
  std::vector<std::string> parts;
};

std::vector<std::string> split_parts(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    if (j > i) {
      std::string part(rest.substr(i, j - i));
      if (part != ".") parts.push_back(std::move(part));
    }
    i = j;
  }
  return parts;
}

// The drive path, or the refusal of a path that names no local drive.
std::variant<DrivePath, std::string> drive_path(std::string_view path) {
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // \\server\share, or a verbatim (\\?\) or device (\\.\) path.
    std::string_view rest = path.substr(2);
    if (rest.starts_with("?") && rest.size() >= 2 && is_sep(rest[1])) {
      std::string_view inner = rest.substr(2);
      if (inner.size() >= 4 && (inner.substr(0, 3) == "UNC" || inner.substr(0, 3) == "unc") && is_sep(inner[3])) {
        return std::string("Choose a folder on a drive of this PC, not a network folder.");
      }
      return std::string(kFullPath);
    }
    if (rest.starts_with(".") && rest.size() >= 2 && is_sep(rest[1])) return std::string(kFullPath);
    return std::string("Choose a folder on a drive of this PC, not a network folder.");
  }
  if (path.size() < 2 || !is_ascii_letter(path[0]) || path[1] != ':') return std::string(kFullPath);
  DrivePath d;
  d.drive = std::string(path.substr(0, 2));
  d.rooted = path.size() > 2 && is_sep(path[2]);
  d.parts = split_parts(path.substr(2));
  return d;
}

std::string drive_text(const DrivePath& d, std::size_t parts) {
  std::string out = d.drive + "\\";
  for (std::size_t i = 0; i < parts && i < d.parts.size(); ++i) {
    if (i > 0) out += "\\";
    out += d.parts[i];
  }
  return out;
}

bool is_well_known_admin(std::string_view sid) {
  return sid == kSidSystem || sid == kSidAdministrators || sid == kSidTrustedInstaller;
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_lower(out, next_utf8_char(text, i));
  return out;
}

std::string normalized_path_text(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return lower_text(path);
}

bool same_folder(std::string_view a, std::string_view b) { return normalized_path_text(a) == normalized_path_text(b); }

bool path_in_folder(std::string_view path, std::string_view folder) {
  const std::string f = normalized_path_text(folder);
  if (f.empty()) return false;
  const std::string p = normalized_path_text(path);
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\');
}

std::string parent_of(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  if (at == std::string_view::npos) return {};
  return std::string(path.substr(0, at));
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += "\\";
  out += name;
  return out;
}

std::string default_install_folder(FolderFacts& facts) {
  auto base = facts.system_value("ProgramW6432");
  if (!base) base = facts.system_value("ProgramFiles");
  return join_path(base ? *base : std::string("C:\\Program Files"), "Tandrel");
}

std::string product_folder_path(std::string_view chosen) {
  std::string_view trimmed = chosen;
  while (!trimmed.empty() && is_sep(trimmed.back())) trimmed.remove_suffix(1);
  const auto at = trimmed.find_last_of("\\/");
  std::string_view last = at == std::string_view::npos ? trimmed : trimmed.substr(at + 1);
  const bool root = last.size() == 2 && last[1] == ':';
  std::string lowered(last);
  std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  if (!root && lowered == "tandrel") return std::string(chosen);
  return join_path(chosen, "Tandrel");
}

std::optional<std::string> drive_text(std::string_view path) {
  if (path.size() < 2 || !is_ascii_letter(path[0]) || path[1] != ':') return std::nullopt;
  const char letter = path[0] >= 'a' ? static_cast<char>(path[0] - 32) : path[0];
  return fmt::format("{}:\\", letter);
}

std::optional<std::string> check_folder_name(std::string_view path, std::string_view windows_folder,
                                             std::string_view users_folder) {
  auto parsed = drive_path(path);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return *refusal;
  const DrivePath& d = std::get<DrivePath>(parsed);
  if (!d.rooted) return std::string(kFullPath);
  bool has_dots = false;
  for (const std::string& name : d.parts) {
    if (name == "..") {
      has_dots = true;
      continue;
    }
    for (std::size_t i = 0; i < name.size();) {
      const char32_t c = next_utf8_char(name, i);
      if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*' || c == '"') {
        return fmt::format("\"{}\" cannot be the name of a folder.", name);
      }
    }
    if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') {
      return fmt::format("\"{}\": a folder name cannot start with a space or end with a dot or space.", name);
    }
  }
  if (has_dots) return std::string("Do not use . or .. in the path.");
  if (d.parts.empty()) return std::string("Choose a folder, not the whole drive.");
  const std::string clean = drive_text(d, d.parts.size());
  if (path_in_folder(clean, windows_folder)) return std::string("Not inside the Windows folder.");
  if (path_in_folder(clean, users_folder)) {
    return std::string("Not inside C:\\Users: everyone who signs in could change the program there.");
  }
  return std::nullopt;
}

std::optional<std::string> first_unsafe_writer(std::string_view owner, const std::vector<AccessEntry>& entries,
                                               bool drive_root) {
  if (!is_well_known_admin(owner)) return std::string(owner);
  for (const AccessEntry& e : entries) {
    if (e.inherit_only || e.sid == kSidOwnerRights || is_well_known_admin(e.sid)) continue;
    std::uint32_t risky = kGenericAll | kWriteOwner | kWriteDac | kDeleteChild;
    if (!drive_root) risky |= kDelete;
    if ((e.mask & risky) != 0) return e.sid;
  }
  return std::nullopt;
}

std::string permissions_error(std::string_view path, std::string_view error) {
  return fmt::format("Cannot read the permissions of {}: {}", path, error);
}

std::optional<std::string> examine_existing_folder(std::string_view folder, bool drive_root, FolderFacts& facts) {
  const std::string path(folder);
  if (!drive_root && facts.is_reparse_point(path)) {
    return fmt::format("{} is a link to another place: choose a normal folder.", path);
  }
  auto security = facts.security(path);
  if (!security) return permissions_error(path, security.error().text());
  if (auto sid = first_unsafe_writer(security->owner, security->entries, drive_root)) {
    return fmt::format(
        "{} can be changed by {}, who is not an administrator. The program runs with full rights from here, so "
        "choose a folder only administrators can change (like {}).",
        path, facts.account_name(*sid), default_install_folder(facts));
  }
  return std::nullopt;
}

std::optional<std::string> check_folders_above(std::string_view folder, FolderFacts& facts) {
  // The running copy's folder may come in the extended form of a drive's path.
  if (folder.size() >= 6 && folder.substr(0, 4) == "\\\\?\\" && is_ascii_letter(folder[4]) && folder[5] == ':') {
    folder.remove_prefix(4);
  }
  auto parsed = drive_path(folder);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return *refusal;
  const DrivePath& d = std::get<DrivePath>(parsed);
  if (d.parts.empty()) return std::string("Choose a folder, not the whole drive.");
  for (std::size_t n = d.parts.size(); n-- > 0;) {
    if (auto refusal = examine_existing_folder(drive_text(d, n), n == 0, facts)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> check_install_folder(std::string_view path, const std::optional<std::string>& installed,
                                                FolderFacts& facts) {
  const std::string windows = facts.system_value("SystemRoot").value_or("C:\\Windows");
  const std::string system_drive = facts.system_value("SystemDrive").value_or("C:");
  std::string users;
  if (auto pub = facts.system_value("PUBLIC")) {
    std::string_view p = *pub;
    while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
    users = parent_of(p);
  }
  if (users.empty()) users = fmt::format("{}\\Users", system_drive);
  if (auto refusal = check_folder_name(path, windows, users)) return refusal;

  const std::string drive = *drive_text(path);
  if (facts.drive_type(drive) != kDriveFixed) {
    return fmt::format("{} is not a drive inside this PC (USB, network or CD drives cannot hold the program).", drive);
  }
  const auto flags = facts.volume_flags(drive);
  if (!flags) return fmt::format("Drive {} cannot be read.", drive);
  if ((*flags & kPersistentAcls) == 0) {
    return fmt::format("Drive {} cannot keep Windows permissions (FAT or exFAT): choose an NTFS drive, like C:.", drive);
  }

  const std::string folder(path);
  const bool is_installed = installed && same_folder(folder, *installed);
  if (const auto kind = facts.kind(folder); kind != FolderFacts::Kind::Missing) {
    if (kind != FolderFacts::Kind::Folder) return std::string("A file already has that name: choose another folder.");
    if (facts.is_reparse_point(folder)) return std::string("That folder is a link to another place: choose a normal folder.");
    const auto empty = facts.folder_is_empty(folder);
    const bool leftover = facts.kind(join_path(folder, "tandrel.exe")) != FolderFacts::Kind::Missing;
    if (!(empty && *empty) && !is_installed && !leftover) {
      return std::string("That folder is not empty: choose a new folder or an empty one.");
    }
  }
  if (installed && !is_installed) {
    return fmt::format("Tandrel is installed in {} already. To move it, uninstall it first.", *installed);
  }

  // The folder itself when it exists, then every existing folder above it. The install gives
  // the folder its own owner and access list, but a handle opened on it before that keeps the
  // rights it was opened with: someone who may change the folder now could change it later.
  const DrivePath d = std::get<DrivePath>(drive_path(path));
  for (std::size_t n = d.parts.size() + 1; n-- > 0;) {
    const std::string folder_or_above = drive_text(d, n);
    if (facts.kind(folder_or_above) == FolderFacts::Kind::Missing) continue;
    if (auto refusal = examine_existing_folder(folder_or_above, n == 0, facts)) return refusal;
  }
  if (auto free = facts.free_space(folder); free && *free < kNeededFreeBytes) {
    return fmt::format("Not enough free space on {} (64 MB needed).", drive);
  }
  return std::nullopt;
}

Status prepare_program_folder(std::string_view path, FolderFacts& facts, FolderMaker& maker) {
  auto parsed = drive_path(path);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return fail(*refusal);
  const DrivePath& d = std::get<DrivePath>(parsed);
  if (d.parts.empty()) return fail(std::string("Choose a folder, not the whole drive."));
  const std::string folder = drive_text(d, d.parts.size());
  std::size_t first_missing = d.parts.size() + 1;
  while (first_missing > 1 && facts.kind(drive_text(d, first_missing - 1)) == FolderFacts::Kind::Missing) --first_missing;
  for (std::size_t n = first_missing; n <= d.parts.size(); ++n) {
    const std::string level = drive_text(d, n);
    auto made = maker.make(level);
    if (!made) return fail(made.error());
    if (*made == FolderMaker::Made::Created) continue;
    // Someone made it since the rules were checked.
    if (n == d.parts.size() && facts.kind(level) == FolderFacts::Kind::File) {
      return fail(std::string("A file already has that name: choose another folder."));
    }
    if (auto refusal = examine_existing_folder(level, false, facts)) return fail(*refusal);
  }
  if (auto refusal = examine_existing_folder(folder, false, facts)) return fail(*refusal);
  return maker.secure(folder);
}

}  // namespace tndl::app::setup
