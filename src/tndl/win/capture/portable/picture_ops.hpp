#pragma once
// The arithmetic of window and desktop pictures, apart from the calls that take them: which
// top-level windows count as popups of a captured window, how a popup's picture is made
// transparent around its rounded corners and blended over the window picture, the size a
// desktop thumbnail is scaled to, the part of a PrintWindow picture that is the visible frame,
// how often a still window is printed again, and which part of a cursor falls on a picture.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tndl/proto/wire/types.hpp"

namespace tndl::win {

// A rectangle by its edges (right and bottom exclusive), as Windows gives them.
struct Edges {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

// Whether two rectangles share at least one pixel.
constexpr bool overlaps(const Edges& a, const Edges& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// How the owner chain of a window (GW_OWNER, then the owner's owner ...) relates to the
// captured window.
enum class OwnerChain {
  None,       // the window has no owner
  Direct,     // its owner is the captured window
  Indirect,   // the chain reaches the captured window through other windows
  Elsewhere,  // the chain ends without reaching the captured window
};

// What is known of one top-level window above the captured window when popups are looked for.
struct PopupFacts {
  bool visible = false;
  bool same_process = false;
  bool cloaked = false;
  bool popup_style = false;      // WS_POPUP
  bool tool_or_topmost = false;  // WS_EX_TOOLWINDOW or WS_EX_TOPMOST
  bool menu_class = false;       // the system menu class
  OwnerChain owner = OwnerChain::None;
  Edges rect;  // its window rectangle
};

// Whether such a window is drawn into the picture of the captured window (`window` is the
// captured window's visible frame), and hidden with it when the window is hidden. Only popups
// whose owner chain reaches the captured window belong to it: matching by program alone would
// take the menus of the program's other windows, and hide them on this PC while the captured
// window is away. A popup owned through other windows must also look like a menu or tooltip
// (menu class, tool window or topmost); one owned by the window itself needs nothing more.
// Popups narrower or lower than 4 pixels and popups beside the window are left out.
bool is_popup_of_window(const PopupFacts& facts, const Edges& window);

// Popup pictures are at most this many pixels wide and high; larger ones are never captured.
inline constexpr std::int32_t kMaxPopupSide = 8192;
// Popups smaller than this in either direction are not drawn (borders, shadows).
inline constexpr std::int32_t kMinPopupSide = 4;

// Fixes a popup's BGRA picture for blending: all alpha bytes 0 means the picture carries no
// alpha, so it becomes opaque; then the dark surround (each colour byte below 15) reached from
// the picture's edges through 4-neighbours becomes transparent. Dark pixels enclosed by lighter
// ones (text) stay.
void fix_popup_alpha(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

// Draws a popup picture (premultiplied by its alpha) with its top-left corner at (dx, dy) of
// the picture; parts outside the picture are left out.
void blend_popup(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                 std::span<const std::uint8_t> popup, std::uint32_t popup_width, std::uint32_t popup_height,
                 std::int32_t dx, std::int32_t dy);

// The size of a desktop thumbnail of a width × height desktop limited to max_width ×
// max_height: scaled down to fit (never up), rounded, then each side made even, 2 at least.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize thumbnail_size(std::int64_t width, std::int64_t height, std::uint32_t max_width,
                           std::uint32_t max_height);

// The bounding box of monitor rectangles; zero size without monitors.
struct DesktopBox {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const DesktopBox&, const DesktopBox&) = default;
};
DesktopBox desktop_box(std::span<const Rect> monitors);

// The visible frame inside a PrintWindow picture of a w × h window rectangle: {left, top,
// width, height} within the picture, at least 1 × 1.
struct CropRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};
CropRect frame_crop(const Edges& window_rect, const Edges& frame);

// How long a PrintWindow capturer waits between prints of a window: quick while input is
// being played into windows or the picture keeps changing, slower for a still window.
std::uint32_t print_period_ms(std::uint64_t input_idle_ms, std::uint32_t unchanged);

// The columns and rows of a cw × ch cursor at (x0, y0) that fall on a W × H picture; empty
// (width or height 0) when none do.
struct CursorClip {
  std::int32_t first_col = 0;
  std::int32_t end_col = 0;
  std::int32_t first_row = 0;
  std::int32_t end_row = 0;
  bool empty() const { return end_col <= first_col || end_row <= first_row; }
  friend bool operator==(const CursorClip&, const CursorClip&) = default;
};
CursorClip cursor_clip(std::int32_t x0, std::int32_t y0, std::int32_t cw, std::int32_t ch, std::int32_t width,
                       std::int32_t height);

}  // namespace tndl::win
