#pragma once
// Streaming windows and monitors between PCs: what it needs from the operating system (the
// stream platform, picture sources and viewer windows), the status of one stream as the
// engine sees it, and the registry of running streams, window parts and moved windows that
// the engine shares with the stream threads.
//
// The streaming code never calls the operating system itself: the Windows layer implements
// StreamPlatform, Capturer and Viewer; tests use fakes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tndl/core/stream/framepool.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

class StreamPart;

// A monitor's mode now and every mode it offers.
struct ScreenModes {
  DisplayMode current;
  std::vector<DisplayMode> modes;
  friend bool operator==(const ScreenModes&, const ScreenModes&) = default;
};

// What a served stream shows: a window by its handle, or a monitor by its index (0 is the
// first monitor of the platform's list).
namespace stream_target {
struct Window {
  std::uint64_t handle = 0;
  friend bool operator==(const Window&, const Window&) = default;
};
struct Monitor {
  std::uint8_t index = 0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};
}  // namespace stream_target
struct StreamTarget : std::variant<stream_target::Window, stream_target::Monitor> {
  using Window = stream_target::Window;
  using Monitor = stream_target::Monitor;
  using variant::variant;
};

// One source of pictures (a window, a monitor, the desktop scaled down). Used by one thread
// at a time and moved between threads; dropping it releases what it holds.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Waits at most `timeout` for a picture newer than the last one: the picture, none yet (ask
  // again), or an error when the source is gone for good.
  virtual Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds timeout) = 0;
  // The source's current title: a window's text, "Screen {}" for a monitor, empty for the
  // desktop.
  virtual std::string title() = 0;
};

// Where a window arrives while the user still holds the left button: the cursor on this PC
// and where the window is held, from its top-left corner.
struct DragArrival {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t grab_dx = 0;
  std::int32_t grab_dy = 0;
  friend bool operator==(const DragArrival&, const DragArrival&) = default;
};

// How a viewer window is made.
struct ViewerOptions {
  bool part = false;  // a borderless part window, hidden until placed, that takes no focus
  Point part_position;
  bool full_screen = false;
  bool windowed = true;
  bool accept_drops = false;  // files dropped on it are reported
  friend bool operator==(const ViewerOptions&, const ViewerOptions&) = default;
};

// What a viewer window reports, from the window's thread.
namespace viewer_event {
struct Input {
  WindowInput input;
};
struct Closed {};
struct Moved {
  Rect rect;
};
struct MoveEnded {
  Rect rect;
};
struct FilesDropped {
  std::vector<std::filesystem::path> paths;
};
}  // namespace viewer_event
struct ViewerEvent : std::variant<viewer_event::Input, viewer_event::Closed, viewer_event::Moved,
                                  viewer_event::MoveEnded, viewer_event::FilesDropped> {
  using Input = viewer_event::Input;
  using Closed = viewer_event::Closed;
  using Moved = viewer_event::Moved;
  using MoveEnded = viewer_event::MoveEnded;
  using FilesDropped = viewer_event::FilesDropped;
  using variant::variant;
};
using ViewerEventSender = Sender<ViewerEvent>;
using ViewerEventReceiver = Receiver<ViewerEvent>;

// A viewer window as the stream view holds it, shared by the view's threads. No operation
// waits for the window's own thread.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // Shows the BGRA picture (taken over) and gives back the buffer shown before (empty at
  // first). A part window is shown, without taking the focus, at its first picture when its
  // last placement said visible.
  virtual FrameBuffer show_frame(std::uint32_t width, std::uint32_t height, FrameBuffer bgra) = 0;
  // A window opened as a part: moves it without taking the focus and shows or hides it.
  virtual void set_position(std::int32_t x, std::int32_t y, bool visible) = 0;
  // The part becomes an ordinary window, held at the grab point.
  virtual void become_window(std::int32_t x, std::int32_t y) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void close() = 0;
  virtual std::uint64_t window_handle() const = 0;
  // The window arrived with the left button held: the drag goes on from the cursor point.
  virtual void dragged_in(std::int32_t x, std::int32_t y) = 0;
  // A title-bar action the serving PC reported: 0 move, 1 minimise, 2 maximise or restore.
  virtual void title_bar_command(std::uint8_t action) = 0;
};

// What streaming and display modes need from the operating system; one object per process,
// safe to use from every thread. Operations are in their fixed order.
class StreamPlatform {
 public:
  virtual ~StreamPlatform() = default;
  // Whether window streaming works on this PC.
  virtual bool is_available() const = 0;
  // The top-level windows a user would call windows, in the system's order.
  virtual std::vector<WindowEntry> list_windows() const = 0;
  // A capturer of the window's visible frame; with `no_border` no capture frame may be drawn
  // on the real window. "that window does not exist any more" for a handle of no window.
  virtual Result<std::unique_ptr<Capturer>> make_window_capturer(std::uint64_t window, bool no_border) const = 0;
  // Opens a viewer window and gives it once it exists.
  virtual Result<std::shared_ptr<Viewer>> open_viewer(const std::string& title, std::uint32_t width,
                                                      std::uint32_t height, ViewerEventSender events,
                                                      std::optional<DragArrival> drag,
                                                      const ViewerOptions& options) const = 0;
  // Plays one input into the real window at picture coordinates, without waiting for it.
  virtual void play_into_window(std::uint64_t window, const WindowInput& input) const = 0;
  // Hides a real window of this PC (it keeps running and being captured) or shows it again.
  virtual void set_window_hidden(std::uint64_t window, bool hidden) const = 0;
  // Puts a real window at (x, y), shown or not.
  virtual void place_window(std::uint64_t window, std::int32_t x, std::int32_t y, bool visible) const = 0;
  // What lies under a picture point of the window's frame: 0 other, 1 caption or window menu,
  // 2 minimise, 3 maximise, 4 close button. Answers within about 150 ms.
  virtual std::uint8_t title_bar_hit(std::uint64_t window, std::int32_t x, std::int32_t y) const = 0;
  // A capturer of a whole monitor, titled "Screen {}" (index + 1).
  virtual Result<std::unique_ptr<Capturer>> make_screen_capturer(std::uint8_t monitor) const = 0;
  // Plays one input on the monitor, coordinates from its top-left corner.
  virtual void play_on_screen(std::uint8_t monitor, const WindowInput& input) const = 0;
  // The monitor's current mode and the modes it offers, or an error with a text.
  virtual Result<ScreenModes> list_screen_modes(std::uint8_t monitor) const = 0;
  // Switches the monitor (nothing happens when the mode is already in force) and gives the
  // mode in force before, or an error with a text.
  virtual Result<DisplayMode> set_screen_mode(std::uint8_t monitor, const DisplayMode& mode) const = 0;
  // The user kept the monitor's mode set by set_screen_mode: it becomes the one the monitor
  // starts with. Until then a changed mode is only a trial.
  virtual void keep_screen_mode(std::uint8_t /*monitor*/) const {}
  // A capturer of the whole desktop scaled down to fit the largest size (never enlarged, even
  // sides; a size below 3 counts as 2), with an empty title.
  virtual Result<std::unique_ptr<Capturer>> make_desktop_thumbnail_capturer(std::uint32_t max_width,
                                                                           std::uint32_t max_height) const = 0;
};

namespace stream_state {
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Live {
  friend bool operator==(const Live&, const Live&) = default;
};
struct Ended {
  std::string text;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace stream_state
struct StreamState : std::variant<stream_state::Starting, stream_state::Live, stream_state::Ended> {
  using Starting = stream_state::Starting;
  using Live = stream_state::Live;
  using Ended = stream_state::Ended;
  using variant::variant;
};

// One stream, viewing or serving, as the engine and the Windows page see it.
struct StreamStatus {
  std::string title;
  std::string peer_name;
  StreamState state;
  std::uint64_t stream_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float pictures_per_s = 0;
  std::uint32_t kbit_per_s = 0;
  float picture_ms = 0;
  float send_ms = 0;
  bool sending = false;
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

// Sends a copy of the status to the engine as StreamsChanged; dropped when the engine is gone.
void report_stream_status(const StreamPart& shared, const StreamStatus& status);

// kbit/s of `bytes` over `seconds` (at least 0.001), held within the u32 range.
std::uint32_t kbit_per_s(std::uint64_t bytes, double seconds);

// A duration as seconds, for the rates and times a stream's status and log lines give.
inline double in_seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ----- The registry -----------------------------------------------------------------------

// The placement of a window that is not shown.
inline constexpr std::int32_t kHiddenPlace = -32000;

// The sending half of a stream's link, shared by every thread that sends on it.
struct StreamLinkWriter {
  explicit StreamLinkWriter(ChannelWriter w) : writer(std::move(w)) {}
  std::mutex mu;
  ChannelWriter writer;
};
using StreamLink = std::shared_ptr<StreamLinkWriter>;

// Sends one message under the writer's lock.
Status send_on_stream_link(StreamLinkWriter& link, const Msg& msg);

// Ends one running stream from outside; run at most once, or dropped without being run.
using StreamCloser = std::function<void()>;

// A window placement: its top-left point and whether it is shown.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The placements of a span stream's part on its way out: the newest one the engine asked for,
// waiting for the stream's own sender. The engine only posts here and never waits: a send
// waits for the link's writer, which the frame loop holds while a picture goes out, and a
// viewer that stops reading would hold up the engine with it.
class PlacementOutbox {
 public:
  // Replaces a placement not sent yet and wakes the sender; nothing once closed.
  void post(Placement place);
  // The next placement to send, waiting for one; none once the outbox is closed.
  std::optional<Placement> take();
  // Ends the sender's wait for good.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable posted_;
  std::optional<Placement> next_;
  bool closed_ = false;
};

// Starts "tndl-span-send", which sends each placement of the outbox as StreamPlace on the
// stream's link (a failed send is dropped, as the viewer's end of the stream is its own
// business) until the outbox is closed. The caller closes the outbox and joins the thread.
Result<std::thread> spawn_span_sender(StreamLink link, std::shared_ptr<PlacementOutbox> outbox);

// A span stream this PC serves: the part of one of its windows shown on a neighbour.
struct RunningStream {
  std::shared_ptr<PlacementOutbox> places;   // read by the stream's own sender
  std::shared_ptr<std::atomic<bool>> moved;  // the part went on as the window over there
  std::uint64_t window = 0;
  NodeId node;  // the viewing PC
  std::optional<Placement> last;  // the last placement sent, none at first
};

// A window of another PC shown here in a viewer window.
struct ArrivedWindow {
  std::string peer_name;
  std::string title;
  SocketAddr address;  // where that PC takes data links
  std::uint64_t stream_id = 0;
  NodeId node;
  std::uint64_t window = 0;  // the window's id on that PC
  friend bool operator==(const ArrivedWindow&, const ArrivedWindow&) = default;
};

// A hidden part window on this PC that shows the part of a neighbour's window.
struct ShownSpanPart {
  std::string peer_name;
  std::string title;
  SocketAddr address;
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<std::atomic<bool>> became_window;
  std::uint64_t stream_id = 0;
};

// The registry of running streams, held by the streams' part of the shared state
// (StreamPart): the platform (set once; without it streaming is not available), how to end
// every running stream, the span streams this PC serves, the part windows and arrived windows
// it shows, and the windows of this PC waiting to be shown again. Every table has its own lock and no operation holds two;
// closers run after their lock is released.
class StreamRegistry {
 public:
  // Sets the platform once; later calls change nothing and answer false.
  bool set_platform(std::shared_ptr<StreamPlatform> platform);
  // The platform, or null while none was set.
  std::shared_ptr<StreamPlatform> platform() const;

  // Closers. A second closer under one id replaces the first, which is dropped unrun.
  void register_stream_closer(std::uint64_t stream_id, StreamCloser closer);
  void unregister_stream_closer(std::uint64_t stream_id);
  // Takes the closer out and runs it; nothing for an id without one.
  void close_stream(std::uint64_t stream_id);
  bool has_stream_closer(std::uint64_t stream_id) const;

  // Serving side, filled by the stream server. A span stream that registers after the engine
  // already placed the window for that PC, or let it go on there as the window, catches up:
  // it gets the last placement, or is marked moved and the real window is hidden.
  void add_running_stream(std::uint64_t stream_id, RunningStream stream);
  void remove_running_stream(std::uint64_t stream_id);
  // Hands StreamPlace to the sender of every span stream of the window to that PC that has not
  // gone on as the window, when the placement differs from the last one handed over. Never
  // waits for a link: a stalled neighbour holds up nothing but its own placements.
  void send_stream_place(std::uint64_t window, NodeId node, std::int32_t x, std::int32_t y, bool visible);
  // Closes every span stream of the window that has not gone on as the window.
  void end_span(std::uint64_t window);
  // Marks the window's span stream to that PC as gone on as the window and hides the real
  // window; false when there is no such stream yet, and then the stream that registers for
  // them within kSpanCatchUp does it.
  bool hide_window_for_span(std::uint64_t window, NodeId node);
  // The window came back: none of its streams counts as moved any more, and none that comes
  // later catches up on what was asked before.
  void unflag_moved_window(std::uint64_t window);
  // Cancels a pending show-again of the window.
  void forget_moved_window(std::uint64_t window);
  // Writes a new show-again stamp for the window and gives it.
  std::uint64_t stamp_pending_unhide(std::uint64_t window);
  // Removes the window's stamp when it is still `stamp`; true then.
  bool take_pending_unhide(std::uint64_t window, std::uint64_t stamp);

  // Viewing side, filled by the viewer.
  void record_span_part(NodeId node, std::uint64_t window, ShownSpanPart part);
  // Removes the part of (node, window) when it is still the one of that stream.
  void forget_span_part(NodeId node, std::uint64_t window, std::uint64_t stream_id);
  // The part of (node, window) becomes an ordinary window held at (x, y); false without one.
  bool part_becomes_window(NodeId node, std::uint64_t window, std::int32_t x, std::int32_t y);
  // Ends the part of (node, window) unless it became the window.
  void close_span_part(NodeId node, std::uint64_t window);
  void record_arrived_window(std::uint64_t handle, ArrivedWindow window);
  void forget_arrived_window(std::uint64_t handle);
  // What the viewer window with this handle shows, if it is one.
  std::optional<ArrivedWindow> find_span(std::uint64_t handle) const;

 private:
  struct PendingUnhide {
    std::chrono::steady_clock::time_point when;
    std::uint64_t stamp = 0;
  };
  // What was asked for a span stream of (window, PC) before it registered.
  struct PendingSpan {
    std::chrono::steady_clock::time_point when;
    std::optional<Placement> place;
    bool goes_on = false;
  };
  using SpanKey = std::pair<std::uint64_t, NodeId>;

  // Sets `moved` on the first span stream of (window, node); false without one.
  bool mark_span_moved(std::uint64_t window, NodeId node);
  void window_goes_on(std::uint64_t window);

  mutable std::mutex platform_mu_;
  std::shared_ptr<StreamPlatform> platform_;
  Guarded<std::map<std::uint64_t, StreamCloser>> stream_closers_;
  Guarded<std::map<std::uint64_t, ArrivedWindow>> arrived_windows_;
  Guarded<std::map<std::uint64_t, PendingUnhide>> pending_unhides_;
  Guarded<std::map<std::uint64_t, RunningStream>> running_streams_;
  Guarded<std::map<SpanKey, PendingSpan>> pending_spans_;
  Guarded<std::map<std::pair<NodeId, std::uint64_t>, ShownSpanPart>> span_parts_;
  std::atomic<std::uint64_t> next_stamp_{1};
};

// How long what was asked for a span stream waits for the stream to register: the neighbour
// answers the request to show the part within 5 s and connects back at once.
inline constexpr std::chrono::seconds kSpanCatchUp{10};

// Schedules a window of this PC to be shown again 1.5 s from now ("tndl-unhide"), unless
// something cancels or supersedes it meanwhile.
void spawn_unhide(const std::shared_ptr<StreamPart>& shared, std::uint64_t window);

// Starts "tndl-span-show", which asks the neighbour at `address` to get ready to show the
// part of a window (SpanShow) and waits 5 s for any answer.
Status spawn_span_show(const std::shared_ptr<StreamPart>& shared, const SocketAddr& address, Msg::SpanShow request);
// The body of "tndl-span-show".
void span_show_thread(const std::shared_ptr<StreamPart>& shared, const SocketAddr& address,
                      const Msg::SpanShow& request);

// Opens a data link, sends the request (an OpenViewer) and takes one answer within 5 s,
// whatever it is.
Status request_show_window(const StreamPart& shared, const SocketAddr& address, const Msg& request);

// The window list of the PC at `address` (10 s for the answer).
Result<std::vector<WindowEntry>> fetch_window_list(const StreamPart& shared, const SocketAddr& address);

namespace stream_detail {
// spawn_unhide with the wait given, so that tests need not wait 1.5 s.
void spawn_unhide(const std::shared_ptr<StreamPart>& shared, std::uint64_t window, std::chrono::milliseconds delay);
}  // namespace stream_detail

}  // namespace tndl
