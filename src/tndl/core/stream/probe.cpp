#include "tndl/core/stream/probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tndl/core/stream/decoder.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = ProbeClock;

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kProbeFps = 60;
constexpr auto kStartAnswer = 10000ms;
constexpr auto kFirstSample = 5s;
constexpr auto kSettle = 300ms;
constexpr auto kClickWait = 2s;
constexpr auto kAfterClick = 550ms;
constexpr auto kAfterKey = 500ms;
constexpr auto kAnimation = 3s;
constexpr auto kAfterLastKey = 100ms;
constexpr auto kBetweenRounds = 400ms;
constexpr auto kBeforeShutdown = 50ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits for samples until `limit` has passed, stopping at the first wait that comes back
// empty; each sample's colour becomes `colour`.
void drain(Receiver<ProbeSample>& samples, Clock::duration limit, std::uint32_t& colour) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    auto sample = probe_wait(samples, deadline > now ? deadline - now : Clock::duration::zero());
    if (!sample) return;
    colour = sample->colour;
  }
}

Status send_key_a(ChannelWriter& link) {
  for (bool up : {false, true}) {
    if (auto st = send_msg(link, Msg::StreamInput{WindowInput::Key{KeyEvent{0x1E, 0x41, false, up}}}); !st) return st;
  }
  return {};
}

// The element at position p of a sorted list: index p × (k − 1), rounded half away from zero.
template <class T>
T position(const std::vector<T>& sorted, double p) {
  const auto index = static_cast<std::size_t>(std::llround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[index];
}

}  // namespace

bool probe_colour_near(std::uint32_t colour, std::uint32_t reference) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((colour >> shift) & 0xFF);
    const int b = static_cast<int>((reference >> shift) & 0xFF);
    if (std::abs(a - b) > 47) return false;
  }
  return true;
}

std::optional<ProbeSample> probe_wait(Receiver<ProbeSample>& samples, Clock::duration limit) {
  std::optional<ProbeSample> out;
  if (samples.recv_until(Clock::now() + limit, out) != RecvStatus::Value) return std::nullopt;
  return out;
}

void probe_thread(Sender<ProbeSample> samples, ChannelReader link, std::uint32_t x, std::uint32_t y) {
  auto decoder = open_h264_decoder();
  if (!decoder) return;
  ViewerPicture picture;
  for (;;) {
    auto msg = recv_msg(link);
    if (!msg || msg->is<Msg::StreamEnd>()) return;
    auto* frame = msg->get_if<Msg::StreamFrame>();
    if (frame == nullptr) continue;  // exact tiles are not applied; keep-alives and titles do not matter
    const auto t = Clock::now();
    auto got = decode_h264_rgba(*decoder, frame->data, picture, frame->width, frame->height, frame->tile_mask);
    if (!got) return;
    if (!*got) continue;
    const auto decode = Clock::now() - t;
    if (x >= picture.width || y >= picture.height) continue;
    const std::size_t at = 4 * (static_cast<std::size_t>(y) * picture.width + x);
    if (picture.pixels.size() < at + 3) continue;
    const std::uint32_t colour = picture.pixels[at] + picture.pixels[at + 1] * 256u + picture.pixels[at + 2] * 65536u;
    if (!samples.send(ProbeSample{Clock::now(), decode, frame->data.size(), colour})) return;
  }
}

void join_probe_threads(ProbeStream stream) {
  (void)send_msg(stream.link, Msg::StreamEnd{"probe done"});
  std::this_thread::sleep_for(kBeforeShutdown);
  if (stream.link.valid()) stream.link.socket()->shutdown_both();
  if (stream.thread.joinable()) stream.thread.join();
}

Result<ProbeStream> probe_stream(const StreamPart& shared, const SocketAddr& address, std::uint64_t window,
                                 std::uint8_t hide) {
  const auto t0 = Clock::now();
  auto opened = open_data_link(shared, address, LinkKind::Data);
  if (!opened) return fail(std::move(opened).error());
  Channel& link = opened->channel;
  ProbeStream out;
  out.start.dial = Clock::now() - t0;
  const auto t1 = Clock::now();
  if (auto st = send_msg(link, Msg::StreamRequest{window, kProbeFps, hide != 0}); !st) return fail(st.error());
  if (auto st = set_socket_timeout(link, kStartAnswer); !st) return fail(st.error());
  auto answer = recv_msg(link);
  if (!answer) return fail(std::move(answer).error());
  if (auto* end = answer->get_if<Msg::StreamEnd>()) return fail(std::move(end->reason));
  auto* start = answer->get_if<Msg::StreamStart>();
  if (start == nullptr) return fail(fmt::format("unexpected {}", msg_name(*answer)));
  out.start.start = Clock::now() - t1;
  const auto t2 = Clock::now();
  out.width = start->width;
  out.height = start->height;
  auto [tx, rx] = unbounded_channel<ProbeSample>();
  out.samples = std::move(rx);
  auto thread = spawn_thread("tndl-probe", [tx = std::move(tx), reader = std::move(link.reader), x = start->width / 2,
                                            y = start->height / 2]() mutable {
    probe_thread(std::move(tx), std::move(reader), x, y);
  });
  if (!thread) return fail(std::move(thread).error());
  out.thread = std::move(*thread);
  out.link = std::move(link.writer);
  auto first = probe_wait(out.samples, kFirstSample);
  if (!first) {
    // Closing the link ends the thread.
    out.link.socket()->shutdown_both();
    out.thread.join();
    return fail("no first picture");
  }
  out.start.picture = first->at > t2 ? first->at - t2 : Clock::duration::zero();
  out.colour = first->colour;
  return out;
}

Result<ProbeResult> probe_rounds(const StreamPart& shared, const SocketAddr& address, std::uint64_t window,
                                 std::uint32_t count) {
  ProbeResult result;
  for (std::uint32_t i = 0; i < std::max(count, 1u); ++i) {
    auto stream = probe_stream(shared, address, window, 0);
    if (!stream) return fail(std::move(stream).error());
    result.starts.push_back(stream->start);
    join_probe_threads(std::move(*stream));
    std::this_thread::sleep_for(kBetweenRounds);
  }
  return result;
}

Result<ProbeResult> probe_run(const StreamPart& shared, const SocketAddr& address, std::uint64_t window,
                              std::uint32_t count, std::uint8_t hide) {
  auto opened = probe_stream(shared, address, window, hide);
  if (!opened) return fail(std::move(opened).error());
  ProbeStream stream = std::move(*opened);
  ProbeResult result;
  result.starts.push_back(stream.start);
  std::uint32_t colour = stream.colour;
  drain(stream.samples, kSettle, colour);
  const std::int32_t x = static_cast<std::int32_t>(stream.width / 2);
  const std::int32_t y = static_cast<std::int32_t>(stream.height / 2);
  const auto give_up = [&](Error e) -> Result<ProbeResult> {
    join_probe_threads(std::move(stream));
    return fail(std::move(e));
  };

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t target = probe_colour_near(colour, kProbeYellow) ? kProbeDark : kProbeYellow;
    const auto t = Clock::now();
    for (bool down : {true, false}) {
      if (auto st = send_msg(stream.link, Msg::StreamInput{WindowInput::Button{PointerButton::Left, down, x, y}}); !st) {
        return give_up(st.error());
      }
    }
    bool seen = false;
    for (;;) {
      const auto now = Clock::now();
      const auto until = t + kClickWait;
      auto sample = probe_wait(stream.samples, until > now ? until - now : Clock::duration::zero());
      if (!sample) break;
      colour = sample->colour;
      if (probe_colour_near(colour, target)) {
        result.clicks.push_back(sample->at - t);
        seen = true;
        break;
      }
    }
    if (!seen) ++result.missed;
    drain(stream.samples, kAfterClick, colour);
  }

  if (auto st = send_key_a(stream.link); !st) return give_up(st.error());
  drain(stream.samples, kAfterKey, colour);
  const auto t0 = Clock::now();
  std::uint64_t pictures = 0;
  std::uint64_t bytes = 0;
  Clock::duration decode{0};
  while (Clock::now() - t0 < kAnimation) {
    std::optional<ProbeSample> sample;
    if (stream.samples.recv_until(t0 + kAnimation, sample) == RecvStatus::Closed) break;  // the thread ended
    if (!sample) continue;
    ++pictures;
    bytes += sample->frame_bytes;
    decode += sample->decode;
  }
  const float elapsed = std::chrono::duration<float>(Clock::now() - t0).count();
  result.pictures_per_s = static_cast<float>(pictures) / elapsed;
  const float kbits = static_cast<float>(bytes) * 8.0f / 1000.0f / elapsed;
  result.kbit_per_s = !(kbits > 0) ? 0 : kbits > 4294967040.0f ? 4294967295u : static_cast<std::uint32_t>(kbits);
  result.decode_ms = pictures == 0 ? 0.0f : static_cast<float>(ms(decode) / static_cast<double>(pictures));

  if (auto st = send_key_a(stream.link); !st) return give_up(st.error());
  drain(stream.samples, kAfterLastKey, colour);
  join_probe_threads(std::move(stream));
  return result;
}

std::vector<std::string> probe_stats(const ProbeResult& r) {
  std::vector<std::string> lines;
  if (r.starts.size() == 1) {
    const ProbeStart& s = r.starts.front();
    lines.push_back(fmt::format("first picture after {:.0f} ms (dial {:.0f} ms, start {:.0f} ms, picture {:.0f} ms)",
                                ms(s.dial + s.start + s.picture), ms(s.dial), ms(s.start), ms(s.picture)));
  } else if (r.starts.size() > 1) {
    std::vector<double> totals;
    std::vector<double> dials;
    std::vector<double> starts;
    std::vector<double> pictures;
    for (const auto& s : r.starts) {
      totals.push_back(ms(s.dial + s.start + s.picture));
      dials.push_back(ms(s.dial));
      starts.push_back(ms(s.start));
      pictures.push_back(ms(s.picture));
    }
    for (auto* v : {&totals, &dials, &starts, &pictures}) std::sort(v->begin(), v->end());
    const auto mid = static_cast<std::size_t>(std::llround(0.5 * static_cast<double>(totals.size() - 1)));
    lines.push_back(fmt::format(
        "first picture: median {:.0f} ms, best {:.0f}, worst {:.0f} ({} opens; median dial {:.0f} ms, start {:.0f} "
        "ms, picture {:.0f} ms)",
        totals[mid], totals.front(), totals.back(), totals.size(), dials[mid], starts[mid], pictures[mid]));
  }
  if (!r.clicks.empty() || r.missed > 0) {
    std::vector<double> clicks;
    for (const auto& c : r.clicks) clicks.push_back(ms(c));
    std::sort(clicks.begin(), clicks.end());
    const auto value = [&](double p) { return clicks.empty() ? 0.0 : position(clicks, p); };
    lines.push_back(fmt::format("click to picture: median {:.0f} ms, best {:.0f}, 90% {:.0f}, worst {:.0f} ({} clicks, "
                                "{} missed)",
                                value(0.5), value(0.0), value(0.9), value(1.0), clicks.size(), r.missed));
  }
  if (r.pictures_per_s > 0) {
    lines.push_back(fmt::format("animation: {:.1f} pictures/s, {} kbit/s, {:.1f} ms to decode a picture here",
                                r.pictures_per_s, r.kbit_per_s, r.decode_ms));
  }
  return lines;
}

}  // namespace tndl
