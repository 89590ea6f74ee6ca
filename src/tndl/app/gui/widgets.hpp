#pragma once
// The shared widgets of every window of the program: styled text, the buttons, the pills, the
// icon glyphs, section headers, toggle rows, shortened texts, cards and panels. Each draws at
// once into ImGui's current window and layout and returns what ImGui reports for it.

#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/app/gui/portable/secret_text.hpp"
#include "tndl/app/gui/theme.hpp"

namespace tndl::app::gui {

// A premultiplied colour as ImGui blends it (straight alpha).
ImU32 im_colour(Rgba premultiplied);
ImVec4 im_colour4(Rgba premultiplied);
inline ImVec2 im(Vec2 v) { return ImVec2(v.x, v.y); }
inline Vec2 vec(ImVec2 v) { return Vec2{v.x, v.y}; }

// UTF-8 of one code point, for the icon glyphs.
std::string glyph(char32_t code_point);

// ---- Text ---------------------------------------------------------------------------------

struct TextStyle {
  Family family = Family::Proportional;
  float size = 14;
  std::optional<Rgba> colour;  // none: the label colour (160,172,189)
};

// The text as the family's fonts can show it: typographic characters they lack are written
// with plain ones ("..." for "…", '"' for curly quotes, "-" for dashes).
std::string shown_text(std::string_view text, Family family);
ImVec2 text_size(std::string_view text, Family family, float size);
// A label (wrapped at the current wrap position, when one is set).
void text(std::string_view s, const TextStyle& style = {});
// `semibold_text`: a heading in the family "semibold" in the text colour.
void semibold_text(std::string_view s, float size);
// One glyph of the family "icons".
void icon_text(char32_t code_point, float size, Rgba colour);
// The status dot "●" at the default size.
void status_dot(Rgba colour, float size = 14);
// Text drawn at a point: anchored at its left middle, or centred.
void draw_text_left_middle(ImDrawList* dl, Vec2 at, std::string_view s, Family family, float size, Rgba colour);
void draw_text_centred(ImDrawList* dl, Vec2 centre, std::string_view s, Family family, float size, Rgba colour);

// The text shortened with "…" to the width, in the family at the size.
std::string elide(std::string_view s, Family family, float size, float max_width);

// ---- Buttons and pills ----------------------------------------------------------------------

// The toolkit's button and selectable show their label only up to "##" (what follows is the
// id), which would cut a name that holds "##". These show the whole text, in the current font
// and text colour; their id is made from the text within the current id scope. A size of 0
// takes the text's size (with the frame's padding, for the button), but for the selectable's
// width, which then spans the available width as the toolkit's does.
bool whole_text_button(std::string_view shown, ImVec2 size = ImVec2(0, 0));
bool whole_text_selectable(std::string_view shown, bool selected, ImGuiSelectableFlags flags = 0,
                           ImVec2 size = ImVec2(0, 0));

// "{glyph}  {label}" in "semibold" 14, white on the accent; at least 34 points high.
bool primary_button(char32_t icon, std::string_view label, bool enabled = true);
// The plain button: text (230,236,243) on (30,38,51) with a 1-point (43,53,69) border.
bool secondary_button(std::string_view label, bool enabled = true);
// The widths the two buttons take for their texts, as the toolkit lays them out.
float primary_button_width(char32_t icon, std::string_view label);
float secondary_button_width(std::string_view label);
// The red button of destructive actions.
bool danger_button(std::string_view label);
// A rounded label in the colour that takes no clicks (the status pills and badges).
void status_pill(std::string_view s, Rgba colour);
// The width a pill of the text takes.
float pill_width(std::string_view s);
// A section's title row with its icon and the grey explanation under it.
void section_header(char32_t icon, std::string_view title, std::string_view description);
// The switch and its label as one row; a click on either flips the value.
void toggle_row(bool& value, std::string_view label, std::string_view hint);

// ---- Fields and progress ----------------------------------------------------------------------

// A one-line text field on a std::string, with a hint, in the family at the size; true when an
// edit changed the text.
bool text_field(const char* id, std::string& value, const char* hint, Family family, float size, float width,
                std::size_t capacity, ImGuiInputTextCallback callback = nullptr, ImGuiInputTextFlags flags = 0);
// A one-line password field (characters hidden) that edits the secret's buffer in place. The
// toolkit's own copies of the text (the state it shares among all fields) are wiped as soon as
// the field stops being edited, and its buffers are made large enough once that they are never
// reallocated (which would leave a copy in freed memory).
void secret_field(const char* id, SecretText& value, const char* hint, float width);
// After the secret was taken out (Set, Connect): the field stops being edited and the toolkit's
// copies go.
void forget_secret_field(SecretText& value);
// `points` of space between the items before and after it, on top of the item spacing that
// always parts them: the next item stands that much lower (higher, when negative) than it
// would without it, also at the top of a window or card.
void vspace(float points);
// The next item on the current line, starting at `x` in screen coordinates. (The toolkit's
// SameLine(x) counts x from the start of the innermost group, and every card is one.)
void same_line_at(float x);
// A turning arc and the label beside it.
void spinner_row(std::string_view label, float size, Rgba colour);

// ---- Frames ---------------------------------------------------------------------------------

struct Margins {
  float left = 0;
  float right = 0;
  float top = 0;
  float bottom = 0;
};

struct CardStyle {
  float radius = 14;
  Margins margin{18, 18, 18, 18};
  Rgba fill = colour::kCardFill;
  Rgba border = colour::kCardBorder;
};
inline const CardStyle kLargeCard{14, {18, 18, 18, 18}};
inline const CardStyle kPanelCard{12, {12, 12, 12, 12}};
inline const CardStyle kTransferCard{12, {16, 16, 12, 12}};
inline const CardStyle kRowCard{10, {14, 14, 8, 8}};
inline const CardStyle kLogCard{12, {14, 14, 14, 14}, colour::kLogFill};

// The width left on the current line inside the innermost card being drawn (the toolkit's
// available width outside cards).
float card_avail_width();

// A framed box around what is drawn while it lives: as wide as given (the available width by
// default), as high as its content (or at least `min_height`).
class Card {
 public:
  explicit Card(const CardStyle& style, float width = 0, float min_height = 0);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  // The content's width.
  float inner_width() const { return inner_width_; }

 private:
  CardStyle style_;
  ImVec2 start_;
  float width_ = 0;
  float min_height_ = 0;
  float inner_width_ = 0;
  ImDrawListSplitter splitter_;
};

// A column as wide as given from the cursor: the cards and rows drawn while it lives take its
// right edge as the end of their room.
class Column {
 public:
  explicit Column(float width);
  ~Column();
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
};

// One fixed region of the window (the toolkit's panels): a borderless ImGui window at the box,
// with its fill, an optional 1-point border and inner margins.
class Panel {
 public:
  Panel(const char* id, const Box& box, Rgba fill, std::optional<Rgba> border, Margins margin, bool scroll = false);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
};

// The pointing hand while the last item is hovered.
void hand_when_hovered();

}  // namespace tndl::app::gui
