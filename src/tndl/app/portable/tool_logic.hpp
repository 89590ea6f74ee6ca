#pragma once
// The decisions of the viewing tools, apart from their connections: which window of a list a
// title part picks, how many rounds the probe runs, how a stream's states become the view
// test's outcome, when a full-screen view ends well, how the update push tool ends, and what
// the far-away viewer takes from its settings and its environment. Nothing here calls Windows.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/core/engine/events.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/msg.hpp"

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

// After a full-screen view was closed: waits until none of the files dropped on it is still
// on its way (`running` counts them), logging the count whenever it changes and each file
// that arrived, and hands every transfer that failed to `failed`. The reports already queued
// are read before it returns: a transfer reports its end before it stops counting, so the
// failure of the last one is never missed. Returns early when the channel closes.
void wait_for_dropped_files(EventReceiver& events, const std::atomic<std::uint64_t>& running,
                            const std::function<void(const TransferStatus&)>& failed);

// How the update push tool ends: its log line, its text on standard error and its exit code.
struct PushToolEnd {
  bool failed = false;   // the log line is an ERROR, else INFO
  std::string log_line;
  std::string stderr_text;
  int exit_code = 0;
};
// Only the answer "ok" (the PC took the program) is a success; any other answer is a refusal
// and fails like an error of the push.
PushToolEnd push_tool_end(std::string_view address, const std::variant<std::string, Error>& outcome);

// The far-away viewer's default window title: "Remote PC {}" with the ID in its display form.
std::string remote_window_title(std::uint32_t id);

// The name the far-away viewer gives this PC: the settings' name when it holds more than white
// space, else the computer's name.
std::string remote_viewer_name(const std::string& configured, const std::string& computer);

// This PC's remote-access key pair from the settings' sealed key text: hex-decoded, unsealed
// with `unseal` and exactly 64 bytes (the secret key, then the public key); none otherwise.
using UnsealKey = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
std::optional<std::array<std::uint8_t, 64>> remote_key_pair(const std::optional<std::string>& sealed,
                                                            const UnsealKey& unseal);

// What the far-away viewer hands to remote access: the relay and its key from the settings, no
// password hash, enabled, ask and full control off (a viewer process never registers), and this
// PC's key pair.
RemoteConfig remote_viewer_config(const RemoteOptions& options, std::span<const std::uint8_t, 64> key_pair);

// The password the far-away viewer offers, from the UTF-16 value of its environment variable:
// none when the variable is not set, is empty or is not valid Unicode.
std::optional<std::string> offered_remote_password(std::optional<std::u16string_view> value);

// The password the far-away viewer offers, from the bytes it read on its standard input: one
// line end at the end ("\n" or "\r\n") is not part of it; none when nothing is left or it is
// not UTF-8. The bytes are wiped.
std::optional<std::string> offered_remote_password_from_input(std::string& bytes);

}  // namespace tndl::app
