#pragma once
// The arithmetic of viewer windows, apart from the window itself: how big a viewer opens and
// where, where the picture sits inside the client area with bars around it, which picture
// pixel a client point shows, where the border hit zones lie and where a window let go off
// the screen is put back. Nothing here calls Windows.

#include <cstdint>
#include <optional>

namespace tndl::win {

// left, top, right, bottom, as Windows rectangles are.
struct Box {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  constexpr std::int32_t width() const { return right - left; }
  constexpr std::int32_t height() const { return bottom - top; }
  friend constexpr bool operator==(const Box&, const Box&) = default;
};

struct Size2 {
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend constexpr bool operator==(const Size2&, const Size2&) = default;
};

struct Point2 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend constexpr bool operator==(const Point2&, const Point2&) = default;
};

// Where a picture of w x h is drawn in a client area of cw x ch: scaled to fit, never
// distorted, centred, with bars on two sides. A client area below 1 or a picture side of 0
// draws over the whole client area.
struct Letterbox {
  std::int32_t ox = 0;
  std::int32_t oy = 0;
  std::int32_t dw = 0;
  std::int32_t dh = 0;
  friend constexpr bool operator==(const Letterbox&, const Letterbox&) = default;
};
Letterbox letterbox(std::int32_t cw, std::int32_t ch, std::uint32_t w, std::uint32_t h);

// The picture pixel under client point (x, y); points in the bars map outside the picture
// (a click left of it gives a negative x).
Point2 client_to_picture(std::int32_t x, std::int32_t y, std::int32_t cw, std::int32_t ch, std::uint32_t w,
                         std::uint32_t h);

// The size of a viewer window for a picture of w x h on a monitor of mw x mh: a part window
// as it is; any other fits 90 % of the monitor, never enlarged; at least 100 x 60.
Size2 viewer_window_size(std::uint32_t w, std::uint32_t h, std::int32_t mw, std::int32_t mh, bool part);
// The scale viewer_window_size applies.
double viewer_scale(std::uint32_t w, std::uint32_t h, std::int32_t mw, std::int32_t mh, bool part);

// The grab point (picture pixels) of a window that arrives under the cursor, scaled and kept
// 8 pixels from the sides and 4 from the top and bottom of a window of `size`.
Point2 arrival_grab(std::int32_t grab_x, std::int32_t grab_y, double scale, Size2 size);

// The grab point when a part becomes the window: the cursor (x, y) from the window's corner,
// kept within the same margins.
Point2 became_window_grab(std::int32_t x, std::int32_t y, const Box& window);

// A window of `size` centred on point p, kept inside the monitor.
Point2 centred_in_monitor(Point2 p, Size2 size, const Box& monitor);

// The border zone hit by screen point (x, y) of a window: 13 top-left, 12 top, 14 top-right,
// 10 left, 1 inside, 11 right, 16 bottom-left, 15 bottom, 17 bottom-right; `border` wide.
int border_hit(std::int32_t x, std::int32_t y, const Box& window, std::int32_t border);

// Where a window let go at `window` goes so that it is reachable in the work area: the whole
// of it when it fits, else at least 120 pixels across and its top edge inside. None when it
// is fine where it is.
std::optional<Point2> back_on_screen(const Box& window, const Box& work);

}  // namespace tndl::win
