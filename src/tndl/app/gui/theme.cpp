#include "tndl/app/gui/theme.hpp"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include <imgui.h>

#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/win/system/win_util.hpp"

namespace tndl::app::gui {
namespace {

// The sizes each family is made at, in points: those the windows use. A text at another size
// scales the next larger one (or the largest). Every size is a font of its own in the atlas,
// so the lists stay short.
struct FamilySizes {
  Family family;
  std::vector<float> sizes;
};
const std::vector<FamilySizes>& family_sizes() {
  static const std::vector<FamilySizes> sizes{
      {Family::Proportional, {10, 10.5f, 11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 15.5f, 18}},
      {Family::Semibold, {9.5f, 11.5f, 12, 13.5f, 14, 14.5f, 15.5f, 16, 18, 21, 22, 30}},
      {Family::Icons, {13, 14, 15, 16, 17, 24, 26, 34}},
      {Family::Monospace, {12.5f, 13, 18}},
  };
  return sizes;
}

// Latin, Latin-1, the punctuation of the texts (dashes, quotes, "·", "…", "●") and the icon
// glyphs the windows show (private-use code points of the Windows icon fonts).
constexpr ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x2193, 0x25CF, 0x25CF, 0};
constexpr ImWchar kIconRanges[] = {
    0xE192, 0xE192, 0xE710, 0xE711, 0xE713, 0xE713, 0xE71D, 0xE71D, 0xE72A, 0xE72A, 0xE72E, 0xE72E,
    0xE734, 0xE734, 0xE73E, 0xE73E, 0xE76C, 0xE76C, 0xE7BA, 0xE7BA, 0xE7C4, 0xE7C4, 0xE7C9, 0xE7C9,
    0xE7F4, 0xE7F4, 0xE839, 0xE839, 0xE896, 0xE896, 0xE898, 0xE898, 0xE8B7, 0xE8B7, 0xE8EA, 0xE8EA,
    0xE946, 0xE946, 0xE9D9, 0xE9D9, 0xEA18, 0xEA18, 0xEA3A, 0xEA3B, 0};

struct Fonts {
  std::map<float, ImFont*> by_size[4];
  bool has_text = false;
  bool has_semibold = false;
  bool has_mono = false;
  bool has_icons = false;
};

Fonts& fonts_of_context() {
  static std::map<ImGuiContext*, Fonts> all;
  return all[ImGui::GetCurrentContext()];
}

ImVec4 v4(Rgba c) {
  return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
                static_cast<float>(c.a) / 255.0f);
}

// Every file the process read stays alive for its atlases.
std::vector<std::shared_ptr<std::vector<char>>>& kept_files() {
  static std::vector<std::shared_ptr<std::vector<char>>> files;
  return files;
}

ImFont* add_file(const std::shared_ptr<std::vector<char>>& data, float pixels, bool merge, const ImWchar* ranges) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.MergeMode = merge;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data->data(), static_cast<int>(data->size()), pixels, &cfg, ranges);
}

ImFont* add_builtin(float pixels, bool merge) {
  ImFontConfig cfg;
  cfg.SizePixels = pixels;
  cfg.MergeMode = merge;
  return ImGui::GetIO().Fonts->AddFontDefault(&cfg);
}

}  // namespace

std::filesystem::path windows_font_path(std::string_view file) {
  std::wstring dir = L"C:\\Windows";
  if (auto value = win::env_value(L"WINDIR"); value && !value->empty()) dir = std::move(*value);
  return std::filesystem::path(dir) / L"Fonts" / win::to_wide(file);
}

std::optional<std::shared_ptr<std::vector<char>>> load_font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto data = std::make_shared<std::vector<char>>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::nullopt;
  if (data->empty()) return std::nullopt;
  return data;
}

void apply_theme(float pixels_per_point) {
  const float ppp = std::max(pixels_per_point, 0.5f);
  auto text = load_font_file(windows_font_path("segoeui.ttf"));
  auto semibold = load_font_file(windows_font_path("seguisb.ttf"));
  auto mono = load_font_file(windows_font_path("consola.ttf"));
  std::vector<std::shared_ptr<std::vector<char>>> icons;
  for (const char* file : {"SegoeIcons.ttf", "segmdl2.ttf"}) {
    if (auto f = load_font_file(windows_font_path(file))) icons.push_back(*f);
  }
  for (auto* f : {&text, &semibold, &mono}) {
    if (*f) kept_files().push_back(**f);
  }
  for (const auto& f : icons) kept_files().push_back(f);

  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  Fonts& fonts = fonts_of_context();
  fonts = Fonts{};
  fonts.has_text = text.has_value();
  fonts.has_semibold = semibold.has_value();
  fonts.has_mono = mono.has_value();
  fonts.has_icons = !icons.empty();

  // Each family at each size is one ImGui font of its own: the family's first font, then its
  // fallbacks merged into it (ImGui keeps a glyph of an earlier font).
  auto make = [&](Family family, float points) {
    const float px = points * ppp;
    ImFont* font = nullptr;
    auto proportional = [&](bool merge) {
      ImFont* f = text ? add_file(*text, px, merge, kTextRanges) : add_builtin(px, merge);
      return f;
    };
    auto add_icons = [&](bool merge) {
      ImFont* f = nullptr;
      for (const auto& file : icons) {
        ImFont* g = add_file(file, px, merge || f != nullptr, kIconRanges);
        if (f == nullptr) f = g;
      }
      return f;
    };
    switch (family) {
      case Family::Proportional:
        font = proportional(false);
        add_icons(true);
        break;
      case Family::Semibold:
        font = semibold ? add_file(*semibold, px, false, kTextRanges) : nullptr;
        if (font == nullptr) {
          font = proportional(false);
        } else {
          proportional(true);
        }
        add_icons(true);
        break;
      case Family::Icons:
        font = add_icons(false);
        if (font == nullptr) {
          font = proportional(false);
        } else {
          proportional(true);
        }
        break;
      case Family::Monospace:
        font = mono ? add_file(*mono, px, false, kTextRanges) : add_builtin(px, false);
        break;
    }
    fonts.by_size[static_cast<int>(family)][points] = font;
  };
  // The body text first: ImGui's default font is the first one added.
  make(Family::Proportional, 14);
  for (const FamilySizes& f : family_sizes()) {
    for (float size : f.sizes) {
      if (f.family != Family::Proportional || size != 14) make(f.family, size);
    }
  }
  io.Fonts->Build();
  io.FontGlobalScale = 1.0f / ppp;  // fonts made in pixels, laid out in points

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
  c[ImGuiCol_Text] = v4(colour::kMuted);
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

SizedFont theme_font(Family family, float size) {
  const auto& sizes = fonts_of_context().by_size[static_cast<int>(family)];
  if (sizes.empty()) return {ImGui::GetFont(), size / std::max(ImGui::GetFontSize(), 1.0f)};
  auto it = sizes.lower_bound(size - 0.01f);
  if (it == sizes.end()) it = std::prev(sizes.end());
  return {it->second, size / it->first};
}

bool font_has(Family family, char32_t c) {
  const SizedFont f = theme_font(family, 14);
  if (f.font == nullptr || c > 0xFFFF) return false;
  return f.font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
}

}  // namespace tndl::app::gui
