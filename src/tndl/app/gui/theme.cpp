#include "tndl/app/gui/theme.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <imgui.h>

#include "tndl/app/gui/portable/font_map.hpp"
#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::app::gui {
namespace {

using FontData = std::shared_ptr<std::vector<char>>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr LogTarget kThemeLog{"tandrel::gui"};
// Characters that texts wanted are looked for, and the fonts made again with those found, at
// most this often: however many new names arrive, the window is not held up more often.
constexpr auto kSettleEvery = 1s;
// The largest texture side when the graphics card has not said (every OpenGL 3 card takes it).
constexpr std::uint32_t kDefaultTextureSide = 4096;
std::atomic<std::uint32_t> g_texture_side{kDefaultTextureSide};

// The sizes each family is made at, in points: those the windows use. A text at another size
// scales the next larger one (or the largest). Every size is a font of its own in the atlas.
struct FamilySizes {
  Family family;
  std::vector<float> sizes;
};
const std::vector<FamilySizes>& family_sizes() {
  static const std::vector<FamilySizes> sizes{
      {Family::Proportional, {10, 10.5f, 11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 14.5f, 15, 15.5f, 16, 18}},
      {Family::Semibold, {9.5f, 11.5f, 12, 13.5f, 14, 14.5f, 15, 15.5f, 16, 17, 18, 19, 20, 21, 22, 30}},
      {Family::Icons, {11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 24, 26, 34, 38}},
      // The large sizes are the office key, the codes and IDs that people read and type.
      {Family::Monospace, {11, 11.5f, 12.5f, 13, 14, 18, 19, 22, 26, 30}},
  };
  return sizes;
}
// Monospace text above this size shows keys, codes and IDs only: Latin-1 and punctuation.
constexpr float kMonospaceNamesUpTo = 14;
// The largest font file read whole.
constexpr std::size_t kMaxFontBytes = std::size_t{256} << 20;

// Whether this process runs elevated over the user's everyday rights (a split token): only then
// may programs of the user, without elevation, name what it reads.
std::atomic<int> g_elevated_for_tests{-1};
bool process_elevated() {
  if (const int given = g_elevated_for_tests.load(); given >= 0) return given == 1;
  static const bool elevated = runs_elevated();
  return elevated;
}

// ---- Font files, read once per process -------------------------------------------------------

struct FileCache {
  std::mutex mu;
  std::map<std::filesystem::path, std::optional<FontData>> files;
  std::size_t reads = 0;
};
FileCache& file_cache() {
  static FileCache cache;
  return cache;
}

// The font folder held, for an elevated process to read its files by their names alone.
Result<HeldFolder> hold_fonts_folder() { return HeldFolder::open(windows_fonts_folder(true)); }

// What an elevated process reads of a font file: only a file right in the system's font folder,
// which only administrators may change, by its name there, so that a path through a link or a
// ".." reaches nothing else.
Result<std::string> read_in_fonts_folder(const std::filesystem::path& path) {
  const auto name = font_name_in(windows_fonts_folder(true).native(), path.native());
  if (!name) return fail(Error::invalid_input("not a file of the Windows font folder"));
  auto held = hold_fonts_folder();
  if (!held) return fail(held.error());
  return held->read(*name, kMaxFontBytes);
}

// The five files of the families, found in the Windows folder of the moment.
struct ThemeFiles {
  std::optional<FontData> text, semibold, mono;
  std::vector<FontData> icons;  // "SegoeIcons.ttf" before "segmdl2.ttf"
};
ThemeFiles theme_files() {
  ThemeFiles f;
  f.text = load_font_file(windows_font_path("segoeui.ttf"));
  f.semibold = load_font_file(windows_font_path("seguisb.ttf"));
  f.mono = load_font_file(windows_font_path("consola.ttf"));
  for (const char* file : {"SegoeIcons.ttf", "segmdl2.ttf"}) {
    if (auto data = load_font_file(windows_font_path(file))) f.icons.push_back(*data);
  }
  return f;
}

// ---- Fonts of an atlas ------------------------------------------------------------------------

using FontKey = std::pair<Family, float>;  // a family at one of its sizes (points)

// What a look for characters found: those some font has, the files beyond the family fonts
// that have them (each with its characters), and those no font has.
struct FoundGlyphs {
  std::set<char32_t> found;
  std::vector<std::pair<FontData, std::set<char32_t>>> files;
  std::set<char32_t> missing;
};

struct AtlasFonts {
  float ppp = 0;  // the scale the fonts were made for
  std::map<float, ImFont*> by_size[4];
  std::map<const ImFont*, FontKey> keys;  // each made font's family and size
  GlyphWants wants;
  // The fonts in which names asked for characters: only they are made with those found.
  std::set<FontKey> names_fonts;
  bool names_fonts_grew = false;
  // The files beyond the family fonts that give characters the texts needed, in the order
  // they were found, each with the characters it was asked for.
  std::vector<std::pair<FontData, std::set<char32_t>>> fallbacks;
  // The glyph ranges the atlas points to: kept until it is made again.
  std::deque<std::vector<ImWchar>> ranges;
  // The look for characters under way on its own thread, and when the next may start.
  std::optional<std::future<FoundGlyphs>> looking;
  Clock::time_point next_settle{};
  // The atlas's pixels without the characters found, at `ppp`.
  std::uint64_t base_pixels = 0;
};

// The atlases themed in this process, by atlas: a window's atlas serves the extra windows drawn
// in its frames too. Used on the windows' thread.
std::map<ImFontAtlas*, AtlasFonts>& atlases() {
  static std::map<ImFontAtlas*, AtlasFonts> all;
  return all;
}
AtlasFonts* current_fonts() {
  if (ImGui::GetCurrentContext() == nullptr) return nullptr;
  auto it = atlases().find(ImGui::GetIO().Fonts);
  return it == atlases().end() ? nullptr : &it->second;
}

const ImWchar* keep_ranges(AtlasFonts& f, std::vector<ImWchar> r) { return f.ranges.emplace_back(std::move(r)).data(); }

std::vector<ImWchar> to_imwchar(const std::vector<std::uint16_t>& r) { return {r.begin(), r.end()}; }

std::vector<ImWchar> text_range_list(bool latin1_only) {
  std::vector<ImWchar> out;
  for (const CodeRange& r : text_ranges()) {
    if (latin1_only && r.first > 0xFF && r.first < 0x2000) continue;
    out.push_back(static_cast<ImWchar>(r.first));
    out.push_back(static_cast<ImWchar>(latin1_only && r.first < 0x100 ? std::min<char32_t>(r.last, 0xFF) : r.last));
  }
  out.push_back(0);
  return out;
}

ImFont* add_data(const FontData& data, float pixels, bool merge, const ImWchar* ranges) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.MergeMode = merge;
  // Large glyphs gain little from sub-pixel placement, and take most of the atlas.
  cfg.OversampleH = pixels < 16 ? 2 : 1;
  cfg.OversampleV = 1;
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data->data(), static_cast<int>(data->size()), pixels, &cfg, ranges);
}

ImFont* add_builtin(float pixels, bool merge) {
  ImFontConfig cfg;
  cfg.SizePixels = pixels;
  cfg.MergeMode = merge;
  return ImGui::GetIO().Fonts->AddFontDefault(&cfg);
}

// Whether a text may ask for characters in the family at the size: the families of texts, and
// monospace up to the size of names (above it, keys and codes).
bool names_font(Family family, float points) {
  return family != Family::Icons && (family != Family::Monospace || points <= kMonospaceNamesUpTo);
}

// Makes every font of every family at every size into the current context's atlas.
void build_atlas(AtlasFonts& f, float ppp) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;  // the height it needs, not the next power of two
  atlas.TexDesiredWidth = static_cast<int>(std::min(g_texture_side.load(), kDefaultTextureSide));
  for (auto& m : f.by_size) m.clear();
  f.keys.clear();
  f.ranges.clear();
  f.ppp = ppp;
  const ThemeFiles files = theme_files();

  const ImWchar* text_all = keep_ranges(f, text_range_list(false));
  const ImWchar* text_latin1 = keep_ranges(f, text_range_list(true));
  std::set<char32_t> icon_set(icon_glyphs().begin(), icon_glyphs().end());
  const ImWchar* icons_only = keep_ranges(f, to_imwchar(glyph_ranges(icon_set)));
  const std::set<char32_t>& found = f.wants.found();
  const bool any_extra = !found.empty();
  const ImWchar* extra = any_extra ? keep_ranges(f, to_imwchar(glyph_ranges(found))) : nullptr;
  // A file's characters that are still found (the oldest may have gone since).
  std::erase_if(f.fallbacks, [&](auto& fallback) {
    std::erase_if(fallback.second, [&](char32_t c) { return !found.contains(c); });
    return fallback.second.empty();
  });
  std::vector<const ImWchar*> fallback_ranges;
  for (const auto& [data, chars] : f.fallbacks) fallback_ranges.push_back(keep_ranges(f, to_imwchar(glyph_ranges(chars))));

  // Each family at each size is one ImGui font of its own: the family's first font, then its
  // fallbacks merged into it (ImGui keeps a glyph of an earlier font).
  auto make = [&](Family family, float points) {
    const float px = points * ppp;
    const bool names = names_font(family, points);
    // The characters found for names only in the fonts names asked for them in.
    const bool extras = f.names_fonts.contains(FontKey{family, points});
    const ImWchar* ranges = names ? text_all : text_latin1;
    auto proportional = [&](bool merge, const ImWchar* r) {
      return files.text ? add_data(*files.text, px, merge, r) : add_builtin(px, merge);
    };
    auto add_icons = [&](bool merge) {
      ImFont* first = nullptr;
      for (const FontData& file : files.icons) {
        ImFont* g = add_data(file, px, merge || first != nullptr, icons_only);
        if (first == nullptr) first = g;
      }
      return first;
    };
    // The characters found for the texts while the program ran: from the family's own file,
    // then from the files that have them.
    auto add_extra = [&](const std::optional<FontData>& own) {
      if (!extras || !any_extra) return;
      if (own) add_data(*own, px, true, extra);
      if (files.text && own != files.text) add_data(*files.text, px, true, extra);
      for (std::size_t i = 0; i < f.fallbacks.size(); ++i) add_data(f.fallbacks[i].first, px, true, fallback_ranges[i]);
    };
    ImFont* font = nullptr;
    switch (family) {
      case Family::Proportional:
        font = proportional(false, ranges);
        add_icons(true);
        add_extra(files.text);
        break;
      case Family::Semibold:
        font = files.semibold ? add_data(*files.semibold, px, false, ranges) : proportional(false, ranges);
        if (files.semibold) proportional(true, ranges);
        add_icons(true);
        add_extra(files.semibold);
        break;
      case Family::Icons:
        font = add_icons(false);
        if (font == nullptr) {
          font = proportional(false, text_latin1);
        } else {
          proportional(true, text_latin1);
        }
        break;
      case Family::Monospace:
        font = files.mono ? add_data(*files.mono, px, false, ranges) : add_builtin(px, false);
        add_extra(files.mono);
        break;
    }
    f.by_size[static_cast<int>(family)][points] = font;
    f.keys[font] = FontKey{family, points};
  };
  // The body text first: ImGui's default font is the first one added.
  make(Family::Proportional, 14);
  for (const FamilySizes& fs : family_sizes()) {
    for (float size : fs.sizes) {
      if (fs.family != Family::Proportional || size != 14) make(fs.family, size);
    }
  }
  atlas.Build();
}

// Makes every font of every family at every size into the current context's atlas, with the
// characters found for names in the fonts names asked for them in: as many as fit in the
// graphics card's largest texture, the oldest left out first.
void build_fonts(AtlasFonts& f, float ppp) {
  if (f.ppp > 0 && f.ppp != ppp) {
    f.base_pixels = static_cast<std::uint64_t>(static_cast<double>(f.base_pixels) * (ppp / f.ppp) * (ppp / f.ppp));
  }
  const std::uint32_t side = g_texture_side.load();
  std::vector<float> pixel_sizes;
  for (const auto& [family, points] : f.names_fonts) pixel_sizes.push_back(points * ppp);
  f.wants.set_capacity(
      extra_glyph_capacity(pixel_sizes, extra_glyph_budget(side, f.base_pixels), GlyphWants::kDefaultCapacity));
  for (;;) {
    build_atlas(f, ppp);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const auto w = static_cast<std::uint32_t>(atlas.TexWidth);
    const auto h = static_cast<std::uint32_t>(atlas.TexHeight);
    if (f.wants.found().empty()) f.base_pixels = std::uint64_t{w} * h;
    if ((w <= side && h <= side) || f.wants.found().empty()) return;
    // Past the card's largest texture: half of the characters found go, the oldest.
    f.wants.set_capacity(f.wants.found().size() / 2);
  }
}

// The characters each font file of this process has, read from its map once per file.
std::shared_ptr<const FontCoverage> coverage_of(const FontData& data) {
  static std::mutex mu;
  // By the file's bytes, which stay alive with their entry.
  static std::map<const std::vector<char>*, std::pair<FontData, std::shared_ptr<const FontCoverage>>> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(data.get()); it != known.end()) return it->second.second;
  auto has = font_coverage(*data);
  auto shared = std::make_shared<const FontCoverage>(has.value_or(FontCoverage{}));
  known.emplace(data.get(), std::pair{data, shared});
  return shared;
}

// The index of the fonts that carry other scripts (the fallback list, then those Windows lists
// as installed), made once per process and fonts folder from their character maps alone.
std::shared_ptr<const FontIndex> installed_font_index() {
  static std::mutex mu;
  static std::map<std::pair<std::filesystem::path, bool>, std::shared_ptr<const FontIndex>> made;
  const bool elevated = process_elevated();
  const std::filesystem::path folder = windows_fonts_folder(elevated);
  std::lock_guard lock(mu);  // a second look waits for the first one's index
  if (auto it = made.find({folder, elevated}); it != made.end()) return it->second;
  std::vector<std::filesystem::path> files;
  for (std::string_view file : fallback_font_files()) files.push_back(folder / win::to_wide(file));
  for (auto& p : installed_font_files(elevated)) files.push_back(std::move(p));
  std::shared_ptr<const FontIndex> index;
  if (!elevated) {
    index = std::make_shared<const FontIndex>(FontIndex::build(std::move(files)));
  } else {
    // Each map is read by the file's name in the held folder, no link followed.
    auto held = hold_fonts_folder();
    index = std::make_shared<const FontIndex>(FontIndex::build(
        std::move(files), [&](const std::filesystem::path& path) -> std::optional<FontCoverage> {
          const auto name = font_name_in(folder.native(), path.native());
          if (!held || !name) return std::nullopt;
          return font_file_coverage_in(*held, *name);
        }));
  }
  made.emplace(std::pair{folder, elevated}, index);
  return index;
}

// Looks for the characters the texts asked for: in the family fonts first, then in the files
// already in use, then in the index of the other fonts. Runs on a thread of its own: only the
// character maps are read, and of the files that have characters, each once per process.
FoundGlyphs look_for_glyphs(std::set<char32_t> left, const ThemeFiles& files, const std::vector<FontData>& in_use) {
  FoundGlyphs out;
  const auto take = [&](const FontData& data) {
    std::set<char32_t> has;
    const auto coverage = coverage_of(data);
    for (auto it = left.begin(); it != left.end();) {
      if (*it <= 0xFFFF && coverage->test(*it)) {
        has.insert(*it);
        out.found.insert(*it);
        it = left.erase(it);
      } else {
        ++it;
      }
    }
    return has;
  };
  for (const auto* own : {&files.text, &files.semibold, &files.mono}) {
    if (*own && !left.empty()) take(**own);
  }
  for (const FontData& data : in_use) {
    if (left.empty()) break;
    if (auto has = take(data); !has.empty()) out.files.emplace_back(data, std::move(has));
  }
  if (!left.empty()) {
    const auto index = installed_font_index();
    std::map<std::filesystem::path, std::set<char32_t>> by_file;
    for (char32_t c : left) {
      if (const auto* file = index->file_for(c)) by_file[*file].insert(c);
    }
    for (auto& [path, chars] : by_file) {
      auto data = load_font_file(path);
      if (!data || !looks_like_font(**data)) continue;
      for (char32_t c : chars) {
        out.found.insert(c);
        left.erase(c);
      }
      out.files.emplace_back(*data, std::move(chars));
    }
  }
  out.missing = std::move(left);
  return out;
}

// Starts a look for the characters on a thread of its own.
std::future<FoundGlyphs> start_look(std::set<char32_t> wanted, const std::vector<std::pair<FontData, std::set<char32_t>>>& fallbacks) {
  std::vector<FontData> in_use;
  for (const auto& [data, chars] : fallbacks) in_use.push_back(data);
  ThemeFiles files = theme_files();
  auto answer = std::make_shared<std::promise<FoundGlyphs>>();
  auto future = answer->get_future();
  auto work = [answer, wanted, files, in_use]() mutable {
    answer->set_value(look_for_glyphs(std::move(wanted), files, in_use));
  };
  if (!spawn_detached_thread("tndl-glyphs", work)) work();  // no thread: the look is done here
  return future;
}

// Takes what a finished look found into the atlas's account; true when characters were found.
bool take_found(AtlasFonts& f, FoundGlyphs got) {
  for (auto& [data, chars] : got.files) {
    auto same = std::ranges::find_if(f.fallbacks, [&](const auto& fb) { return fb.first == data; });
    if (same != f.fallbacks.end()) {
      same->second.insert(chars.begin(), chars.end());
    } else {
      f.fallbacks.emplace_back(data, std::move(chars));
    }
  }
  f.wants.settle(got.found, got.missing);
  return !got.found.empty();
}

ImVec4 v4(Rgba c) {
  return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
                static_cast<float>(c.a) / 255.0f);
}

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.WindowRounding = 14;
  style.PopupRounding = 10;
  style.ChildRounding = 0;
  style.FrameRounding = 8;
  style.GrabRounding = 8;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(10, 8);
  style.FramePadding = ImVec2(14, 7);
  style.WindowPadding = ImVec2(18, 18);
  style.ScrollbarRounding = 8;

  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = v4(colour::kPanelFill);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = v4(rgb(23, 29, 39));
  c[ImGuiCol_Border] = v4(colour::kControlBorder);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // The toolkit has one text colour: that of the controls (buttons, check boxes, menus). Labels
  // take the muted colour from `text`, which every label of the windows goes through.
  c[ImGuiCol_Text] = v4(colour::kText);
  c[ImGuiCol_TextDisabled] = v4(colour::kDim);
  c[ImGuiCol_FrameBg] = v4(colour::kLogFill);
  c[ImGuiCol_FrameBgHovered] = v4(rgb(38, 48, 64));
  c[ImGuiCol_FrameBgActive] = v4(rgb(30, 56, 104));
  c[ImGuiCol_Button] = v4(colour::kControlFill);
  c[ImGuiCol_ButtonHovered] = v4(rgb(38, 48, 64));
  c[ImGuiCol_ButtonActive] = v4(rgb(30, 56, 104));
  c[ImGuiCol_Header] = v4(rgb(30, 56, 104));
  c[ImGuiCol_HeaderHovered] = v4(rgb(38, 48, 64));
  c[ImGuiCol_HeaderActive] = v4(rgb(30, 56, 104));
  c[ImGuiCol_TextSelectedBg] = v4(rgb(30, 56, 104));
  c[ImGuiCol_CheckMark] = v4(colour::kAccent);
  c[ImGuiCol_SliderGrab] = v4(colour::kAccent);
  c[ImGuiCol_SliderGrabActive] = v4(colour::kAccent);
  c[ImGuiCol_PlotHistogram] = v4(colour::kAccent);
  c[ImGuiCol_NavHighlight] = v4(colour::kAccent);
  c[ImGuiCol_Separator] = v4(colour::kCardBorder);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = v4(colour::kControlFill);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(rgb(38, 48, 64));
  c[ImGuiCol_ScrollbarGrabActive] = v4(rgb(30, 56, 104));
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.5f);
}

}  // namespace

std::filesystem::path windows_fonts_folder(bool elevated) {
  std::wstring dir = L"C:\\Windows";
  if (elevated) {
    // The system's own folder, as the system was started: no setting of the user's changes it.
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) dir.assign(buffer, n);
  } else if (auto value = win::env_value(L"WINDIR"); value && !value->empty()) {
    dir = std::move(*value);
  }
  return std::filesystem::path(dir) / L"Fonts";
}

std::filesystem::path windows_font_path(std::string_view file) {
  return windows_fonts_folder(process_elevated()) / win::to_wide(file);
}

std::optional<std::shared_ptr<std::vector<char>>> read_font_file(const std::filesystem::path& path, bool elevated) {
  // Read with the user's own rights: a font the user installed is a file of the user's.
  const Result<std::string> bytes = elevated ? read_in_fonts_folder(path) : read_file(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::make_shared<std::vector<char>>(bytes->begin(), bytes->end());
}

std::vector<std::filesystem::path> installed_font_files(bool elevated, std::wstring_view key) {
  std::vector<std::filesystem::path> out;
  const std::wstring folder = windows_fonts_folder(elevated).native();
  const std::wstring key_text(key);
  for (const auto& [root, list] : {std::pair{HKEY_LOCAL_MACHINE, FontList::machine}, std::pair{HKEY_CURRENT_USER, FontList::user}}) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key_text.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) continue;
    for (DWORD i = 0;; ++i) {
      wchar_t name[512];
      DWORD name_len = 512;
      wchar_t value[1024];
      DWORD value_bytes = sizeof value - sizeof(wchar_t);
      DWORD type = 0;
      const LONG r = RegEnumValueW(h, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(value), &value_bytes);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
      value[value_bytes / sizeof(wchar_t)] = L'\0';
      // Bitmap and vector fonts, which the toolkit cannot read, are left out too.
      if (auto file = listed_font_file(value, list, elevated, folder)) out.emplace_back(std::move(*file));
    }
    RegCloseKey(h);
  }
  return out;
}

std::optional<std::shared_ptr<std::vector<char>>> load_font_file(const std::filesystem::path& path) {
  FileCache& cache = file_cache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.files.find(path); it != cache.files.end() && it->second) return it->second;
  // A file that could not be read is tried again later (it may have been installed since).
  auto data = read_font_file(path, process_elevated());
  if (data) ++cache.reads;
  cache.files[path] = data;
  return data;
}

std::size_t font_files_read() {
  FileCache& cache = file_cache();
  std::lock_guard lock(cache.mu);
  return cache.reads;
}

void apply_theme(float pixels_per_point) {
  const float ppp = std::max(pixels_per_point, 0.5f);
  AtlasFonts& f = atlases()[ImGui::GetIO().Fonts];
  f = AtlasFonts{};
  build_fonts(f, ppp);
  apply_shared_theme(ppp);
}

void apply_shared_theme(float pixels_per_point) {
  const float ppp = std::max(pixels_per_point, 0.5f);
  ImGui::GetIO().FontGlobalScale = 1.0f / ppp;  // fonts made in pixels, laid out in points
  apply_style();
}

bool refresh_theme_fonts(float pixels_per_point) {
  AtlasFonts* f = current_fonts();
  if (f == nullptr) return false;
  const float ppp = std::max(pixels_per_point, 0.5f);
  bool rebuild = f->ppp != ppp;
  const auto now = Clock::now();
  if (now >= f->next_settle) {
    bool changed = false;
    if (f->looking && f->looking->wait_for(0s) == std::future_status::ready) {
      changed = take_found(*f, f->looking->get());
      f->looking.reset();
    }
    if (std::exchange(f->names_fonts_grew, false)) changed = changed || !f->wants.found().empty();
    if (!f->looking && f->wants.pending()) {
      f->looking = start_look(f->wants.take(), f->fallbacks);
      f->next_settle = now + kSettleEvery;
    }
    if (changed) f->next_settle = now + kSettleEvery;
    rebuild = rebuild || changed;
  }
  if (!rebuild) return false;
  build_fonts(*f, ppp);
  ImGui::GetIO().FontGlobalScale = 1.0f / ppp;
  return true;
}

bool theme_fonts_settled() {
  const AtlasFonts* f = current_fonts();
  return f == nullptr || (!f->wants.pending() && !f->looking && !f->names_fonts_grew);
}

bool drop_theme_extras() {
  AtlasFonts* f = current_fonts();
  if (f == nullptr || f->wants.found().empty()) return false;
  f->wants.set_capacity(f->wants.found().size() / 2);
  build_atlas(*f, f->ppp);
  return true;
}

std::size_t theme_extra_glyphs() {
  const AtlasFonts* f = current_fonts();
  return f == nullptr ? 0 : f->wants.found().size();
}

void set_font_texture_side(std::uint32_t pixels) { g_texture_side.store(std::max<std::uint32_t>(pixels, 1024)); }

std::uint32_t font_texture_side() { return g_texture_side.load(); }

namespace theme_detail {
void set_elevated(std::optional<bool> elevated) { g_elevated_for_tests.store(elevated ? (*elevated ? 1 : 0) : -1); }
}  // namespace theme_detail

void forget_theme_fonts() {
  if (ImGui::GetCurrentContext() != nullptr) atlases().erase(ImGui::GetIO().Fonts);
}

SizedFont theme_font(Family family, float size) {
  const AtlasFonts* f = current_fonts();
  if (f == nullptr || f->by_size[static_cast<int>(family)].empty()) {
    return {ImGui::GetFont(), size / std::max(ImGui::GetFontSize(), 1.0f)};
  }
  const auto& sizes = f->by_size[static_cast<int>(family)];
  auto it = sizes.lower_bound(size - 0.01f);
  if (it == sizes.end()) it = std::prev(sizes.end());
  return {it->second, size / it->first};
}

bool font_has(Family family, char32_t c) { return font_has(theme_font(family, 14).font, c); }

bool font_has(const ImFont* font, char32_t c) {
  return font != nullptr && c <= 0xFFFF && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
}

const ImFont* family_font_in_use(Family family) {
  if (const AtlasFonts* f = current_fonts()) {
    const ImFont* current = ImGui::GetFont();
    if (auto it = f->keys.find(current); it != f->keys.end() && it->second.first == family) return current;
  }
  return theme_font(family, 14).font;
}

void want_glyph(char32_t c, const ImFont* font) {
  AtlasFonts* f = current_fonts();
  if (f == nullptr || f->wants.missing(c)) return;
  if (auto it = f->keys.find(font); it != f->keys.end() && names_font(it->second.first, it->second.second)) {
    if (f->names_fonts.insert(it->second).second) f->names_fonts_grew = true;
  }
  f->wants.note(c);
}

}  // namespace tndl::app::gui
