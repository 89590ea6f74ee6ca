#pragma once
// The app's side of the agent link. While the secure desktop (lock screen, sign-in screen,
// elevation prompt) has the input, the app cannot type into it or take pictures of it: every
// injector and screen capturer of the app then offers its input records or picture request
// to the agent of its session over the agent pipe, and acts itself only when the agent does
// not take them. One connection per process, behind one lock, so that frames of different
// threads never interleave.
//
// In the agent process itself these never use the pipe, and neither do they in a process that
// is not elevated: the agent's pipe lets in only SYSTEM and the administrators, so such a
// process could only reach a pipe of that name that someone else made. The app writes only to
// a pipe that SYSTEM owns and this program serves, and every read and write on it has a
// deadline, after which the link is dropped: a hung agent holds the link's lock, and with it
// every input that goes through the agent, only that long.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "tndl/proto/wire/wire.hpp"
#include "tndl/win/input/portable/input_records.hpp"
#include "tndl/win/link/pipe.hpp"

namespace tndl::win {

// Marks this process as the agent (set first thing by the agent, never cleared).
void set_agent_process();
bool is_agent_process();

// Whether the input desktop is not the user's "Default" desktop (or cannot be opened); the
// answer is reused for 100 ms.
bool secure_desktop_active();

// Offers the records to the agent while the secure desktop is active: true when the agent
// took them (the caller must not play them), false when the caller plays them itself.
bool send_input_via_agent(std::span<const InputRecord> records);

// A picture of the rectangle from the agent (w × h × 4 bytes, BGRA, alpha 255, rows top to
// bottom), or none. Callers ask only while secure_desktop_active() is true. The agent copies
// the whole screen for each request: all requests of this process, of every capturer, share
// one pace of at most one every 250 ms. A request that is not due yet waits for its turn when
// that comes within `wait`, else it waits `wait` and gives none.
std::optional<Bytes> capture_via_agent(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                       std::chrono::nanoseconds wait = std::chrono::milliseconds(250));

// Waits until TCP `tcp_port` and UDP `udp_port` can both be bound on 0.0.0.0 (an agent that
// stood in for this PC lets them go when the app starts), or `limit` has passed.
void wait_for_agent_handback(std::uint16_t tcp_port, std::uint16_t udp_port, std::chrono::milliseconds limit);

namespace agent_link_detail {

// What tests replace: the name of the input desktop (none when it cannot be opened), the name
// of the pipe to connect to (none when no agent published one) and the check of its serving
// process (its owner is always checked), the
// process clock in ms, whether this process runs elevated, the deadline of a read or
// write on the pipe, and the clock and the sleep of the picture requests' pace.
struct LinkHooks {
  std::function<std::optional<std::string>()> input_desktop_name;
  std::function<std::optional<std::wstring>()> pipe_name;
  PipePeerCheck server_check;
  std::function<std::uint64_t()> now_ms;
  std::function<bool()> elevated;
  PipeDeadline io_deadline;
  std::function<std::chrono::steady_clock::time_point()> picture_now;
  std::function<void(std::chrono::steady_clock::duration)> picture_sleep;
};
// The system's: OpenInputDesktop, the pipe name the agent of this session published in the
// agent folder (read at each attempt), check_pipe_peer, a steady clock,
// the process token's elevation, agent_io_deadline, the steady clock and a real sleep.
LinkHooks system_link_hooks();
// Replaces the hooks (the picture pace's clock and sleep left empty: the system's) and starts
// afresh: no connection, no failed attempt, nothing cached, no picture asked yet.
void set_link_hooks(LinkHooks hooks);
// Sets or clears the agent-process flag (tests only; the agent never clears it).
void set_agent_process_flag(bool on);

}  // namespace agent_link_detail

}  // namespace tndl::win
