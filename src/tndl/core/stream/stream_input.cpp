// "tndl-stream-in" and "tndl-span-place": the viewer's input and placements on the serving PC.

#include <thread>

#include "tndl/core/stream/server.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

constexpr auto kDoubleClick = 500ms;
constexpr auto kPlacementWait = 200ms;

// Title-bar answers of title_bar_hit.
constexpr std::uint8_t kHitCaption = 1;
constexpr std::uint8_t kHitMinimize = 2;
constexpr std::uint8_t kHitMaximize = 3;

void play(const StreamInputContext& ctx, const WindowInput& input) {
  if (const auto* monitor = std::get_if<StreamTarget::Monitor>(&ctx.target)) {
    ctx.platform->play_on_screen(monitor->index, input);
  } else {
    ctx.platform->play_into_window(std::get<StreamTarget::Window>(ctx.target).handle, input);
  }
}

bool is_press(const WindowInput& input) {
  if (const auto* key = std::get_if<WindowInput::Key>(&input)) return !key->event.up;
  if (const auto* button = std::get_if<WindowInput::Button>(&input)) return button->down;
  return false;
}

// The title bar of the real window: a press on its caption, minimise or maximise button is
// carried out by the viewer's own window (StreamAction) and not played; the release that
// follows such a press is dropped too.
struct TitleBar {
  bool has_caption_press = false;
  Clock::time_point caption_press{};  // the last caption press that started a move
  bool swallow = false;
};

}  // namespace

void track_held_input(HeldInputs& held, const WindowInput& input) {
  if (const auto* button = std::get_if<WindowInput::Button>(&input)) {
    const auto b = static_cast<std::uint8_t>(button->button);
    if (button->down) {
      held.buttons.insert(b);
    } else {
      held.buttons.erase(b);
    }
  } else if (const auto* key = std::get_if<WindowInput::Key>(&input)) {
    const auto id = std::tuple{key->event.scan, key->event.vk, key->event.extended};
    if (key->event.up) {
      held.keys.erase(id);
    } else {
      held.keys.insert(id);
    }
  }
}

void stream_input_thread(StreamInputContext ctx) {
  HeldInputs held;
  TitleBar bar;
  const auto* window = std::get_if<StreamTarget::Window>(&ctx.target);
  while (!ctx.stop->load()) {
    auto msg = recv_msg(ctx.reader);
    if (!msg) break;
    if (auto* in = msg->get_if<Msg::StreamInput>()) {
      if (ctx.view_only) continue;
      const WindowInput& input = in->input;
      if (window == nullptr) {
        track_held_input(held, input);
        play(ctx, input);
        continue;
      }
      if (is_press(input)) {
        std::lock_guard lock(ctx.press->mu);
        ctx.press->at = Clock::now();
      }
      const auto* button = std::get_if<WindowInput::Button>(&input);
      const bool left = button != nullptr && button->button == PointerButton::Left;
      if (left && button->down) {
        const std::uint8_t hit = ctx.platform->title_bar_hit(window->handle, button->x, button->y);
        std::optional<TitleBarAction> action;
        if (hit == kHitCaption) {
          const auto now = ctx.press_clock ? ctx.press_clock() : Clock::now();
          if (bar.has_caption_press && now - bar.caption_press < kDoubleClick) {
            action = TitleBarAction::MaximizeOrRestore;
            bar.has_caption_press = false;
          } else {
            action = TitleBarAction::Move;
            bar.has_caption_press = true;
            bar.caption_press = now;
          }
        } else if (hit == kHitMinimize) {
          action = TitleBarAction::Minimize;
        } else if (hit == kHitMaximize) {
          action = TitleBarAction::MaximizeOrRestore;
        }
        if (action) {
          (void)send_on_stream_link(*ctx.link, Msg::StreamAction{*action});
          bar.swallow = true;
          continue;
        }
        bar.swallow = false;
      } else if (left && !button->down && bar.swallow) {
        bar.swallow = false;
        continue;
      }
      track_held_input(held, input);
      play(ctx, input);
    } else if (auto* place = msg->get_if<Msg::StreamPlace>()) {
      if (!ctx.span || !ctx.moved->load()) continue;
      std::lock_guard lock(ctx.placement->mu);
      ctx.placement->placement = Placement{place->x, place->y, place->visible};
      ctx.placement->raise();
    }
    // Anything else (keep-alives, the viewer's StreamEnd) is dropped: the stream ends when
    // reading the link fails.
  }
  // Nothing stays pressed on this PC after the viewer went away.
  for (const auto& [scan, vk, extended] : held.keys) {
    play(ctx, WindowInput::Key{KeyEvent{scan, vk, extended, true}});
  }
  for (std::uint8_t b : held.buttons) {
    play(ctx, WindowInput::Button{static_cast<PointerButton>(b), false, -1, -1});
  }
  ctx.stop->store(true);
  // A stream that sees the stop ends by itself and still tells the viewer why. But a viewer
  // that fell silent may have stopped reading too, and a frame loop blocked in sending to it
  // sees the stop only once its send fails.
  const auto until = Clock::now() + ctx.end_grace;
  while (!ctx.ending->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ctx.ending->load() && ctx.reader.valid()) ctx.reader.socket()->shutdown_both();
}

void span_place_thread(std::shared_ptr<StreamPlatform> platform, std::uint64_t window,
                       std::shared_ptr<SpanPlacement> placement, std::shared_ptr<std::atomic<bool>> moved,
                       std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    std::optional<Placement> next;
    {
      std::unique_lock lock(placement->mu);
      if (!placement->placement) {
        const std::uint32_t seen = placement->counter;
        placement->changed.wait_for(lock, kPlacementWait, [&] { return placement->counter != seen; });
      }
      next = std::exchange(placement->placement, std::nullopt);
    }
    if (next && moved->load()) platform->place_window(window, next->x, next->y, next->visible);
  }
}

}  // namespace tndl
