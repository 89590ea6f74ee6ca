#pragma once
// The viewing side of a stream: one view shows a window, a monitor or the part of a
// neighbour's window on this PC. It runs on "tndl-viewer": it connects to the PC that has
// the window, asks for it, opens a viewer window through the stream platform, decodes what
// comes and hands the picture over, follows titles, title-bar actions and placements, and
// reports its figures to the engine. "tndl-viewer-in" carries what happens in the viewer
// window back: input, where a part that became the window now is, and the window closing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

class StreamPart;

// What one view shows.
struct ViewerSpec {
  std::string peer_name;  // the PC that has the window or monitor
  std::string title;      // as the caller knows it; the serving PC's title replaces it
  SocketAddr address;     // where that PC takes data links
  NodeId node;            // that PC's node id (0 when unknown)
  std::uint64_t window = 0;  // the window's id on that PC; 0 for a monitor
  std::optional<DragArrival> drag;  // the window arrives with the left button held
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // the picture size, when known
  bool span_part = false;
  Point part_position;  // where the part is shown (span parts only)
  bool full_screen = false;  // a whole monitor
  std::uint8_t monitor = 0;  // (full screen only)
  std::uint8_t hide_window = 0;  // the StreamRequest's hide field
};

// The end text of a view closed on this PC (its window, or the stream stopped); every other
// end text says what ended it.
inline constexpr std::string_view kViewClosed = "closed";

// How the view's window is made.
ViewerOptions viewer_options(const ViewerSpec& spec);
// "{title} — {peer}", the viewer window's title.
std::string viewer_window_title(const std::string& title, const std::string& peer_name);

// Starts "tndl-viewer" for one view; the error of thread creation.
Status spawn_viewer(const std::shared_ptr<StreamPart>& shared, ViewerSpec spec);

// The body of "tndl-viewer": runs one view and reports it from Starting to Ended.
void viewer_thread(ViewerSpec spec, std::shared_ptr<StreamPart> shared);

// Runs the view; the reason the stream ended, or the error that ended it.
Result<std::string> run_stream_viewer(const std::shared_ptr<StreamPart>& shared, const ViewerSpec& spec,
                                      StreamStatus& status);

// Sends StreamPlace for the viewer window's rect on this PC when the placement changed since
// the one in `last`: where the serving PC is to put its real window when the rect reaches
// over to one of its screens, else (0, 0, invisible).
Status read_viewer_place(const StreamPart& shared, NodeId serving, std::optional<Placement>& last, ChannelWriter& link,
                         const Rect& rect);

namespace stream_detail {
// The view's waits; the defaults are the ones above, tests use shorter ones.
struct ViewerTimes {
  std::chrono::milliseconds first_answer{10000};
  std::chrono::milliseconds first_picture{2000};
  std::chrono::milliseconds silence{6000};
  std::chrono::milliseconds input_idle{1000};  // "tndl-viewer-in" sends Ping after this
  // Called by "tndl-viewer-in" once it has told the serving PC that the user closed the
  // viewer, before it ends the view's link (tests let the serving PC's answer arrive first).
  std::function<void()> closed_sent{};
};
Status spawn_viewer(const std::shared_ptr<StreamPart>& shared, ViewerSpec spec, ViewerTimes times);
}  // namespace stream_detail

}  // namespace tndl
