#include "tndl/app/gui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <imgui_internal.h>

#include <fmt/format.h>

#include "tndl/app/gui/portable/page_logic.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/noise.hpp"

namespace tndl::app::gui {
namespace {

// The space between a themed button's frame and its text, left and right.
constexpr float kButtonPaddingX = 14;

// Pushes the family's font at the size for the widgets drawn while it lives.
class FontScope {
 public:
  FontScope(Family family, float size) {
    const SizedFont f = theme_font(family, size);
    ImGui::PushFont(f.font);
    ImGui::SetWindowFontScale(f.scale);
  }
  ~FontScope() {
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

std::uint8_t unmultiply(std::uint8_t c, std::uint8_t a) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A button with its own colours in every state, at least `min_height` high.
bool styled_button(std::string_view label, Family family, float size, Rgba text_colour, Rgba fill,
                   std::optional<Rgba> border, float min_height, bool enabled) {
  FontScope font(family, size);
  const std::string shown = shown_text(label, family);
  const float line = ImGui::GetTextLineHeight();
  const float pad_y = std::max(ImGui::GetStyle().FramePadding.y, (min_height - line) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kButtonPaddingX, pad_y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 9);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, border ? 1.0f : 0.0f);
  const ImVec4 f = im_colour4(fill);
  ImGui::PushStyleColor(ImGuiCol_Button, f);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, f);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, f);
  ImGui::PushStyleColor(ImGuiCol_Border, border ? im_colour4(*border) : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(text_colour));
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = whole_text_button(shown);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(3);
  return clicked && enabled;
}

}  // namespace

bool whole_text_button(std::string_view shown, ImVec2 size) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  const ImVec2 ts = ImGui::CalcTextSize(begin, end, false);
  const ImVec2 pad = style.FramePadding;
  const ImVec2 frame(size.x > 0 ? size.x : ts.x + pad.x * 2, size.y > 0 ? size.y : ts.y + pad.y * 2);
  ImGui::PushID(begin, end);
  const bool clicked = ImGui::Button("##whole-text", frame);
  ImGui::PopID();
  // The text where the toolkit puts a label: aligned within the padding, clipped to the frame.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 room(max.x - min.x - pad.x * 2, max.y - min.y - pad.y * 2);
  const ImVec2 at(min.x + pad.x + std::max(0.0f, (room.x - ts.x) * style.ButtonTextAlign.x),
                  min.y + pad.y + std::max(0.0f, (room.y - ts.y) * style.ButtonTextAlign.y));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(min, max, true);
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text), begin, end);
  dl->PopClipRect();
  return clicked;
}

bool whole_text_selectable(std::string_view shown, bool selected, ImGuiSelectableFlags flags, ImVec2 size) {
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  const ImVec2 ts = ImGui::CalcTextSize(begin, end, false);
  // The toolkit puts a selectable's text at the cursor, lowered to the line's text baseline.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const ImVec2 at(cursor.x, cursor.y + ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::PushID(begin, end);
  const bool clicked =
      ImGui::Selectable("##whole-text", selected, flags, ImVec2(size.x, size.y > 0 ? size.y : ts.y));
  ImGui::PopID();
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text), begin, end);
  return clicked;
}

ImVec4 im_colour4(Rgba c) {
  return ImVec4(static_cast<float>(unmultiply(c.r, c.a)) / 255.0f, static_cast<float>(unmultiply(c.g, c.a)) / 255.0f,
                static_cast<float>(unmultiply(c.b, c.a)) / 255.0f, static_cast<float>(c.a) / 255.0f);
}

ImU32 im_colour(Rgba c) { return ImGui::ColorConvertFloat4ToU32(im_colour4(c)); }

std::string glyph(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

namespace {

// The text as `font` can show it.
std::string shown_in(std::string_view s, const ImFont* font) {
  bool plain = true;
  for (unsigned char ch : s) plain = plain && ch < 0x80;
  if (plain) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_char(s, i);
    if (c >= 0xE000 && c <= 0xF8FF && !font_has(font, c)) {
      // An icon glyph no font has is left out, with the spaces that set it off.
      while (i < s.size() && s[i] == ' ') ++i;
      continue;
    }
    if (c >= 0x80 && !font_has(font, c)) {
      switch (c) {
        case U'\u2026': out += "..."; continue;
        case U'\u201C': case U'\u201D': out += '"'; continue;
        case U'\u2018': case U'\u2019': out += '\''; continue;
        case U'\u2013': case U'\u2014': out += '-'; continue;
        case U'\u25CF': out += "o"; continue;
        case U'\u2022': out += "\u00b7"; continue;
        default:
          // Looked for in the Windows fonts (a name in another script).
          want_glyph(c, font);
          break;
      }
    }
    out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string shown_text(std::string_view s, Family family) { return shown_in(s, family_font_in_use(family)); }

ImVec2 text_size(std::string_view s, Family family, float size) {
  const SizedFont f = theme_font(family, size);
  const std::string shown = shown_in(s, f.font);
  return f.font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
}

void text(std::string_view s, const TextStyle& style) {
  FontScope font(style.family, style.size);
  const std::string shown = shown_text(s, style.family);
  // The theme's text colour is the controls'; a label is muted unless it says otherwise.
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(style.colour.value_or(colour::kMuted)));
  // Wrapped at the wrap position when one is set (in cards).
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
}

void semibold_text(std::string_view s, float size) { text(s, {Family::Semibold, size, colour::kText}); }

void icon_text(char32_t code_point, float size, Rgba colour) { text(glyph(code_point), {Family::Icons, size, colour}); }

void status_dot(Rgba colour, float size) {
  if (font_has(Family::Proportional, U'\u25CF')) {
    text("\u25CF", {Family::Proportional, size, colour});
    return;
  }
  // Without the glyph, the same dot drawn.
  const float h = text_size("A", Family::Proportional, size).y;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(h * 0.7f, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + h * 0.35f, at.y + h * 0.55f), h * 0.3f, im_colour(colour));
}

void draw_text_left_middle(ImDrawList* dl, Vec2 at, std::string_view s, Family family, float size, Rgba colour) {
  const SizedFont f = theme_font(family, size);
  const std::string shown = shown_in(s, f.font);
  const ImVec2 ts = f.font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
  dl->AddText(f.font, size, ImVec2(at.x, at.y - ts.y / 2), im_colour(colour), shown.data(), shown.data() + shown.size());
}

void draw_text_centred(ImDrawList* dl, Vec2 centre, std::string_view s, Family family, float size, Rgba colour) {
  const SizedFont f = theme_font(family, size);
  const std::string shown = shown_in(s, f.font);
  const ImVec2 ts = f.font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
  dl->AddText(f.font, size, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), im_colour(colour), shown.data(),
              shown.data() + shown.size());
}

std::string elide(std::string_view s, Family family, float size, float max_width) {
  return elide_to_width(s, max_width, [&](std::string_view t) { return text_size(t, family, size).x; });
}

bool primary_button(char32_t icon, std::string_view label, bool enabled) {
  return styled_button(fmt::format("{}  {}", glyph(icon), label), Family::Semibold, 14, colour::kWhite, colour::kAccent,
                       std::nullopt, 34, enabled);
}

bool secondary_button(std::string_view label, bool enabled) {
  return styled_button(label, Family::Proportional, 13.5f, colour::kText, colour::kControlFill, colour::kControlBorder,
                       32, enabled);
}

namespace {
// styled_button's frame: the text and its padding on either side.
float styled_button_width(std::string_view label, Family family, float size) {
  return std::ceil(text_size(label, family, size).x) + kButtonPaddingX * 2;
}
}  // namespace

float primary_button_width(char32_t icon, std::string_view label) {
  return styled_button_width(fmt::format("{}  {}", glyph(icon), label), Family::Semibold, 14);
}

float secondary_button_width(std::string_view label) { return styled_button_width(label, Family::Proportional, 13.5f); }

bool danger_button(std::string_view label) {
  return styled_button(label, Family::Proportional, 13.5f, colour::kRed, Rgba{24, 9, 9, 26}, Rgba{121, 43, 45, 128}, 32,
                       true);
}

float pill_width(std::string_view s) { return text_size(s, Family::Semibold, 12).x + 20; }

void status_pill(std::string_view s, Rgba colour) {
  const ImVec2 ts = text_size(s, Family::Semibold, 12);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(ts.x + 20, ts.y + 6);
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(at.x + size.x, at.y + size.y);
  const float r = size.y / 2;
  dl->AddRectFilled(at, max, im_colour(pill_fill(colour)), r);
  dl->AddRect(at, max, im_colour(pill_border(colour)), r, 0, 1.0f);
  const SizedFont f = theme_font(Family::Semibold, 12);
  const std::string shown = shown_in(s, f.font);
  dl->AddText(f.font, 12, ImVec2(at.x + 10, at.y + 3), im_colour(colour), shown.data(), shown.data() + shown.size());
}

void section_header(char32_t icon, std::string_view title, std::string_view description) {
  icon_text(icon, 16, colour::kAccent);
  ImGui::SameLine();
  text(title, {Family::Semibold, 15.5f, colour::kText});
  text(description, {Family::Proportional, 12.5f, colour::kDim});
  vspace(6);
}

void toggle_row(bool& value, std::string_view label, std::string_view hint) {
  ImGui::PushID(label.data(), label.data() + label.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("switch", ImVec2(36, 20))) value = !value;
  const bool hovered = ImGui::IsItemHovered();
  // The knob slides: t moves towards the value over the animation time, eased out.
  float& t = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("t"), value ? 1.0f : 0.0f);
  const float step = ImGui::GetIO().DeltaTime / 0.1f;
  t = value ? std::min(1.0f, t + step) : std::max(0.0f, t - step);
  const float x = t - 1.0f;
  const float e = 1.0f + x * x * x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(at.x + 36, at.y + 20);
  dl->AddRectFilled(at, max, im_colour(track_colour(e)), 10);
  if (hovered) dl->AddRect(at, max, im_colour(colour::kMuted), 10, 0, 1.0f);
  const float cx = (at.x + 10) * (1 - e) + (max.x - 10) * e;
  dl->AddCircleFilled(ImVec2(cx, at.y + 10), 7, im_colour(colour::kWhite));
  ImGui::SameLine(0, 4);
  ImGui::BeginGroup();
  text(label, {Family::Proportional, 13.5f, colour::kText});
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) value = !value;
  if (!hint.empty()) text(hint, {Family::Proportional, 12.5f, colour::kDim});
  ImGui::EndGroup();
  vspace(4);
  ImGui::PopID();
}

namespace {
// The right edges of the contents of the cards being drawn, innermost last.
std::vector<float>& card_right_edges() {
  static std::vector<float> edges;
  return edges;
}
}  // namespace

float card_avail_width() {
  const float avail = ImGui::GetContentRegionAvail().x;
  const auto& edges = card_right_edges();
  if (edges.empty()) return avail;
  return std::max(std::min(avail, edges.back() - ImGui::GetCursorScreenPos().x), 1.0f);
}

Card::Card(const CardStyle& style, float width, float min_height) : style_(style), min_height_(min_height) {
  start_ = ImGui::GetCursorScreenPos();
  width_ = width > 0 ? width : card_avail_width();
  inner_width_ = std::max(width_ - style_.margin.left - style_.margin.right, 1.0f);
  card_right_edges().push_back(start_.x + style_.margin.left + inner_width_);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.Split(dl, 2);
  splitter_.SetCurrentChannel(dl, 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.margin.left, start_.y + style_.margin.top));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + inner_width_);
}

Card::~Card() {
  card_right_edges().pop_back();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float content_bottom = ImGui::GetItemRectMax().y;
  const float height = std::max(content_bottom + style_.margin.bottom - start_.y, min_height_);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(dl, 0);
  const ImVec2 max(start_.x + width_, start_.y + height);
  dl->AddRectFilled(start_, max, im_colour(style_.fill), style_.radius);
  dl->AddRect(start_, max, im_colour(style_.border), style_.radius, 0, 1.0f);
  splitter_.Merge(dl);
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(width_, height));
}

Column::Column(float width) {
  card_right_edges().push_back(ImGui::GetCursorScreenPos().x + width);
  ImGui::BeginGroup();
}

Column::~Column() {
  ImGui::EndGroup();
  card_right_edges().pop_back();
}

Panel::Panel(const char* id, const Box& box, Rgba fill, std::optional<Rgba> border, Margins margin, bool scroll) {
  ImGui::SetNextWindowPos(im(box.min));
  ImGui::SetNextWindowSize(ImVec2(std::max(box.width(), 1.0f), std::max(box.height(), 1.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border ? 1.0f : 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, im_colour4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, border ? im_colour4(*border) : ImVec4(0, 0, 0, 0));
  constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
                                      ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavFocus;
  ImGui::Begin(id, nullptr, kFixed);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  ImGui::SetCursorPos(ImVec2(margin.left, margin.top));
  const ImVec2 inner(std::max(box.width() - margin.left - margin.right, 1.0f),
                     std::max(box.height() - margin.top - margin.bottom, 1.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("inner", inner, false,
                    scroll ? ImGuiWindowFlags_None : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
}

Panel::~Panel() {
  ImGui::EndChild();
  ImGui::End();
}

void hand_when_hovered() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// A one-line text field on a std::string, with a hint, in the family at the size.
bool text_field(const char* id, std::string& value, const char* hint, Family family, float size, float width,
                std::size_t capacity, ImGuiInputTextCallback callback, ImGuiInputTextFlags flags) {
  std::vector<char> buffer(std::max(capacity, value.size()) + 1, '\0');
  std::copy(value.begin(), value.end(), buffer.begin());
  const SizedFont f = theme_font(family, size);
  ImGui::PushFont(f.font);
  ImGui::SetWindowFontScale(f.scale);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(colour::kText));
  ImGui::SetNextItemWidth(width);
  const bool changed = ImGui::InputTextWithHint(id, hint, buffer.data(), buffer.size(),
                                                flags | (callback ? ImGuiInputTextFlags_CallbackEdit : 0), callback);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  if (changed) value.assign(buffer.data());
  return changed;
}

namespace {

// The largest text any field edits, in bytes; the toolkit's shared buffers are made for it.
constexpr int kLargestField = 4096;

void zero_from(ImVector<char>& v, int from) {
  if (v.Data != nullptr && from < v.Capacity) secure_wipe(v.Data + std::max(from, 0), static_cast<std::size_t>(v.Capacity - std::max(from, 0)));
}
void zero_from(ImVector<ImWchar>& v, int from) {
  if (v.Data != nullptr && from < v.Capacity) {
    secure_wipe(v.Data + std::max(from, 0), static_cast<std::size_t>(v.Capacity - std::max(from, 0)) * sizeof(ImWchar));
  }
}

// Wipes the toolkit's copies of the field's text once the field stopped being edited: all of
// them while the shared state is still the field's, else what the next field left of them.
void wipe_field_state(SecretText& value, ImGuiID id) {
  ImGuiContext& g = *GImGui;
  ImGuiInputTextState& st = g.InputTextState;
  if (g.ActiveId == id) {
    value.editing = true;
    return;
  }
  if (!value.editing) return;
  value.editing = false;
  if (st.ID == id) {
    zero_from(st.TextW, 0);
    zero_from(st.TextA, 0);
    zero_from(st.InitialTextA, 0);
    secure_wipe(&st.Stb.undostate, sizeof st.Stb.undostate);
    st.CurLenW = st.CurLenA = 0;
    st.ID = 0;  // never resumed with the old cursor and undo steps
    return;
  }
  // Another field took the shared state in this frame: only the ends beyond its own text can
  // still hold the password, and the undo characters, which it has not used yet. Its UTF-8
  // copy is its own only once it was edited: until then all of it is the password's.
  zero_from(st.TextW, st.CurLenW + 1);
  zero_from(st.TextA, st.TextAIsValid ? st.CurLenA + 1 : 0);
  zero_from(st.InitialTextA, static_cast<int>(st.InitialTextA.Data != nullptr ? std::strlen(st.InitialTextA.Data) + 1 : 0));
  if (st.Stb.undostate.undo_char_point == 0) secure_wipe(st.Stb.undostate.undo_char, sizeof st.Stb.undostate.undo_char);
}

// The toolkit's queue of typed characters, which the field being edited took in this frame: its
// memory still holds them after the frame empties it.
void wipe_typed_characters() {
  ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
  zero_from(queue, 0);
  queue.resize(0);
}

// Escape in the field: the text it had when the field was entered comes back, as the toolkit
// would do it, but in place (the toolkit makes a copy of that text on the heap for its undo
// steps, and frees it unwiped), and the field stops being edited.
void cancel_secret_edit(SecretText& value, ImGuiID id) {
  ImGuiContext& g = *GImGui;
  const ImGuiInputTextState& st = g.InputTextState;
  if (st.ID == id && st.InitialTextA.Data != nullptr) {
    value.wipe();
    const std::size_t n = std::min(std::strlen(st.InitialTextA.Data), value.buffer_size() - 1);
    std::memcpy(value.data(), st.InitialTextA.Data, n);
  }
  ImGui::ClearActiveID();
  wipe_field_state(value, id);
}

}  // namespace

void secret_field(const char* id, SecretText& value, const char* hint, float width) {
  ImGuiInputTextState& st = GImGui->InputTextState;
  const ImGuiID item = ImGui::GetID(id);
  if (GImGui->ActiveId == item && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    cancel_secret_edit(value, item);
  }
  // Buffers large enough for every field, made once: editing never reallocates them.
  if (st.TextW.Capacity < kLargestField + 1) st.TextW.reserve(kLargestField + 1);
  if (st.TextA.Capacity < (kLargestField + 1) * 4 + 1) st.TextA.reserve((kLargestField + 1) * 4 + 1);
  if (st.InitialTextA.Capacity < kLargestField + 1) st.InitialTextA.reserve(kLargestField + 1);
  const SizedFont f = theme_font(Family::Proportional, 14);
  ImGui::PushFont(f.font);
  ImGui::SetWindowFontScale(f.scale);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour4(colour::kText));
  ImGui::SetNextItemWidth(width);
  ImGui::InputTextWithHint(id, hint, value.data(), value.buffer_size(), ImGuiInputTextFlags_Password);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  if (GImGui->ActiveId == ImGui::GetItemID()) wipe_typed_characters();
  wipe_field_state(value, ImGui::GetItemID());
}

void forget_secret_field(SecretText& value) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = g.InputTextState.ID;
  if (value.editing && g.ActiveId == id) ImGui::ClearActiveID();
  wipe_field_state(value, id);
}

void spinner_row(std::string_view label, float size, Rgba colour) {
  // A turning arc beside the text.
  const float r = size * 0.45f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(r * 2 + 2, size + 2));
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(ImVec2(at.x + r + 1, at.y + size / 2 + 2), r, t, t + 4.2f, 16);
  dl->PathStroke(im_colour(colour), 0, 2.0f);
  ImGui::SameLine();
  text(label, {Family::Proportional, size, colour});
}

void vspace(float points) {
  // The toolkit puts its item spacing after every item, a spacer too, and takes a spacer lower
  // than nothing as nothing: a smaller space starts the spacer higher up.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  if (points < spacing) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points - spacing);
  ImGui::Dummy(ImVec2(0, std::max(points - spacing, 0.0f)));
}

void same_line_at(float x) {
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
}

}  // namespace tndl::app::gui
