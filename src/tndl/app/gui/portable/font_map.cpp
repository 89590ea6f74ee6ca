#include "tndl/app/gui/portable/font_map.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::app::gui {
namespace {

constexpr std::uint32_t kMaxMapBytes = 16u << 20;
constexpr std::uint16_t kMaxTables = 512;
// A map whose ranges overlap could name each character many times over: past this many steps
// the rest is left out.
constexpr std::uint64_t kMaxSteps = 4u << 20;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) return 0;
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return 0;
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool font_tag(std::uint32_t tag) {
  return tag == 0x00010000 || tag == 0x74727565 /* true */ || tag == 0x4F54544F /* OTTO */;
}

void format4(std::span<const std::uint8_t> t, FontCoverage& out) {
  std::uint64_t steps = 0;
  const std::size_t segs = u16(t, 6) / 2;
  const std::size_t ends = 14;
  const std::size_t starts = ends + segs * 2 + 2;
  const std::size_t deltas = starts + segs * 2;
  const std::size_t offsets = deltas + segs * 2;
  if (offsets + segs * 2 > t.size()) return;
  for (std::size_t i = 0; i < segs; ++i) {
    const std::uint32_t end = u16(t, ends + i * 2);
    const std::uint32_t start = u16(t, starts + i * 2);
    const std::uint16_t delta = u16(t, deltas + i * 2);
    const std::uint16_t range = u16(t, offsets + i * 2);
    for (std::uint32_t c = start; c <= end && c < 0xFFFF; ++c) {
      if (++steps > kMaxSteps) return;
      std::uint32_t glyph = 0;
      if (range == 0) {
        glyph = (c + delta) & 0xFFFF;
      } else {
        const std::size_t at = offsets + i * 2 + range + (c - start) * 2;
        glyph = u16(t, at);
        if (glyph != 0) glyph = (glyph + delta) & 0xFFFF;
      }
      if (glyph != 0) out.set(c);
    }
  }
}

void format6(std::span<const std::uint8_t> t, FontCoverage& out) {
  const std::uint32_t first = u16(t, 6);
  const std::uint32_t count = u16(t, 8);
  for (std::uint32_t i = 0; i < count && first + i < 0x10000; ++i) {
    if (u16(t, 10 + i * 2) != 0) out.set(first + i);
  }
}

void format12(std::span<const std::uint8_t> t, bool same_glyph, FontCoverage& out) {
  const std::uint64_t groups = u32(t, 12);
  std::uint64_t steps = 0;
  for (std::uint64_t g = 0; g < groups && 16 + g * 12 + 12 <= t.size(); ++g) {
    const std::size_t at = 16 + static_cast<std::size_t>(g) * 12;
    const std::uint32_t first = u32(t, at);
    const std::uint32_t last = std::min<std::uint32_t>(u32(t, at + 4), 0xFFFF);
    const std::uint32_t glyph = u32(t, at + 8);
    for (std::uint32_t c = first; c <= last; ++c) {
      if (++steps > kMaxSteps) return;
      if (same_glyph ? glyph != 0 : glyph + (c - first) != 0) out.set(c);
    }
  }
}

std::optional<FontCoverage> coverage_of_open(const File& file) {
  return font_coverage([&file](std::uint64_t offset, std::span<std::uint8_t> out) {
    auto got = file.read_at(offset, out);
    return got && *got == out.size();
  });
}

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool same_but_ascii_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return ascii_lower(x) == ascii_lower(y); });
}

// Whether the file's name ends as a font the toolkit reads.
bool toolkit_font_name(std::wstring_view path) {
  const auto dot = path.find_last_of(L'.');
  if (dot == std::wstring_view::npos) return false;
  const std::wstring_view ext = path.substr(dot);
  return same_but_ascii_case(ext, L".ttf") || same_but_ascii_case(ext, L".ttc") || same_but_ascii_case(ext, L".otf");
}

std::wstring joined(std::wstring_view folder, std::wstring_view name) {
  std::wstring out(folder);
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out.push_back(L'\\');
  out.append(name);
  return out;
}

}  // namespace

std::optional<FontCoverage> font_coverage(const FontReadAt& read) {
  std::uint8_t head[12];
  if (!read(0, head)) return std::nullopt;
  std::uint64_t font_at = 0;
  if (u32(head, 0) == 0x74746366 /* ttcf */) {
    std::uint8_t first[4];
    if (u32(head, 8) == 0 || !read(12, first)) return std::nullopt;
    font_at = u32(first, 0);
    if (!read(font_at, head)) return std::nullopt;
  }
  if (!font_tag(u32(head, 0))) return std::nullopt;
  const std::uint16_t tables = u16(head, 4);
  if (tables == 0 || tables > kMaxTables) return std::nullopt;
  std::vector<std::uint8_t> dir(std::size_t{tables} * 16);
  if (!read(font_at + 12, dir)) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cmap;
  for (std::size_t i = 0; i < tables; ++i) {
    if (u32(dir, i * 16) == 0x636D6170 /* cmap */) cmap = std::pair{u32(dir, i * 16 + 8), u32(dir, i * 16 + 12)};
  }
  if (!cmap || cmap->second < 4 || cmap->second > kMaxMapBytes) return std::nullopt;
  std::vector<std::uint8_t> map(cmap->second);
  if (!read(cmap->first, map)) return std::nullopt;
  const std::span<const std::uint8_t> m(map);
  // The last Unicode record wins, as the toolkit takes it.
  std::optional<std::uint32_t> sub;
  const std::uint16_t records = u16(m, 2);
  for (std::size_t i = 0; i < records && 4 + i * 8 + 8 <= m.size(); ++i) {
    const std::uint16_t platform = u16(m, 4 + i * 8);
    const std::uint16_t encoding = u16(m, 4 + i * 8 + 2);
    if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) sub = u32(m, 4 + i * 8 + 4);
  }
  FontCoverage out;
  if (!sub || *sub >= m.size()) return out;
  const std::span<const std::uint8_t> t = m.subspan(*sub);
  switch (u16(t, 0)) {
    case 0:
      for (std::size_t c = 0; c < 256 && 6 + c < t.size(); ++c) {
        if (t[6 + c] != 0) out.set(c);
      }
      break;
    case 4:
      format4(t, out);
      break;
    case 6:
      format6(t, out);
      break;
    case 12:
      format12(t, false, out);
      break;
    case 13:
      format12(t, true, out);
      break;
    default:
      break;
  }
  return out;
}

std::optional<FontCoverage> font_coverage(std::span<const char> bytes) {
  return font_coverage([bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > bytes.size() || bytes.size() - offset < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
    return true;
  });
}

std::optional<FontCoverage> font_file_coverage(const std::filesystem::path& path) {
  // A font the user installed is a file of the user's: it is read with the user's own rights.
  auto file = File::open_read(path);
  if (!file) return std::nullopt;
  return coverage_of_open(*file);
}

std::optional<FontCoverage> font_file_coverage_in(const HeldFolder& folder, const std::filesystem::path& name) {
  auto file = folder.open_read(name);
  if (!file) return std::nullopt;
  return coverage_of_open(*file);
}

std::optional<std::wstring> font_name_in(std::wstring_view folder, std::wstring_view path) {
  const auto own = extended_path_text(folder);
  const auto full = extended_path_text(path);
  if (!own || !full) return std::nullopt;
  const auto cut = full->find_last_of(L'\\');
  if (cut == std::wstring::npos) return std::nullopt;
  const std::wstring_view parent = std::wstring_view(*full).substr(0, cut);
  const std::wstring_view name = std::wstring_view(*full).substr(cut + 1);
  if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring_view::npos) return std::nullopt;
  std::wstring_view wanted = *own;
  while (!wanted.empty() && wanted.back() == L'\\') wanted.remove_suffix(1);
  if (!same_but_ascii_case(parent, wanted)) return std::nullopt;
  return std::wstring(name);
}

std::optional<std::wstring> listed_font_file(std::wstring_view entry, FontList list, bool elevated,
                                             std::wstring_view fonts_folder) {
  if (!toolkit_font_name(entry)) return std::nullopt;
  const std::wstring path = extended_path_text(entry) ? std::wstring(entry) : joined(fonts_folder, entry);
  if (!elevated) return path;
  // Elevated, the parser gets only what only administrators may have put in place: a file of
  // the machine's list, right in the fonts folder.
  if (list != FontList::machine) return std::nullopt;
  const auto name = font_name_in(fonts_folder, path);
  if (!name) return std::nullopt;
  return joined(fonts_folder, *name);
}

FontIndex FontIndex::build(std::vector<std::filesystem::path> files,
                           const std::function<std::optional<FontCoverage>(const std::filesystem::path&)>& coverage) {
  FontIndex index;
  index.first_.assign(0x10000, 0);
  for (const auto& path : files) {
    if (index.files_.size() >= 0xFFFE) break;
    const auto has = coverage(path);
    if (!has) continue;
    index.files_.push_back(path);
    ++index.indexed_;
    const auto place = static_cast<std::uint16_t>(index.files_.size());
    for (std::size_t c = 0; c < 0x10000; ++c) {
      if (index.first_[c] == 0 && has->test(c)) index.first_[c] = place;
    }
  }
  return index;
}

const std::filesystem::path* FontIndex::file_for(char32_t c) const {
  if (c >= first_.size() || first_[c] == 0) return nullptr;
  return &files_[first_[c] - 1];
}

}  // namespace tndl::app::gui
