#pragma once
// The colours of every window of the program: one dark palette, the colours of the PCs on the
// desk and of their states, and the arithmetic on premultiplied colours that faded marks and
// status pills use. Colours are RGBA with premultiplied alpha.

#include <cstdint>

#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Rgba{r, g, b, 255}; }

namespace colour {
inline constexpr Rgba kText = rgb(230, 236, 243);
inline constexpr Rgba kMuted = rgb(160, 172, 189);
inline constexpr Rgba kDim = rgb(110, 123, 141);
inline constexpr Rgba kAccent = rgb(76, 141, 255);
inline constexpr Rgba kGreen = rgb(61, 214, 140);
inline constexpr Rgba kAmber = rgb(245, 181, 68);
inline constexpr Rgba kRed = rgb(242, 85, 90);
inline constexpr Rgba kCardFill = rgb(23, 29, 39);
inline constexpr Rgba kCardBorder = rgb(31, 39, 51);
inline constexpr Rgba kPanelFill = rgb(13, 17, 23);
inline constexpr Rgba kNavFill = rgb(17, 22, 30);
inline constexpr Rgba kLogFill = rgb(10, 13, 18);
inline constexpr Rgba kControlFill = rgb(30, 38, 51);
inline constexpr Rgba kControlBorder = rgb(43, 53, 69);
inline constexpr Rgba kWhite = rgb(255, 255, 255);
inline constexpr Rgba kTrackOff = rgb(55, 66, 84);
}  // namespace colour

// Every channel, alpha included, times f, plus 0.5, cut and held to 0..255: with premultiplied
// colours the result is f times as opaque.
Rgba scale_colour(Rgba c, float f);

// The fill and border of a status pill of the colour: red, green and blue times 0.16 (fill)
// or 0.45 (border), with alpha 41 and 115 whatever the colour's own alpha.
Rgba pill_fill(Rgba c);
Rgba pill_border(Rgba c);

// The colour of the PC at this index of the desk's cells (seven colours, repeating).
Rgba pc_colour(std::size_t index);
// The colour of a PC's state: green when linked or this PC, amber on the way, red when it
// cannot be linked, grey when off.
Rgba status_colour(PcStatus status);

// The switch track from off (t = 0) to the accent (t = 1).
Rgba track_colour(float t);

}  // namespace tndl::app::gui
