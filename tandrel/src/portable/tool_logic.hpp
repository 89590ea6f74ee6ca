#pragma once
// The decisions of the viewing tools, apart from their connections: which window of a list a
// title part picks, how many rounds the probe runs, how a stream's states become the view
// test's outcome, and when a full-screen view ends well. Nothing here calls Windows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/stream.hpp"
#include "tndl/proto/msg.hpp"

namespace tndl::app {

// The first window whose title contains `part`, compared without case (ASCII letters).
std::optional<WindowEntry> find_window_by_title(const std::vector<WindowEntry>& windows, std::string_view part);

// "  {:>10}  {}x{}  {}  [{}]": one window of a listed PC.
std::string window_list_line(const WindowEntry& window);

// The state as the view test prints it: Starting, Running, or Ended("text").
std::string stream_state_text(const StreamState& state);

// The rounds of the probe: the count as given; without one, 5 to time stream starts (a title
// was given) and 20 clicks on the latency target.
std::uint32_t probe_count(std::optional<std::uint32_t> given, bool titled);

// What the view test learns from its stream's reports until its deadline.
class ViewWatch {
 public:
  // Takes one report; the failure text when the stream ended.
  std::optional<std::string> report(const StreamState& state);
  // The outcome at the deadline: none when the stream runs, else the failure text.
  std::optional<std::string> at_deadline() const;

 private:
  std::optional<StreamState> last_;
};

// Whether a full-screen view ended: none while it runs; else the error, or an empty text when
// it ended well (it was closed on this PC).
std::optional<std::optional<std::string>> screen_view_end(const StreamState& state);

}  // namespace tndl::app
