#pragma once
// The serving side of a stream: on the PC that has the window or monitor, one request is
// served on the thread that accepted its data link. The server captures (through the frame
// grabber), encodes changed pictures as H.264 with a tile mask, refines a still picture with
// a few refresh frames and then with exact tiles, keeps the link alive, follows the title and
// reports its figures. Two threads of the stream take the viewer's side: "tndl-stream-in"
// plays the viewer's input into the real window (and answers presses on its title bar) and
// "tndl-span-place" follows where the viewer put a window that went on over there.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

class StreamPart;

// When each tile last changed, unset once it was sent exact (or never changed).
struct TileChangeTimes {
  std::vector<std::optional<std::chrono::steady_clock::time_point>> stamps;
};
// n unset entries.
void reset_tile_times(TileChangeTimes& times, std::size_t n);
// Stamps every changed tile with `now` (starting over with that many entries when the count
// differs).
void mark_changed_tiles(TileChangeTimes& times, std::span<const std::uint8_t> changes,
                        std::chrono::steady_clock::time_point now);
// The tiles that have not changed for 200 ms since they were stamped, in index order; they
// are unstamped.
std::vector<std::uint32_t> take_due_tiles(TileChangeTimes& times, std::chrono::steady_clock::time_point now);

// The keys and mouse buttons pressed through one stream and not yet released.
struct HeldInputs {
  std::set<std::tuple<std::uint16_t, std::uint16_t, bool>> keys;  // scan, vk, extended
  std::set<std::uint8_t> buttons;
};
void track_held_input(HeldInputs& held, const WindowInput& input);

// When the viewer last pressed a key or button, for the latency figures; taken by the frame
// loop.
struct PressTime {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
};

// The newest placement the viewer asked for a window that went on over there, with a counter
// its waiter waits on.
struct SpanPlacement {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Placement> placement;
  std::uint32_t counter = 0;
  void raise() {
    ++counter;
    changed.notify_all();
  }
};

// What "tndl-stream-in" works with.
struct StreamInputContext {
  ChannelReader reader;
  StreamTarget target;
  std::shared_ptr<StreamPlatform> platform;
  std::shared_ptr<PressTime> press;
  StreamLink link;
  std::shared_ptr<std::atomic<bool>> moved;
  std::shared_ptr<SpanPlacement> placement;
  std::shared_ptr<std::atomic<bool>> stop;
  bool view_only = false;
  bool span = false;
  // Set by the stream once its end has begun; none: the end is never awaited.
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
  // How long the thread waits, after it set stop, for the stream's end to begin before it
  // shuts the link down itself.
  std::chrono::milliseconds end_grace{2000};
  // The clock by which two presses on the caption make a double press (none: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> press_clock = nullptr;
};

// Reads the link until it fails or the stream stops; releases what is still held and sets
// stop when it ends. A stream whose end has not begun within the grace after that is stuck in
// a send to a viewer that stopped reading, where it never sees the stop: the link is then
// shut down, which fails that send.
void stream_input_thread(StreamInputContext ctx);

// Puts the real window where the viewer asked while the stream counts as moved; ends when
// stop is set.
void span_place_thread(std::shared_ptr<StreamPlatform> platform, std::uint64_t window,
                       std::shared_ptr<SpanPlacement> placement, std::shared_ptr<std::atomic<bool>> moved,
                       std::shared_ptr<std::atomic<bool>> stop);

// Serves one StreamRequest, MonitorRequest or SpanRequest until the stream is over. The link
// is the call's. `fps` is clamped to 1 … 60; with `hide` the real window is hidden on this PC
// while the stream runs; with `view_only` the viewer's input is dropped; `span` marks the part
// of a window shown on a neighbour.
Status serve_stream_request(const std::shared_ptr<StreamPart>& shared, Channel link, const Msg::Hello& viewer,
                            StreamTarget target, std::uint8_t fps, bool hide, bool view_only, bool span);

namespace stream_detail {
// The server's waits and seams; serve_stream_request uses the defaults, tests change them.
struct ServerSetup {
  std::chrono::milliseconds first_picture{3000};  // for the first picture
  std::chrono::milliseconds silence{6000};        // the link's receive timeout while live
  std::chrono::milliseconds unhide{1500};         // a hidden window is shown again after this
  // Asked before each thread of the stream starts; an error stands for a failed start.
  std::function<Status(std::string_view thread)> before_thread_start;
  // The hardware encoder factory (default: the process-wide one).
  std::optional<std::shared_ptr<const HwEncoderFactory>> encoder_factory;
  // The clock by which a tile counts as still (default: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> still_clock;
  // How the frame loop sleeps while it paces its pictures (default: the thread sleeps).
  std::function<void(std::chrono::steady_clock::duration)> pace_sleep;
  // The clock by which two presses on the caption make a double press (default: the steady
  // clock).
  std::function<std::chrono::steady_clock::time_point()> press_clock;
};

// Sleeps with `sleep` until the steady clock has reached `until`, in whole milliseconds rounded
// up: a sleep that returns early (a platform's sleep may be coarser than its clock, or cut a
// part of a millisecond off) is followed by another one.
void sleep_until_reached(std::chrono::steady_clock::time_point until,
                         const std::function<void(std::chrono::steady_clock::duration)>& sleep);
Status serve_stream_request(const std::shared_ptr<StreamPart>& shared, Channel link, const Msg::Hello& viewer,
                            StreamTarget target, std::uint8_t fps, bool hide, bool view_only, bool span,
                            const ServerSetup& setup);
}  // namespace stream_detail

}  // namespace tndl
