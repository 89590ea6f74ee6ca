#pragma once
// A PC for the benchmarks, with one screen where nothing happens: every operation answers at
// once and records nothing, so that what a benchmark counts is the engine's own. A benchmark
// that needs one operation to do something overrides it.

#include "tndl/core/engine/engine.hpp"

namespace tndl::bench {

class QuietPlatform : public DesklessPlatform {
 public:
  std::vector<Rect> screens() const override { return {Rect{0, 0, 1920, 1080}}; }
  void read_screens(std::vector<Rect>& out) const override { out.assign({Rect{0, 0, 1920, 1080}}); }
  // Sealing is the identity here: the bench has nothing to protect.
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> s) const override { return Bytes(s.begin(), s.end()); }
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> s) const override { return Bytes(s.begin(), s.end()); }
  std::optional<Point> cursor_pos() const override { return Point{960, 540}; }
};

}  // namespace tndl::bench
