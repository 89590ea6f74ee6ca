#pragma once
// The latency probe behind the probe tool: a viewer of one window on another PC that decodes
// every picture and watches the centre pixel. It times how long a stream takes to open (dial,
// start, first picture), how long a click in the middle of the latency target window takes
// to change the centre's colour, and the pictures, bits and decode time of its animation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {

class StreamPart;

using ProbeClock = std::chrono::steady_clock;

// One decoded picture as the probe thread saw it.
struct ProbeSample {
  ProbeClock::time_point at;  // after decoding and reading the pixel
  ProbeClock::duration decode{0};
  std::uint64_t frame_bytes = 0;
  std::uint32_t colour = 0;  // blue + green × 256 + red × 65536 of the centre pixel
};

// The time to open one stream.
struct ProbeStart {
  ProbeClock::duration dial{0};     // opening the data link
  ProbeClock::duration start{0};    // StreamRequest to StreamStart
  ProbeClock::duration picture{0};  // StreamStart to the first sample
};

struct ProbeResult {
  std::vector<ProbeStart> starts;
  std::vector<ProbeClock::duration> clicks;
  std::uint32_t missed = 0;
  float pictures_per_s = 0;
  float decode_ms = 0;
  std::uint32_t kbit_per_s = 0;
};

// One open probe stream: the caller sends on the link, "tndl-probe" receives.
struct ProbeStream {
  ChannelWriter link;
  Receiver<ProbeSample> samples;
  std::thread thread;
  ProbeStart start;
  std::uint32_t colour = 0;  // of the first sample
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kProbeYellow = 96 + 208 * 256 + 240 * 65536;  // red 240, green 208, blue 96
inline constexpr std::uint32_t kProbeDark = 32 + 16 * 256 + 8 * 65536;       // red 8, green 16, blue 32

// Whether each of red, green and blue differs by at most 47.
bool probe_colour_near(std::uint32_t colour, std::uint32_t reference);

// Opens a window stream and waits (5 s at most) for its first picture.
Result<ProbeStream> probe_stream(const StreamPart& shared, const SocketAddr& address, std::uint64_t window,
                                 std::uint8_t hide);
// The body of "tndl-probe": decodes every StreamFrame and sends a sample of the picture point.
void probe_thread(Sender<ProbeSample> samples, ChannelReader link, std::uint32_t x, std::uint32_t y);
// Ends the stream ("probe done") and waits for its thread.
void join_probe_threads(ProbeStream stream);
// The next sample within `limit`; none when the limit passed or the thread has ended.
std::optional<ProbeSample> probe_wait(Receiver<ProbeSample>& samples, ProbeClock::duration limit);

// Opens the window's stream `count` times (at least once) and times each opening.
Result<ProbeResult> probe_rounds(const StreamPart& shared, const SocketAddr& address, std::uint64_t window,
                                 std::uint32_t count);
// `count` clicks in the middle of the latency target, then three seconds of its animation.
Result<ProbeResult> probe_run(const StreamPart& shared, const SocketAddr& address, std::uint64_t window,
                              std::uint32_t count, std::uint8_t hide);
// The result as lines of text: starts, clicks, animation.
std::vector<std::string> probe_stats(const ProbeResult& result);

}  // namespace tndl
