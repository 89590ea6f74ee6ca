#include "tndl/app/gui/portable/palette.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tndl::app::gui {
namespace {

std::uint8_t channel(float v) {
  if (!(v > 0.0f)) return 0;  // also a value that is not a number
  return static_cast<std::uint8_t>(std::min(std::floor(v + 0.5f), 255.0f));
}

}  // namespace

Rgba scale_colour(Rgba c, float f) {
  return Rgba{channel(static_cast<float>(c.r) * f), channel(static_cast<float>(c.g) * f),
              channel(static_cast<float>(c.b) * f), channel(static_cast<float>(c.a) * f)};
}

Rgba pill_fill(Rgba c) {
  Rgba out = scale_colour(c, 0.16f);
  out.a = 41;
  return out;
}

Rgba pill_border(Rgba c) {
  Rgba out = scale_colour(c, 0.45f);
  out.a = 115;
  return out;
}

Rgba pc_colour(std::size_t index) {
  static constexpr std::array<Rgba, 7> kPcs{rgb(47, 129, 247), rgb(163, 113, 247), rgb(240, 136, 62),
                                             rgb(219, 97, 162),  rgb(57, 197, 207),  rgb(210, 153, 34),
                                             rgb(121, 192, 255)};
  return kPcs[index % kPcs.size()];
}

Rgba status_colour(PcStatus status) {
  switch (status) {
    case PcStatus::ThisPc:
    case PcStatus::Connected:
      return colour::kGreen;
    case PcStatus::Connecting:
    case PcStatus::Online:
      return colour::kAmber;
    case PcStatus::DifferentKey:
    case PcStatus::OtherVersion:
      return colour::kRed;
    case PcStatus::Offline:
      break;
  }
  return colour::kDim;
}

Rgba track_colour(float t) {
  const float u = std::clamp(t, 0.0f, 1.0f);
  auto mix = [u](std::uint8_t off, std::uint8_t on) {
    return channel(static_cast<float>(off) * (1.0f - u) + static_cast<float>(on) * u);
  };
  return Rgba{mix(colour::kTrackOff.r, colour::kAccent.r), mix(colour::kTrackOff.g, colour::kAccent.g),
              mix(colour::kTrackOff.b, colour::kAccent.b), 255};
}

}  // namespace tndl::app::gui
