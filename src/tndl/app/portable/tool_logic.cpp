#include "tndl/app/portable/tool_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/core/stream/viewer.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"

namespace tndl::app {
namespace {

constexpr LogTarget kToolLogicLog{"tandrel"};
constexpr auto kTransferWaitStep = std::chrono::milliseconds(500);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

}  // namespace

std::optional<WindowEntry> find_window_by_title(const std::vector<WindowEntry>& windows, std::string_view part) {
  const std::string wanted = lowered(part);
  for (const auto& w : windows) {
    if (lowered(w.title).find(wanted) != std::string::npos) return w;
  }
  return std::nullopt;
}

std::string window_list_line(const WindowEntry& w) {
  return fmt::format("  {:>10}  {}x{}  {}  [{}]", w.window, w.width, w.height, w.title, w.program);
}

std::string stream_state_text(const StreamState& state) {
  if (std::holds_alternative<StreamState::Starting>(state)) return "Starting";
  if (std::holds_alternative<StreamState::Live>(state)) return "Running";
  return fmt::format("Ended(\"{}\")", std::get<StreamState::Ended>(state).text);
}

std::uint32_t probe_count(std::optional<std::uint32_t> given, bool titled) {
  if (given) return *given;
  return titled ? 5 : 20;
}

std::optional<std::string> ViewWatch::report(const StreamState& state) {
  if (auto* ended = std::get_if<StreamState::Ended>(&state)) return fmt::format("the stream ended: {}", ended->text);
  last_ = state;
  return std::nullopt;
}

std::optional<std::string> ViewWatch::at_deadline() const {
  if (last_ && std::holds_alternative<StreamState::Live>(*last_)) return std::nullopt;
  const std::string last = last_ ? fmt::format("Some({})", stream_state_text(*last_)) : std::string("None");
  return fmt::format("the stream never ran (last state {})", last);
}

void wait_for_dropped_files(EventReceiver& events, const std::atomic<std::uint64_t>& running,
                            const std::function<void(const TransferStatus&)>& failed) {
  const auto take = [&](const EngineEvent& event) {
    const auto* progress = std::get_if<EngineEvent::TransferProgress>(&event);
    if (progress == nullptr) return;
    if (std::holds_alternative<TransferState::Done>(progress->status.state)) {
      kToolLogicLog.info("sent {} to {}", progress->status.label, progress->status.peer);
    } else if (std::holds_alternative<TransferState::Failed>(progress->status.state)) {
      failed(progress->status);
    }
  };
  std::optional<std::uint64_t> logged;
  for (;;) {
    const std::uint64_t count = running.load();
    if (count == 0) {
      while (auto event = events.try_recv()) take(*event);
      return;
    }
    if (logged != count) {
      kToolLogicLog.info("the view is closed: {} file transfer(s) still on their way", count);
      logged = count;
    }
    std::optional<EngineEvent> event;
    const RecvStatus got = events.recv_until(std::chrono::steady_clock::now() + kTransferWaitStep, event);
    if (got == RecvStatus::Closed) return;
    if (got == RecvStatus::Value) take(*event);
  }
}

std::optional<std::optional<std::string>> screen_view_end(const StreamState& state) {
  const auto* ended = std::get_if<StreamState::Ended>(&state);
  if (!ended) return std::nullopt;
  // Only a close on this PC is a good end: a stream the other PC ended, or a link that broke,
  // may say "closed" in its text too.
  if (ended->text == kViewClosed) return std::optional<std::string>{};
  return std::optional<std::string>{ended->text};
}

PushToolEnd push_tool_end(std::string_view address, const std::variant<std::string, Error>& outcome) {
  if (const auto* answer = std::get_if<std::string>(&outcome); answer && *answer == "ok") {
    return PushToolEnd{false, fmt::format("update to {}: ok", address), "ok\n", 0};
  }
  const std::string why = std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome)
                                                                       : std::get<Error>(outcome).text();
  return PushToolEnd{true, fmt::format("update to {} failed: {}", address, why), fmt::format("update failed: {}\n", why), 1};
}

std::string remote_window_title(std::uint32_t id) { return fmt::format("Remote PC {}", format_remote_id(id)); }

std::string remote_viewer_name(const std::string& configured, const std::string& computer) {
  return trim_unicode_white_space(configured).empty() ? computer : configured;
}

std::optional<std::array<std::uint8_t, 64>> remote_key_pair(const std::optional<std::string>& sealed,
                                                            const UnsealKey& unseal) {
  if (!sealed) return std::nullopt;
  auto bytes = hex_decode(*sealed);
  if (!bytes) return std::nullopt;
  auto plain = unseal(*bytes);
  if (!plain || plain->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> pair{};
  std::copy(plain->begin(), plain->end(), pair.begin());
  return pair;
}

RemoteConfig remote_viewer_config(const RemoteOptions& options, std::span<const std::uint8_t, 64> key_pair) {
  RemoteConfig config;
  config.relay = options.relay;
  config.enabled = false;
  config.ask = false;
  config.full_control = false;
  config.relay_key = parse_relay_key(options.relay_key);
  put_key_pair(config, key_pair);
  return config;
}

std::optional<std::string> offered_remote_password(std::optional<std::u16string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return win::utf8_from_units(*value);
}

std::optional<std::string> offered_remote_password_from_input(std::string& bytes) {
  std::string_view text = bytes;
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::optional<std::string> password;
  if (!text.empty() && is_valid_utf8(text)) password = std::string(text);
  secure_wipe(bytes.data(), bytes.size());
  bytes.clear();
  return password;
}

}  // namespace tndl::app
