#include "tndl/core/stream/display.hpp"

#include <thread>
#include <utility>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

constexpr LogTarget kDisplayLog{"tndl_core::display"};
constexpr std::chrono::milliseconds kOneSecond{1000};

// The screen number people see: monitor indices count from 0, messages from 1.
unsigned screen_number(std::uint8_t monitor) { return static_cast<unsigned>(monitor) + 1; }

}  // namespace

Result<Msg> request_on_data_link(const StreamPart& shared, const SocketAddr& address, const Msg& request) {
  auto link = open_data_link(shared, address, LinkKind::Data);
  if (!link) return fail(std::move(link).error());
  if (auto st = send_msg(link->channel, request); !st) return fail(std::move(st).error());
  if (auto st = set_socket_timeout(link->channel, kDisplayAnswerTimeout); !st) return fail(std::move(st).error());
  auto answer = recv_msg(link->channel);
  if (!answer) return fail(std::move(answer).error());
  return std::move(*answer);  // the link closes as it goes out of scope
}

Result<ScreenModes> request_display_modes(const StreamPart& shared, const SocketAddr& address, std::uint8_t monitor) {
  auto answer = request_on_data_link(shared, address, Msg::DisplayModesQuery{monitor});
  if (!answer) return fail(std::move(answer).error());
  if (auto* list = answer->get_if<Msg::DisplayModeList>()) return ScreenModes{list->current, std::move(list->modes)};
  if (auto* bye = answer->get_if<Msg::Bye>()) return fail(std::move(bye->reason));
  return fail(fmt::format("unexpected {}", msg_name(*answer)));
}

Result<DisplayMode> request_set_display_mode(const StreamPart& shared, const SocketAddr& address, std::uint8_t monitor,
                                             const DisplayMode& mode, std::uint8_t keep_secs) {
  auto answer = request_on_data_link(shared, address, Msg::SetDisplayMode{monitor, mode, keep_secs});
  if (!answer) return fail(std::move(answer).error());
  if (auto* changed = answer->get_if<Msg::DisplayModeChanged>()) return changed->previous;
  if (auto* bye = answer->get_if<Msg::Bye>()) return fail(std::move(bye->reason));
  return fail(fmt::format("unexpected {}", msg_name(*answer)));
}

Status serve_display_request(const std::shared_ptr<StreamPart>& shared, Channel link, std::string_view peer_name,
                             const Msg& request) {
  return display_detail::serve_display_request(shared, std::move(link), peer_name, request, kOneSecond);
}

Result<DisplayMode> apply_display_mode(const std::shared_ptr<StreamPart>& shared, std::uint8_t monitor,
                                       const DisplayMode& mode, std::uint8_t keep_secs) {
  return display_detail::apply_display_mode(shared, monitor, mode, keep_secs, kOneSecond);
}

void clear_pending_mode(StreamPart& shared, std::uint8_t monitor) {
  const bool was_trial = shared.pending_modes.with([&](auto& pending) { return pending.erase(monitor) > 0; });
  if (!was_trial) return;
  if (auto platform = shared.streams.platform()) platform->keep_screen_mode(monitor);
}

void mode_undo_thread(std::shared_ptr<StreamPart> shared, std::shared_ptr<StreamPlatform> platform,
                      std::uint8_t monitor, std::uint64_t token, DisplayMode previous,
                      std::chrono::milliseconds keep) {
  std::this_thread::sleep_for(keep);
  // Only the change this timer was started for goes back: a kept, cancelled or later change
  // took its record away or put another token there.
  const bool still_pending = shared->pending_modes.with([&](auto& pending) {
    auto it = pending.find(monitor);
    if (it == pending.end() || it->second.token != token) return false;
    pending.erase(it);
    return true;
  });
  if (!still_pending) return;
  if (auto back = platform->set_screen_mode(monitor, previous); back) {
    kDisplayLog.info("screen {} went back to {} (the new mode was not kept)", screen_number(monitor), previous);
  } else {
    kDisplayLog.warn("screen {} could not go back to {}: {}", screen_number(monitor), previous, back.error());
  }
}

namespace display_detail {

Result<DisplayMode> apply_display_mode(const std::shared_ptr<StreamPart>& shared, std::uint8_t monitor,
                                       const DisplayMode& mode, std::uint8_t keep_secs,
                                       std::chrono::milliseconds keep_second) {
  auto platform = shared->streams.platform();
  if (!platform) return fail(std::string(kNoMonitors));
  auto previous = platform->set_screen_mode(monitor, mode);
  if (!previous) return fail(std::move(previous).error());
  const std::uint64_t token = shared->mode_token.fetch_add(1);
  const bool revertible = keep_secs > 0 && *previous != mode;
  shared->pending_modes.with([&](auto& pending) {
    if (revertible) {
      pending.insert_or_assign(monitor, PendingMode{token, *previous});
    } else {
      pending.erase(monitor);
    }
  });
  // A change nobody can take back is kept at once.
  if (!revertible && *previous != mode) platform->keep_screen_mode(monitor);
  if (revertible) {
    const auto keep = keep_second * keep_secs;
    auto started = spawn_detached_thread("tndl-mode-undo", [shared, platform, monitor, token, prev = *previous, keep] {
      mode_undo_thread(shared, platform, monitor, token, prev, keep);
    });
    if (!started) return fail(std::move(started).error());
  }
  return *previous;
}

Status serve_display_request(const std::shared_ptr<StreamPart>& shared, Channel link, std::string_view peer_name,
                             const Msg& request, std::chrono::milliseconds keep_second) {
  const auto answer = [&]() -> std::optional<Msg> {
    if (const auto* query = request.get_if<Msg::DisplayModesQuery>()) {
      auto platform = shared->streams.platform();
      if (!platform) return Msg::Bye{std::string(kNoMonitors)};
      auto modes = platform->list_screen_modes(query->monitor);
      if (!modes) return Msg::Bye{modes.error().text()};
      return Msg::DisplayModeList{modes->current, std::move(modes->modes)};
    }
    if (const auto* set = request.get_if<Msg::SetDisplayMode>()) {
      auto previous = apply_display_mode(shared, set->monitor, set->mode, set->keep_secs, keep_second);
      if (!previous) return Msg::Bye{previous.error().text()};
      kDisplayLog.info("{} set screen {} to {}", clean_peer_name(peer_name), screen_number(set->monitor), set->mode);
      return Msg::DisplayModeChanged{set->monitor, *previous};
    }
    if (const auto* keep = request.get_if<Msg::KeepDisplayMode>()) {
      clear_pending_mode(*shared, keep->monitor);
      return Msg::Bye{"ok"};
    }
    return std::nullopt;
  }();
  if (!answer) return fail(fmt::format("unexpected {}", msg_name(request)));
  return send_msg(link, *answer);
}

}  // namespace display_detail

}  // namespace tndl
