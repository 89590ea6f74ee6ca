#include "tndl/app/portable/tool_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/core/viewer.hpp"

namespace tndl::app {
namespace {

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

std::optional<std::optional<std::string>> screen_view_end(const StreamState& state) {
  const auto* ended = std::get_if<StreamState::Ended>(&state);
  if (!ended) return std::nullopt;
  // Only a close on this PC is a good end: a stream the other PC ended, or a link that broke,
  // may say "closed" in its text too.
  if (ended->text == kViewClosed) return std::optional<std::string>{};
  return std::optional<std::string>{ended->text};
}

}  // namespace tndl::app
