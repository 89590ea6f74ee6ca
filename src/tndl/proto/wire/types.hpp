#pragma once
// Value types shared by the wire, the settings file and the desk: PC ids, roles and the
// office desk records. Their geometry lives in the core; here they are plain data.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tndl {

// The random 64-bit id of a PC, made once and kept in the settings; never 0 when made.
struct NodeId {
  std::uint64_t value = 0;

  // A new id from the operating system's cryptographic random source, drawn again while 0.
  static NodeId random();

  friend constexpr auto operator<=>(const NodeId&, const NodeId&) = default;
};

// Main (index 0) or Client (index 1); "Main" or "Client" in the settings.
enum class Role : std::uint8_t { Main = 0, Client = 1 };

const char* role_name(Role role);

// A rectangle of pixels: x .. x + w - 1 and y .. y + h - 1.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// One PC on the desk: its monitors in its own Windows coordinates, and the desk position of
// the top-left corner of each monitor of its normalized screen list.
struct Cell {
  NodeId node;
  std::string name;
  std::vector<Rect> screens;
  std::vector<Point> places;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The office desk: every PC's monitors on one plane.
struct Layout {
  std::vector<Cell> cells;
  NodeId main;
  std::uint64_t epoch = 0;
  friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace tndl

// NodeId(42), as log lines show a PC's id.
template <>
struct fmt::formatter<tndl::NodeId> : fmt::formatter<std::string_view> {
  auto format(const tndl::NodeId& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "NodeId({})", id.value);
  }
};
