#pragma once
// Display modes across PCs: asking another PC for its monitors' modes or to change one,
// answering those requests here, and changing a mode on this PC with an optional keep time
// after which the monitor goes back by itself unless the change is kept.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

class StreamPart;

// A display-mode change that goes back by itself unless it is kept.
struct PendingMode {
  std::uint64_t token = 0;
  DisplayMode previous;
};

// The answer when this PC has no platform that could list or change its monitors.
inline constexpr std::string_view kNoMonitors = "this PC cannot change its monitors";

// How long the requesting side waits for the one answer.
inline constexpr std::chrono::milliseconds kDisplayAnswerTimeout{20000};

// Opens a data link to the PC, sends the one message and gives the first message that comes
// back; the link is closed before returning.
Result<Msg> request_on_data_link(const StreamPart& shared, const SocketAddr& address, const Msg& request);

// The monitor's current mode and all its modes, as the PC at `address` lists them.
Result<ScreenModes> request_display_modes(const StreamPart& shared, const SocketAddr& address, std::uint8_t monitor);

// Asks the PC at `address` to switch a monitor; gives the mode the monitor had before. With a
// keep time above 0 that PC goes back by itself unless a KeepDisplayMode arrives in time.
Result<DisplayMode> request_set_display_mode(const StreamPart& shared, const SocketAddr& address, std::uint8_t monitor,
                                             const DisplayMode& mode, std::uint8_t keep_secs);

// Answers one DisplayModesQuery, SetDisplayMode or KeepDisplayMode on a data link and closes
// it; gives the error of sending the answer, or "unexpected {}" for any other request.
Status serve_display_request(const std::shared_ptr<StreamPart>& shared, Channel link, std::string_view peer_name,
                             const Msg& request);

// Switches a monitor of this PC and gives the mode it had before. A keep time above 0 that
// really changes the mode starts a timer that switches back unless the change is kept.
Result<DisplayMode> apply_display_mode(const std::shared_ptr<StreamPart>& shared, std::uint8_t monitor,
                                       const DisplayMode& mode, std::uint8_t keep_secs);

// Keeps the monitor's current mode: a pending switch back is forgotten.
void clear_pending_mode(StreamPart& shared, std::uint8_t monitor);

// The body of "tndl-mode-undo": waits the keep time, then switches the monitor back when its
// change is still the pending one.
void mode_undo_thread(std::shared_ptr<StreamPart> shared, std::shared_ptr<StreamPlatform> platform,
                      std::uint8_t monitor, std::uint64_t token, DisplayMode previous,
                      std::chrono::milliseconds keep);

namespace display_detail {
// The calls above with the length of one second of keep time given, so that tests need not
// wait whole seconds; the calls above pass one second.
Status serve_display_request(const std::shared_ptr<StreamPart>& shared, Channel link, std::string_view peer_name,
                             const Msg& request, std::chrono::milliseconds keep_second);
Result<DisplayMode> apply_display_mode(const std::shared_ptr<StreamPart>& shared, std::uint8_t monitor,
                                       const DisplayMode& mode, std::uint8_t keep_secs,
                                       std::chrono::milliseconds keep_second);
}  // namespace display_detail

}  // namespace tndl
