#include "tndl/core/stream/thumbs.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "tndl/core/stream/decoder.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr LogTarget kThumbsLog{"tndl_core::thumbs"};

constexpr std::uint32_t kPreviewWidth = 640;
constexpr std::uint32_t kPreviewHeight = 360;
constexpr std::uint8_t kPreviewRate = 5;
constexpr auto kOwnCapturePeriod = 200ms;
constexpr auto kPreviewStartAnswer = 10000ms;
constexpr auto kSilence = 6000ms;
constexpr auto kPreviewKeepAlive = 1000ms;
constexpr auto kFirstPictureWait = 3000ms;
constexpr auto kPreviewFirstPictureAsk = 100ms;
constexpr auto kServerEndGrace = 2000ms;

std::atomic<std::uint64_t> buffers_made{0};

bool same_picture(const Picture& a, const Picture& b) {
  return a.width == b.width && a.height == b.height && a.bgra.size() == b.bgra.size() &&
         std::memcmp(a.bgra.data(), b.bgra.data(), a.bgra.size()) == 0;
}

// A copy of the picture's whole pixels with red and blue swapped, in a buffer of `buffers`.
Bytes to_rgba(const Picture& p, PreviewBuffers& buffers) {
  Bytes out = buffers.take(p.bgra.size());
  const std::uint8_t* in = p.bgra.data();
  for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    out[i + 3] = in[i + 3];
  }
  return out;
}

bool keep_going(const StreamPart& shared, const ThumbHandle::Flags& flags) {
  return !flags.stop.load() && preview_store_wanted(*shared.previews);
}

// This PC: its own desktop, one picture every 200 ms at most, stored only when it changed.
Status fetch_own_preview(const std::shared_ptr<StreamPart>& shared, NodeId node, ThumbHandle::Flags& flags) {
  auto platform = shared->streams.platform();
  if (!platform) return fail("no screen capture");
  auto capturer = platform->make_desktop_thumbnail_capturer(kPreviewWidth, kPreviewHeight);
  if (!capturer) return fail(std::move(capturer).error());
  const auto buffers = std::make_shared<PreviewBuffers>();
  std::optional<Picture> previous;
  while (keep_going(*shared, flags)) {
    auto next = (*capturer)->next_frame(kOwnCapturePeriod);
    if (!next) return fail(std::move(next).error());
    if (!*next) continue;
    Picture picture = std::move(**next);
    if (previous && same_picture(*previous, picture)) continue;  // back to the pool
    preview_store_put(*shared->previews, node, picture.width, picture.height, to_rgba(picture, *buffers), buffers);
    flags.has_picture = true;
    previous = std::move(picture);
  }
  return {};
}

// Another PC: a small H.264 stream of its desktop.
Status fetch_remote_preview(const std::shared_ptr<StreamPart>& shared, NodeId node, const SocketAddr& address,
                            ThumbHandle::Flags& flags) {
  auto opened = open_data_link(*shared, address, LinkKind::Data);
  if (!opened) return fail(std::move(opened).error());
  Channel& link = opened->channel;
  if (auto st = send_msg(link, Msg::ScreenRequest{static_cast<std::uint16_t>(kPreviewWidth),
                                                  static_cast<std::uint16_t>(kPreviewHeight), kPreviewRate});
      !st) {
    return st;
  }
  if (auto st = set_socket_timeout(link, kPreviewStartAnswer); !st) return st;
  auto first = recv_msg(link);
  if (!first) return fail(std::move(first).error());
  if (auto* end = first->get_if<Msg::StreamEnd>()) return fail(std::move(end->reason));
  if (!first->is<Msg::StreamStart>()) return fail(fmt::format("unexpected {}", msg_name(*first)));
  if (auto st = set_socket_timeout(link, kSilence); !st) return st;
  auto decoder = open_h264_decoder();
  if (!decoder) return fail(std::move(decoder).error());
  const auto buffers = std::make_shared<PreviewBuffers>();
  std::size_t last_bytes = 0;
  auto pinged = Clock::now();
  for (;;) {
    if (!keep_going(*shared, flags)) {
      (void)send_msg(link, Msg::StreamEnd{"preview closed"});
      return {};
    }
    auto msg = recv_msg(link);
    if (!msg) return fail(std::move(msg).error());
    if (auto* frame = msg->get_if<Msg::StreamFrame>()) {
      Bytes rgba = buffers->take(last_bytes);
      auto got = decode_preview_frame(*decoder, frame->data, rgba);
      if (!got) return fail(std::move(got).error());
      if (*got) {
        last_bytes = rgba.size();
        preview_store_put(*shared->previews, node, (*got)->width, (*got)->height, std::move(rgba), buffers);
        flags.has_picture = true;
      } else {
        buffers->give_back(std::move(rgba));
      }
    } else if (auto* end = msg->get_if<Msg::StreamEnd>()) {
      return fail(std::move(end->reason));
    }
    if (Clock::now() - pinged >= kPreviewKeepAlive) {
      if (auto st = send_msg(link, Msg::Ping{0}); !st) return st;
      pinged = Clock::now();
    }
  }
}

void preview_fetch_thread(const std::shared_ptr<StreamPart>& shared, NodeId node, const std::string& name,
                          const std::optional<SocketAddr>& address, const std::shared_ptr<ThumbHandle::Flags>& flags) {
  Status result =
      address ? fetch_remote_preview(shared, node, *address, *flags) : fetch_own_preview(shared, node, *flags);
  if (!result) {
    kThumbsLog.debug("no preview of {}: {}", name, result.error());
    preview_store_remove(*shared->previews, node);
  }
  flags->finished = true;
}

// "tndl-thumb-in": watches the watcher's side of a served preview. It ends on a read error
// (the 6 s timeout included), on StreamEnd, or when the server stopped; it stops the server
// when it ends. A server that has not begun its end 2 s later is stuck in a send to a watcher
// that stopped reading: the link is then shut down, which fails that send.
void preview_watcher_input_thread(ChannelReader reader, std::shared_ptr<std::atomic<bool>> stop,
                                  std::shared_ptr<std::atomic<bool>> ending) {
  for (;;) {
    auto msg = recv_msg(reader);
    if (!msg || msg->is<Msg::StreamEnd>() || stop->load()) break;
  }
  stop->store(true);
  const auto until = Clock::now() + kServerEndGrace;
  while (!ending->load() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!ending->load()) reader.socket()->shutdown_both();
}

}  // namespace

std::vector<PreviewEntry> preview_store_snapshot(const PreviewStore& store) {
  return store.pictures.with([](const auto& pictures) {
    std::vector<PreviewEntry> out;
    out.reserve(pictures.size());
    for (const auto& [node, p] : pictures) out.push_back(PreviewEntry{node, p.rgba, p.sequence, p.width, p.height});
    return out;
  });
}

Bytes PreviewBuffers::take(std::size_t n) {
  std::optional<Bytes> found = spare_.with([&](std::vector<Bytes>& spare) -> std::optional<Bytes> {
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      if (it->capacity() >= n) {
        Bytes buffer = std::move(*it);
        spare.erase(it);
        return buffer;
      }
    }
    return std::nullopt;
  });
  if (!found) {
    buffers_made.fetch_add(1);
    found.emplace();
  }
  found->resize(n);
  return std::move(*found);
}

void PreviewBuffers::give_back(Bytes buffer) {
  if (buffer.capacity() == 0) return;
  // A buffer not kept is freed outside the lock.
  Bytes dropped = spare_.with([&](std::vector<Bytes>& spare) {
    if (spare.size() >= keep_) return std::move(buffer);
    spare.push_back(std::move(buffer));
    return Bytes();
  });
}

std::uint64_t preview_buffers_made() { return buffers_made.load(); }

std::size_t PreviewBuffers::spares() const {
  return spare_.with([](const std::vector<Bytes>& spare) { return spare.size(); });
}

void preview_store_put(PreviewStore& store, NodeId node, std::uint32_t width, std::uint32_t height, Bytes rgba,
                       const std::shared_ptr<PreviewBuffers>& back_to) {
  std::shared_ptr<const Bytes> bytes;
  if (back_to) {
    // Whoever lets go of the picture last (the window's thread, mostly) hands its buffer back
    // to the producer, or frees it when the producer has ended.
    bytes = std::shared_ptr<const Bytes>(new Bytes(std::move(rgba)),
                                         [producer = std::weak_ptr<PreviewBuffers>(back_to)](const Bytes* gone) {
                                           std::unique_ptr<Bytes> owned(const_cast<Bytes*>(gone));
                                           if (auto buffers = producer.lock()) buffers->give_back(std::move(*owned));
                                         });
  } else {
    bytes = std::make_shared<const Bytes>(std::move(rgba));
  }
  std::optional<PreviewPicture> replaced = store.pictures.with([&](auto& pictures) {
    std::optional<PreviewPicture> old;
    if (auto it = pictures.find(node); it != pictures.end()) old = std::move(it->second);
    // Numbered under the lock, so that the newer of two pictures of one PC has the larger number.
    const std::uint64_t sequence = store.counter.fetch_add(1) + 1;
    pictures.insert_or_assign(node, PreviewPicture{std::move(bytes), sequence, width, height});
    return old;
  });
}

void preview_store_mark_shown(PreviewStore& store) { thumbs_detail::preview_store_mark_shown_at(store, Clock::now()); }

bool preview_store_wanted(const PreviewStore& store) { return thumbs_detail::preview_store_wanted_at(store, Clock::now()); }

std::vector<NodeId> preview_store_keys(const PreviewStore& store) {
  return store.pictures.with([](const auto& pictures) {
    std::vector<NodeId> out;
    for (const auto& [node, p] : pictures) out.push_back(node);
    return out;
  });
}

void preview_store_remove(PreviewStore& store, NodeId node) {
  std::optional<PreviewPicture> removed = store.pictures.with([&](auto& pictures) {
    std::optional<PreviewPicture> old;
    if (auto it = pictures.find(node); it != pictures.end()) {
      old = std::move(it->second);
      pictures.erase(it);
    }
    return old;
  });
}

namespace thumbs_detail {

void preview_store_mark_shown_at(PreviewStore& store, Clock::time_point when) { store.last_shown.set(when); }

bool preview_store_wanted_at(const PreviewStore& store, Clock::time_point now) {
  const auto shown = store.last_shown.get();
  if (!shown) return false;
  const auto age = now > *shown ? now - *shown : Clock::duration::zero();  // a time that went back counts as 0
  return age < kPreviewsWantedFor;
}

}  // namespace thumbs_detail

ThumbHandle spawn_thumb(const std::shared_ptr<StreamPart>& shared, NodeId node, std::string name,
                        std::optional<SocketAddr> address) {
  ThumbHandle handle;
  auto started = spawn_detached_thread(
      "tndl-thumb", [shared, node, name = std::move(name), address = std::move(address), flags = handle.flags] {
        preview_fetch_thread(shared, node, name, address, flags);
      });
  if (!started) handle.flags->finished = true;
  return handle;
}

Status serve_screen_request(const std::shared_ptr<StreamPart>& shared, Channel link, const std::string& watcher,
                            std::uint16_t max_width, std::uint16_t max_height, std::uint8_t fps) {
  if (!shared->share_screen_preview.load()) {
    (void)send_msg(link, Msg::StreamEnd{"this PC does not share a preview of its screen"});
    return {};
  }
  auto platform = shared->streams.platform();
  if (!platform) {
    (void)send_msg(link, Msg::StreamEnd{"screen previews are not available on this PC"});
    return {};
  }
  const std::uint8_t rate = std::clamp<std::uint8_t>(fps, 1, 15);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const std::uint32_t width = std::clamp<std::uint32_t>(max_width, 64, 1280);
  const std::uint32_t height = std::clamp<std::uint32_t>(max_height, 36, 720);
  auto capturer = platform->make_desktop_thumbnail_capturer(width, height);
  if (!capturer) {
    (void)send_msg(link, Msg::StreamEnd{fmt::format("cannot capture the screen: {}", capturer.error().text())});
    return fail(std::move(capturer).error());
  }
  std::optional<Picture> first;
  for (const auto until = Clock::now() + kFirstPictureWait; !first;) {
    auto next = (*capturer)->next_frame(kPreviewFirstPictureAsk);
    if (!next) return fail(std::move(next).error());
    if (*next) {
      first = std::move(**next);
    } else if (Clock::now() >= until) {
      (void)send_msg(link, Msg::StreamEnd{"the screen cannot be captured right now"});
      return fail("no picture of the screen");
    }
  }
  if (auto st = send_msg(link, Msg::StreamStart{first->width, first->height, ""}); !st) return st;
  if (auto st = set_socket_timeout(link, kSilence); !st) return st;
  auto input_socket = link.socket()->try_clone();
  if (!input_socket) return fail(std::move(input_socket).error());

  kThumbsLog.info("{} is watching a preview of this screen", watcher);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ending = std::make_shared<std::atomic<bool>>(false);
  auto input = spawn_thread("tndl-thumb-in", [reader = std::move(link.reader), stop, ending]() mutable {
    preview_watcher_input_thread(std::move(reader), stop, ending);
  });
  if (!input) return fail(std::move(input).error());

  const double bits = static_cast<double>(first->width) * first->height * rate * 0.4;
  VideoEncoder encoder(rate, static_cast<std::uint32_t>(std::clamp(bits, 200'000.0, 1'000'000.0)), false);
  auto pinged = Clock::now();
  std::optional<Picture> last;
  Status result;
  while (!stop->load() && shared->share_screen_preview.load()) {
    std::optional<Picture> picture;
    if (first) {
      picture = std::move(first);
      first.reset();
    } else {
      auto next = (*capturer)->next_frame(period);
      if (!next) {
        result = fail(std::move(next).error());
        break;
      }
      if (*next) picture = std::move(**next);
    }
    if (picture && !(last && same_picture(*last, *picture))) {
      auto encoded = encode_video_frame(encoder, *picture);
      if (!encoded) {
        result = fail(std::move(encoded).error());
        break;
      }
      last = std::move(picture);  // the one before goes back to the pool
      if (!encoded->bytes.empty()) {
        if (auto st = send_msg(link.writer, Msg::StreamFrame{encoded->width, encoded->height,
                                                             std::move(encoded->bytes), Bytes{}});
            !st) {
          result = st;
          break;
        }
      }
    }
    if (Clock::now() - pinged >= kPreviewKeepAlive) {
      if (auto st = send_msg(link.writer, Msg::Ping{0}); !st) {
        result = st;
        break;
      }
      pinged = Clock::now();
    }
  }
  ending->store(true);
  (void)send_msg(link.writer, Msg::StreamEnd{"preview stopped"});
  stop->store(true);
  input_socket->shutdown_both();
  input->join();
  kThumbsLog.info("{} stopped watching this screen", watcher);
  return result;
}

void scale_preview(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
                   std::uint32_t tw, std::uint32_t th, std::span<std::uint8_t> whole) {
  const std::size_t bytes = static_cast<std::size_t>(tw) * th * 4;
  if (whole.size() < bytes) return;
  const std::span<std::uint8_t> out = whole.first(bytes);
  if (sw == 0 || sh == 0 || tw == 0 || th == 0 || stride / 4 < sw) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(stride), static_cast<std::uint64_t>(sh - 1), &need) ||
      __builtin_add_overflow(need, static_cast<std::uint64_t>(sw) * 4, &need) || source.size() < need) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  const auto span_of = [](std::uint32_t i, std::uint32_t target, std::uint32_t src) {
    const auto a = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * src / target);
    const auto b = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i + 1) * src / target);
    return std::pair{a, std::min(std::max(b, a + 1), src)};
  };
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    const auto [y0, y1] = span_of(ty, th, sh);
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      const auto [x0, x1] = span_of(tx, tw, sw);
      // Wider than the 32 bits that always suffice for a preview, so no block can overflow.
      std::uint64_t b = 0;
      std::uint64_t g = 0;
      std::uint64_t r = 0;
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = source.data() + y * stride + static_cast<std::size_t>(x0) * 4;
        for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
          b += p[0];
          g += p[1];
          r += p[2];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(x1 - x0) * (y1 - y0);
      std::uint8_t* o = out.data() + (static_cast<std::size_t>(ty) * tw + tx) * 4;
      o[0] = static_cast<std::uint8_t>(b / n);
      o[1] = static_cast<std::uint8_t>(g / n);
      o[2] = static_cast<std::uint8_t>(r / n);
      o[3] = 255;
    }
  }
}

}  // namespace tndl
