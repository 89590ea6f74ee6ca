// The theme on a GUI context of its own, without a window: the colours of labels and controls,
// the spaces between items, the sizes the fonts are made at, the font files read once per
// process, and the characters of names looked for in the Windows fonts. The Windows font folder
// is a stand-in made of the fonts that Windows lists as installed (Wine lists the system's
// DejaVu fonts).

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/app/gui/theme.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

// The file of an installed font, by its name in Windows' list.
std::optional<std::filesystem::path> installed_font(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", name, RRF_RT_REG_SZ,
                   nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::filesystem::path p(value);
  if (p.is_relative()) p = windows_font_path(win::from_wide_lossy(p.native()));
  if (!std::filesystem::exists(p)) return std::nullopt;
  return p;
}

// A Windows folder whose Fonts hold stand-ins: the text fonts are a font without Hebrew, and
// the symbol font of the fallback list is one with it. WINDIR points at it while it lives, and the
// theme takes this process for one without elevation, which alone goes by WINDIR (Wine runs every
// process elevated).
class StandInFonts {
 public:
  StandInFonts() {
    theme_detail::set_elevated(false);
    const auto mono = installed_font(L"DejaVu Sans Mono (TrueType)");
    const auto sans = installed_font(L"DejaVu Sans (TrueType)");
    if (!mono || !sans) return;
    const auto fonts = dir_.path() / "Fonts";
    std::filesystem::create_directories(fonts);
    for (const char* file : {"segoeui.ttf", "seguisb.ttf", "consola.ttf"}) std::filesystem::copy_file(*mono, fonts / file);
    std::filesystem::copy_file(*sans, fonts / "seguisym.ttf");
    old_ = win::env_value(L"WINDIR");
    SetEnvironmentVariableW(L"WINDIR", dir_.path().c_str());
    ready_ = true;
  }
  ~StandInFonts() {
    if (ready_) SetEnvironmentVariableW(L"WINDIR", old_ ? old_->c_str() : nullptr);
    theme_detail::set_elevated(std::nullopt);
  }
  bool ready() const { return ready_; }

 private:
  testing::ScratchDir dir_;
  std::optional<std::wstring> old_;
  bool ready_ = false;
};

// A GUI context with the theme, current while it lives.
class ThemedContext {
 public:
  explicit ThemedContext(float scale = 1) : ctx_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme(scale);
  }
  ~ThemedContext() {
    ImGui::SetCurrentContext(ctx_);
    forget_theme_fonts();
    ImGui::DestroyContext(ctx_);
  }
  // One frame: `draw` runs inside a window (which ImGui draws from its second frame on).
  void frame(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("test");
    draw();
    ImGui::End();
    ImGui::Render();
  }

 private:
  ImGuiContext* ctx_;
};

// The colour of the last vertex an item added to the window's draw list: its text's.
ImU32 last_colour_of(const std::function<void()>& item) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const int before = dl->VtxBuffer.Size;
  item();
  return dl->VtxBuffer.Size > before ? dl->VtxBuffer.back().col : 0;
}

TEST(ThemeTest, ToolkitButtonsDrawInTheControlColourAndLabelsInTheMutedOne) {
  ThemedContext ctx;
  ImU32 button = 0;
  ImU32 whole = 0;
  ImU32 check = 0;
  ImU32 label = 0;
  ImU32 coloured = 0;
  ctx.frame([] {});
  ctx.frame([&] {
    button = last_colour_of([] { ImGui::Button("Decline"); });
    // The buttons that show a whole name (one with "##" in it) draw their label themselves.
    whole = last_colour_of([] { whole_text_button("Lab##2"); });
    check = last_colour_of([] {
      bool b = false;
      ImGui::Checkbox("Ticked", &b);
    });
    label = last_colour_of([] { text("a label"); });
    coloured = last_colour_of([] { text("amber", {Family::Proportional, 14, colour::kAmber}); });
  });
  EXPECT_EQ(button, im_colour(colour::kText));
  EXPECT_EQ(whole, im_colour(colour::kText));
  EXPECT_EQ(check, im_colour(colour::kText));
  EXPECT_EQ(label, im_colour(colour::kMuted));
  EXPECT_EQ(coloured, im_colour(colour::kAmber));
}

TEST(ThemeTest, TheLargeCodesAndKeysAreMadeAtTheirOwnSizesNotStretched) {
  ThemedContext ctx(1.5f);
  for (float size : {11.0f, 11.5f, 12.5f, 14.0f, 18.0f, 19.0f, 22.0f, 26.0f, 30.0f}) {
    const SizedFont f = theme_font(Family::Monospace, size);
    ASSERT_NE(f.font, nullptr);
    EXPECT_FLOAT_EQ(f.scale, 1) << size;
    EXPECT_FLOAT_EQ(f.font->FontSize, size * 1.5f) << size;
  }
}

TEST(ThemeTest, FontFilesAreReadOncePerProcessWhateverTheNumberOfWindows) {
  StandInFonts fonts;
  if (!fonts.ready()) GTEST_SKIP() << "no installed DejaVu fonts to stand in for the Windows fonts";
  std::size_t after_first = 0;
  {
    ThemedContext first;
    after_first = font_files_read();
    EXPECT_TRUE(font_has(Family::Proportional, U'a'));
  }
  for (int i = 0; i < 3; ++i) ThemedContext another;
  EXPECT_EQ(font_files_read(), after_first);
}

// Lets the fonts settle: the characters asked for are looked for on a thread of their own and
// made into the fonts at most once a second. True when the fonts were made again meanwhile.
bool settle_fonts(float scale = 1) {
  bool made = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    made = refresh_theme_fonts(scale) || made;
    if (theme_fonts_settled()) break;
    std::this_thread::sleep_for(20ms);
  }
  return made;
}

bool has_at(Family family, float size, char32_t c) { return font_has(theme_font(family, size).font, c); }

// The largest texture side of the graphics card while it lives.
class CardTexture {
 public:
  explicit CardTexture(std::uint32_t side) : old_(font_texture_side()) { set_font_texture_side(side); }
  ~CardTexture() { set_font_texture_side(old_); }

 private:
  std::uint32_t old_;
};

TEST(ThemeTest, NamesInOtherAlphabetsAreDrawnAndOtherScriptsAreLookedForInTheWindowsFonts) {
  StandInFonts fonts;
  if (!fonts.ready()) GTEST_SKIP() << "no installed DejaVu fonts to stand in for the Windows fonts";
  const CardTexture card(16384);
  ThemedContext ctx;
  // Latin with its extensions, Greek and Cyrillic are in the text fonts from the start.
  for (char32_t c : {U'\u0141', U'\u0159', U'\u011f', U'\u0219', U'\u03a9', U'\u0416', U'\u0491'}) {
    for (Family f : {Family::Proportional, Family::Semibold, Family::Monospace}) {
      EXPECT_TRUE(font_has(f, c)) << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_FALSE(settle_fonts());  // nothing asked for: nothing made again
  // A Vietnamese name: beyond the characters made at the start, found in the text font itself,
  // and made only into the font the name was drawn in.
  ASSERT_FALSE(font_has(Family::Proportional, U'\u1ec7'));
  ctx.frame([] { text("Vi\u1ec7t"); });
  EXPECT_TRUE(settle_fonts());
  EXPECT_TRUE(has_at(Family::Proportional, 14, U'\u1ec7'));
  EXPECT_FALSE(has_at(Family::Semibold, 14, U'\u1ec7'));
  EXPECT_FALSE(has_at(Family::Proportional, 16, U'\u1ec7'));
  // A Hebrew name drawn in three families: the text font lacks it, a font of the fallback list
  // has it.
  const char32_t alef = U'\u05d0';
  ASSERT_FALSE(font_has(Family::Proportional, alef));
  ctx.frame([] {
    for (Family f : {Family::Proportional, Family::Semibold, Family::Monospace}) text("\u05d0\u05d1\u05d2", {f, 14});
  });
  EXPECT_TRUE(settle_fonts());
  for (Family f : {Family::Proportional, Family::Semibold, Family::Monospace}) EXPECT_TRUE(has_at(f, 14, alef));
  EXPECT_TRUE(font_has(Family::Proportional, U'\u05d2'));
  EXPECT_TRUE(has_at(Family::Semibold, 14, U'\u1ec7'));  // what was found goes into every font names asked in
  EXPECT_FALSE(has_at(Family::Semibold, 17, alef));
  // Characters no font has (code points nothing is assigned to): asked for once, then left to
  // the toolkit's "?" without making the fonts again frame after frame.
  ctx.frame([] { text("\u2fe0\u2fe1"); });
  EXPECT_FALSE(settle_fonts());
  ctx.frame([] { text("\u2fe0\u2fe1"); });
  EXPECT_TRUE(theme_fonts_settled());
  EXPECT_FALSE(settle_fonts());
  EXPECT_FALSE(font_has(Family::Proportional, U'\u2fe0'));
  EXPECT_TRUE(font_has(Family::Proportional, alef));  // what was found stays
  // A scale change makes every font again, with what was found.
  EXPECT_TRUE(refresh_theme_fonts(2));
  EXPECT_FLOAT_EQ(theme_font(Family::Proportional, 14).font->FontSize, 28);
  EXPECT_TRUE(font_has(Family::Proportional, alef));
}

TEST(ThemeTest, TheAtlasStaysWithinTheCardsLargestTextureLeavingOutTheOldestCharactersFound) {
  StandInFonts fonts;
  if (!fonts.ready()) GTEST_SKIP() << "no installed DejaVu fonts to stand in for the Windows fonts";
  const CardTexture card(4096);
  ThemedContext ctx;
  // Names in the many scripts and signs the stand-in fonts have, drawn at every size of two
  // families: far more than the card's texture holds.
  std::string names;
  std::size_t wanted = 0;
  for (const auto& [first, last] : {std::pair{0x0180, 0x02AF}, std::pair{0x1E00, 0x1FFE}, std::pair{0x2200, 0x22FF},
                                    std::pair{0x2500, 0x257F}}) {
    for (char32_t c = first; c <= static_cast<char32_t>(last); ++c, ++wanted) append_utf8(names, c);
  }
  ctx.frame([&] {
    for (float size : {10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f, 18.0f}) {
      text(names, {Family::Proportional, size});
      text(names, {Family::Semibold, size * 1.2f});
    }
  });
  EXPECT_TRUE(settle_fonts());
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_LE(atlas.TexWidth, 4096);
  EXPECT_LE(atlas.TexHeight, 4096);
  const std::size_t kept = theme_extra_glyphs();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, wanted);
  // The newest characters are the ones kept (those found at once, in the order of their code).
  EXPECT_TRUE(has_at(Family::Proportional, 14, U'\u2500'));
  EXPECT_FALSE(has_at(Family::Proportional, 14, U'\u0180'));
  // A card that refuses the atlas all the same: half of them go each time.
  EXPECT_TRUE(drop_theme_extras());
  EXPECT_EQ(theme_extra_glyphs(), kept / 2);
  EXPECT_TRUE(has_at(Family::Proportional, 14, U'\u2500'));
}

// Values of a registry key of this test below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, gone
// again when it ends.
class FontLists {
 public:
  FontLists() : key_(L"Software\\Tandrel-test\\fonts-" + std::to_wstring(GetCurrentProcessId())) {}
  ~FontLists() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) RegDeleteTreeW(root, key_.c_str());
  }
  bool add(HKEY root, const std::wstring& name, const std::wstring& value) {
    return RegSetKeyValueW(root, key_.c_str(), name.c_str(), REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  const std::wstring& key() const { return key_; }

 private:
  std::wstring key_;
};

// A font file put in the system's font folder while it lives.
class SystemFont {
 public:
  SystemFont(const std::filesystem::path& folder, const std::filesystem::path& from)
      : path_(folder / (L"tndl-test-" + std::to_wstring(GetCurrentProcessId()) + L".ttf")) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ready_ = std::filesystem::copy_file(from, path_, std::filesystem::copy_options::overwrite_existing, ec);
  }
  ~SystemFont() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  bool ready() const { return ready_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool ready_ = false;
};

// An elevated app parses only fonts that only administrators may have put in place: the machine's
// list, files right in the system's own font folder (not the one WINDIR names, which the user may
// set for elevated programs too). Without elevation, every list and the folder WINDIR names.
TEST(ThemeTest, ElevatedOnlyTheMachinesFontsInTheSystemsFontFolderAreRead) {
  const auto system_windows = win::env_value(L"SystemRoot");
  StandInFonts fonts;
  if (!fonts.ready() || !system_windows) GTEST_SKIP() << "no installed DejaVu fonts to stand in for the Windows fonts";
  const std::filesystem::path stand_in = windows_fonts_folder(false);
  const std::filesystem::path system = windows_fonts_folder(true);
  EXPECT_EQ(system, std::filesystem::path(*system_windows) / L"Fonts");
  EXPECT_NE(system, stand_in);
  EXPECT_EQ(windows_font_path("segoeui.ttf"), stand_in / L"segoeui.ttf");  // this process is not elevated

  const SystemFont machine_font(system, stand_in / L"seguisym.ttf");
  ASSERT_TRUE(machine_font.ready());
  const std::wstring name = machine_font.path().filename().native();
  const std::wstring users_font = (stand_in / L"seguisym.ttf").native();
  FontLists lists;
  ASSERT_TRUE(lists.add(HKEY_LOCAL_MACHINE, L"by name", name));
  ASSERT_TRUE(lists.add(HKEY_LOCAL_MACHINE, L"by path", machine_font.path().native()));
  ASSERT_TRUE(lists.add(HKEY_LOCAL_MACHINE, L"elsewhere", users_font));
  ASSERT_TRUE(lists.add(HKEY_LOCAL_MACHINE, L"out again", (system / L".." / L".." / stand_in.relative_path()).native() +
                                                            L"\\seguisym.ttf"));
  ASSERT_TRUE(lists.add(HKEY_LOCAL_MACHINE, L"bitmap", L"sserife.fon"));
  ASSERT_TRUE(lists.add(HKEY_CURRENT_USER, L"the user's", users_font));
  ASSERT_TRUE(lists.add(HKEY_CURRENT_USER, L"the user's by name", name));

  const auto elevated = installed_font_files(true, lists.key());
  EXPECT_EQ(elevated, (std::vector<std::filesystem::path>{machine_font.path(), machine_font.path()}));
  const auto plain = installed_font_files(false, lists.key());
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), std::filesystem::path(users_font)), 2);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), stand_in / name), 2);

  // The files themselves: elevated, only one right in the system's folder is read.
  const auto in_system = read_font_file(machine_font.path(), true);
  ASSERT_TRUE(in_system);
  EXPECT_TRUE(looks_like_font(**in_system));
  EXPECT_FALSE(read_font_file(users_font, true));
  EXPECT_FALSE(read_font_file(system / L"missing.ttf", true));
  EXPECT_TRUE(read_font_file(users_font, false));
}

// The spaces the pages put between items come on top of the theme's item spacing (8 points):
// a space of 4 leaves 12, a space of -4 leaves 4, whatever the size, and at the top of a card
// the first item stands that far down.
TEST(ThemeTest, ASpaceBetweenItemsComesOnTopOfTheItemSpacing) {
  ThemedContext ctx;
  ctx.frame([] {});
  for (float space : {-4.0f, 0.0f, 1.0f, 2.0f, 4.0f, 6.0f, 8.0f, 10.0f, 22.0f}) {
    float gap = 0;
    float first = 0;
    ctx.frame([&] {
      ImGui::Dummy(ImVec2(40, 20));
      const float above = ImGui::GetItemRectMax().y;
      vspace(space);
      ImGui::Dummy(ImVec2(40, 20));
      gap = ImGui::GetItemRectMin().y - above;
      ImGui::BeginGroup();
      const float top = ImGui::GetCursorScreenPos().y;
      vspace(space);
      ImGui::Dummy(ImVec2(40, 20));
      first = ImGui::GetItemRectMin().y - top;
      ImGui::EndGroup();
    });
    EXPECT_FLOAT_EQ(gap, 8 + space) << space;
    EXPECT_FLOAT_EQ(first, space) << space;
  }
}

}  // namespace
}  // namespace tndl::app::gui
