#include "tndl/core/testing/live_pc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tndl/proto/base/hex.hpp"

namespace tndl::testing {

using namespace std::chrono_literals;

LivePc::LivePc(unsigned instance, std::string name, std::optional<std::string> key, Role role, Rect screen,
               std::shared_ptr<StreamPlatform> streams)
    : name_(std::move(name)), platform_(std::make_shared<FakePlatform>()) {
  platform_->set_screens({screen});
  platform_->set_cursor(Point{screen.x + screen.w / 2, screen.y + screen.h / 2});
  Config c = Config::fresh();
  c.role = role;
  c.name = name_;
  if (key) {
    const auto sealed = platform_->seal_key(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()));
    c.key_sealed = hex_string(*sealed);
  }
  node_ = c.node_id;
  (void)write_json_atomic(c, dir_ / "config.json");
  auto start = engine_start_for_instance(instance, dir_ / "config.json", name_, receive_dir(), clipboard_dir());
  auto h = start_engine(std::move(start), forward_to(platform_), unbounded_channel<EngineEvent>(), std::move(streams));
  if (!h) {
    ADD_FAILURE() << name_ << ": " << h.error().text();
    return;
  }
  handle_ = std::move(*h);
}

LivePc::~LivePc() { quit(); }

std::optional<PcView> LivePc::view(NodeId node) const {
  const auto st = status();
  auto it = std::find_if(st.pcs.begin(), st.pcs.end(), [&](const PcView& v) { return v.node == node; });
  if (it == st.pcs.end()) return std::nullopt;
  return *it;
}

bool LivePc::shows(NodeId node, PcStatus s) const {
  auto v = view(node);
  return v && v->status == s;
}

void LivePc::quit() {
  if (!handle_.thread.joinable()) return;
  command(Command::Quit{});
  handle_.thread.join();
}

std::pair<std::uint8_t, Point> push_towards(const Layout& desk, NodeId main, NodeId node) {
  const Cell* m = find_cell(desk.cells, main);
  const Cell* n = find_cell(desk.cells, node);
  const Rect a = placed_rects(*m).front();
  const Rect b = placed_rects(*n).front();
  const Rect s = normalize_rects(m->screens).front();
  const std::int32_t mid_y = s.y + (std::max(a.y, b.y) - a.y + std::min(a.y + a.h, b.y + b.h) - a.y) / 2;
  const std::int32_t mid_x = s.x + (std::max(a.x, b.x) - a.x + std::min(a.x + a.w, b.x + b.w) - a.x) / 2;
  if (b.x >= a.x + a.w) return {1, Point{s.x + s.w - 1, mid_y}};
  if (b.x + b.w <= a.x) return {0, Point{s.x, mid_y}};
  if (b.y >= a.y + a.h) return {3, Point{mid_x, s.y + s.h - 1}};
  return {2, Point{mid_x, s.y}};
}

}  // namespace tndl::testing
