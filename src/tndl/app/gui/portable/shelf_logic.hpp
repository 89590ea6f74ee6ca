#pragma once
// The decisions of the clipboard shelf that are not drawing: the texts of a card, the sizes and
// ages it shows, which cards a drag takes, the picture of a files card, and where the shelf's
// own window stands on this PC's screen.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

// The text trimmed of white space at its ends, cut to 90 characters and "…".
std::string preview_text(std::string_view text);

// What a card shows: its icon glyph, its title, an optional second line and its subtitle.
struct ShelfCardText {
  char32_t icon = icon::kClipboard;
  std::string title;
  std::optional<std::string> second;
  std::string subtitle;
  friend bool operator==(const ShelfCardText&, const ShelfCardText&) = default;
};
ShelfCardText shelf_card_text(const ClipContent& content);

// "{} B" below 1024, "{} KB" below 1 MiB, "{:.1} MB" below 1 GiB, else "{:.1} GB".
std::string shelf_size_text(std::uint64_t bytes);
// "just now", "{} min ago", "{} h ago", "{} days ago".
std::string age_text(std::uint32_t seconds);

// The ticked cards that are still on the shelf.
std::size_t ticked_count(const std::vector<ShelfItem>& items, const std::set<std::uint64_t>& ticked);
// Forgets the ticks of cards no longer on the shelf (each card's offer is new, so a tick of one
// that went is never drawn again).
void keep_ticks_on_shelf(std::set<std::uint64_t>& ticked, const std::vector<ShelfItem>& items);
// The items a drag of one card takes: every ticked card in shelf order when the dragged one is
// among them, else the dragged card alone.
std::vector<std::uint64_t> shelf_drag_items(const std::vector<ShelfItem>& items, const std::set<std::uint64_t>& ticked,
                                            std::uint64_t dragged);

// The picture of a files card as RGBA (blue and red swapped), when its size and bytes agree.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<RgbaPicture> shelf_picture(const ClipContent& content);
// The FilesInfo id of a files card, the key of its picture.
std::optional<std::uint64_t> files_id(const ClipContent& content);

// The shelf's own window in points: 440 wide, the screen's height less 120 (300 to 760) high,
// 16 points from the screen's right edge and 48 below its top. The screen is this PC's screen
// of that index, else its first, else 1920 × 1080 at (0, 0).
struct ShelfPlace {
  float x = 0;
  float y = 0;
  float width = 440;
  float height = 760;
  friend bool operator==(const ShelfPlace&, const ShelfPlace&) = default;
};
ShelfPlace shelf_place(const EngineStatus& status, float pixels_per_point, std::optional<std::uint64_t> screen);
// The screen the shelf opens on: this PC's screen that holds the cursor, when the cursor is on
// this PC.
std::optional<std::uint64_t> shelf_screen(const EngineStatus& status);
// On the screen of the cursor.
inline ShelfPlace shelf_place(const EngineStatus& status, float pixels_per_point) {
  return shelf_place(status, pixels_per_point, shelf_screen(status));
}

// Where the shelf stands while it is open: on the screen the cursor was on when it opened,
// wherever the cursor goes meanwhile (the window follows that screen's size and the scale).
class ShelfPlacement {
 public:
  ShelfPlace place(const EngineStatus& status, float pixels_per_point);
  // The shelf closed: the next opening chooses its screen again.
  void closed() { open_ = false; }

 private:
  bool open_ = false;
  std::optional<std::uint64_t> screen_;
};

}  // namespace tndl::app::gui
