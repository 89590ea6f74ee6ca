#include "tndl/core/stream/server.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/stream/grabber.hpp"
#include "tndl/core/stream/part.hpp"
#include "tndl/core/stream/tiles.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr LogTarget kStreamServerLog{"tndl_core::stream"};

constexpr std::string_view kNotAvailable = "window streaming is not available on this PC";
constexpr std::string_view kShowsNothing = "the window shows nothing (is it minimized?)";
constexpr auto kExactAfter = 200ms;
constexpr auto kRefreshEvery = 120ms;
constexpr auto kKeepAlive = 1000ms;
constexpr auto kStreamReportEvery = 1000ms;
constexpr auto kFirstPictureAsk = 100ms;
constexpr auto kIdleWait = 50ms;
constexpr int kIdleAfter = 30;
constexpr int kRefreshes = 3;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The figures of a stream over a period or its whole life.
struct StreamStats {
  Clock::duration encode{0};
  Clock::duration convert{0};
  Clock::duration send{0};
  std::uint64_t bytes = 0;
  std::uint64_t pictures = 0;
  std::uint64_t exact_tiles = 0;

  void add(const StreamStats& o) {
    encode += o.encode;
    convert += o.convert;
    send += o.send;
    bytes += o.bytes;
    pictures += o.pictures;
    exact_tiles += o.exact_tiles;
  }
};

void rate_stream_status(StreamStatus& status, const StreamStats& period, Clock::duration elapsed) {
  const double s = std::max(in_seconds(elapsed), 0.001);
  status.pictures_per_s = static_cast<float>(static_cast<double>(period.pictures) / s);
  status.kbit_per_s = kbit_per_s(period.bytes, in_seconds(elapsed));
  if (period.pictures == 0) {
    status.picture_ms = 0;
    status.send_ms = 0;
  } else {
    status.picture_ms = static_cast<float>(millis(period.encode) / static_cast<double>(period.pictures));
    status.send_ms = static_cast<float>(millis(period.send) / static_cast<double>(period.pictures));
  }
}

Clock::duration median(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Why the frame loop ended, and whether the request ends with an error.
struct LoopEnd {
  std::string reason;
  std::optional<Error> error;
};

// One served stream from its StreamStart to its end.
class ServedStream {
 public:
  ServedStream(const std::shared_ptr<StreamPart>& shared, std::shared_ptr<StreamPlatform> platform,
               const stream_detail::ServerSetup& setup, StreamTarget target, std::string viewer_name, NodeId viewer,
               std::uint8_t fps, bool hide, bool view_only, bool span)
      : shared_(shared),
        platform_(std::move(platform)),
        setup_(setup),
        target_(target),
        viewer_name_(std::move(viewer_name)),
        viewer_node_(viewer),
        fps_(fps),
        hide_(hide),
        view_only_(view_only),
        span_(span),
        encoder_(fps, std::nullopt, std::holds_alternative<StreamTarget::Monitor>(target),
                 setup.encoder_factory ? *setup.encoder_factory : hw_encoder_factory()) {}

  Status run(Channel link, std::unique_ptr<Capturer> capturer, Picture first, Clock::time_point first_at,
             std::string title);

 private:
  const std::uint64_t* window() const {
    const auto* w = std::get_if<StreamTarget::Window>(&target_);
    return w != nullptr ? &w->handle : nullptr;
  }
  Status start_thread(std::string_view name, auto body, std::thread& out);
  LoopEnd frame_loop(Picture first, Clock::time_point first_at);
  Status end(LoopEnd how);
  void report_period(Clock::time_point now);
  Status send(const Msg& msg, Clock::duration* took = nullptr);

  std::shared_ptr<StreamPart> shared_;
  std::shared_ptr<StreamPlatform> platform_;
  const stream_detail::ServerSetup& setup_;
  StreamTarget target_;
  std::string viewer_name_;
  NodeId viewer_node_;
  std::uint8_t fps_;
  bool hide_;
  bool view_only_;
  bool span_;
  VideoEncoder encoder_;

  std::uint64_t id_ = 0;
  StreamLink link_;
  std::shared_ptr<Socket> end_clone_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> moved_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PressTime> press_ = std::make_shared<PressTime>();
  std::shared_ptr<SpanPlacement> placement_ = std::make_shared<SpanPlacement>();
  std::shared_ptr<PlacementOutbox> places_ = std::make_shared<PlacementOutbox>();  // span streams
  std::thread stream_in_;
  std::thread span_place_;
  std::thread span_send_;
  std::optional<FrameGrabber> grabber_;
  std::unique_ptr<Capturer> capturer_;  // until the grabber takes it over

  StreamStatus status_;
  StreamStats period_;
  StreamStats total_;
  Clock::time_point loop_start_;
  Clock::time_point last_report_;
  std::vector<std::pair<Clock::duration, Clock::duration>> press_samples_;
};

Status ServedStream::send(const Msg& msg, Clock::duration* took) {
  const auto start = Clock::now();
  auto st = send_on_stream_link(*link_, msg);
  if (took != nullptr) *took += Clock::now() - start;
  return st;
}

Status ServedStream::start_thread(std::string_view name, auto body, std::thread& out) {
  if (setup_.before_thread_start) {
    if (auto st = setup_.before_thread_start(name); !st) return st;
  }
  auto t = spawn_thread(std::string(name), std::move(body));
  if (!t) return fail(std::move(t).error());
  out = std::move(*t);
  return {};
}

Status ServedStream::run(Channel link, std::unique_ptr<Capturer> capturer, Picture first, Clock::time_point first_at,
                         std::string title) {
  capturer_ = std::move(capturer);
  const std::uint64_t* win = window();
  if (hide_ && win != nullptr) {
    shared_->streams.forget_moved_window(*win);
    platform_->set_window_hidden(*win, true);
  }

  // A failure from here on still shows a hidden window again.
  const auto give_up = [&](Error e) -> Status {
    if (win != nullptr && hide_) stream_detail::spawn_unhide(shared_, *win, setup_.unhide);
    return fail(std::move(e));
  };
  if (auto st = set_socket_timeout(link, setup_.silence); !st) return give_up(st.error());
  auto end_clone = link.socket()->try_clone();
  if (!end_clone) return give_up(end_clone.error());
  auto closer_clone = link.socket()->try_clone();
  if (!closer_clone) return give_up(closer_clone.error());
  end_clone_ = std::make_shared<Socket>(std::move(*end_clone));

  link_ = std::make_shared<StreamLinkWriter>(std::move(link.writer));
  ChannelReader reader = std::move(link.reader);
  id_ = shared_->next_id.fetch_add(1);
  if (span_ && win != nullptr) {
    shared_->streams.add_running_stream(id_, RunningStream{places_, moved_, *win, viewer_node_, std::nullopt});
  }
  shared_->streams.register_stream_closer(
      id_, [stop = stop_, clone = std::make_shared<Socket>(std::move(*closer_clone))] {
        stop->store(true);
        clone->shutdown_both();
      });

  loop_start_ = Clock::now();
  last_report_ = loop_start_;
  status_.title = title;
  status_.peer_name = viewer_name_;
  status_.state = StreamState::Live{};
  status_.stream_id = id_;
  status_.width = first.width;
  status_.height = first.height;
  status_.sending = true;
  kStreamServerLog.info("showing \"{}\" on {}", title, viewer_name_);
  report_stream_status(*shared_, status_);

  Status started;
  if (span_ && win != nullptr) {
    if (setup_.before_thread_start) started = setup_.before_thread_start("tndl-span-send");
    if (started) {
      auto sender = spawn_span_sender(link_, places_);
      if (sender) {
        span_send_ = std::move(*sender);
      } else {
        started = fail(std::move(sender).error());
      }
    }
  }
  if (started && span_ && win != nullptr) {
    started = start_thread(
        "tndl-span-place",
        [platform = platform_, w = *win, placement = placement_, moved = moved_, stop = stop_] {
          span_place_thread(platform, w, placement, moved, stop);
        },
        span_place_);
  }
  if (started) {
    StreamInputContext ctx{std::move(reader), target_, platform_, press_, link_, moved_, placement_, stop_,
                           view_only_, span_, ending_};
    ctx.press_clock = setup_.press_clock;
    started = start_thread("tndl-stream-in", [ctx = std::move(ctx)]() mutable { stream_input_thread(std::move(ctx)); },
                           stream_in_);
  }
  if (started && setup_.before_thread_start) started = setup_.before_thread_start("tndl-grab");
  if (started) {
    auto grabber = spawn_frame_grabber(std::move(capturer_));
    if (grabber) {
      grabber_.emplace(std::move(*grabber));
    } else {
      started = fail(std::move(grabber).error());
    }
  }
  if (!started) {
    // The stream is registered and the window may be hidden: the end undoes all of it.
    return end(LoopEnd{started.error().text(), started.error()});
  }
  return end(frame_loop(std::move(first), first_at));
}

void ServedStream::report_period(Clock::time_point now) {
  rate_stream_status(status_, period_, now - last_report_);
  report_stream_status(*shared_, status_);
  total_.add(period_);
  period_ = StreamStats{};
  last_report_ = now;
}

LoopEnd ServedStream::frame_loop(Picture first, Clock::time_point first_at) {
  const Clock::duration interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
  const Clock::duration pace = interval * 3 / 4;
  std::optional<Picture> previous;
  TileChangeTimes tile_times;
  int idle = 0;
  int refresh = 0;
  loop_start_ = Clock::now();
  Clock::time_point last_encode = loop_start_ - interval;
  Clock::time_point last_send = loop_start_;
  last_report_ = loop_start_;
  std::optional<GrabbedPicture> in_hand = GrabbedPicture{std::move(first), first_at};
  const auto still_now = [this] { return setup_.still_clock ? setup_.still_clock() : Clock::now(); };
  const std::function<void(Clock::duration)> pace_sleep =
      setup_.pace_sleep ? setup_.pace_sleep : [](Clock::duration d) { std::this_thread::sleep_for(d); };
  // A send also fails when the viewer has just closed its end. The input thread reads that
  // same end and stops the stream, which the loop would otherwise have seen first: wait a
  // moment for it so that one close is not told as a stop one time and a broken link the next.
  const auto link_closed = [this](const Error& e) {
    const auto until = Clock::now() + std::chrono::milliseconds(250);
    while (!stop_->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stop_->load()) return LoopEnd{"stopped", std::nullopt};
    return LoopEnd{fmt::format("link closed ({})", e.text()), e};
  };

  for (;;) {
    if (stop_->load()) return LoopEnd{"stopped", std::nullopt};
    std::optional<GrabbedPicture> got;
    if (in_hand) {
      got = std::move(in_hand);
      in_hand.reset();
    } else {
      auto next = next_grabbed_frame(*grabber_, idle >= kIdleAfter ? Clock::duration(kIdleWait) : interval);
      if (!next) return LoopEnd{fmt::format("the window was closed ({})", next.error().text()), std::nullopt};
      got = std::move(*next);
      if (got) {
        if (Clock::now() - last_encode < pace) {
          // No picture sooner than the pace after the last, whatever the sleep does.
          stream_detail::sleep_until_reached(last_encode + pace, pace_sleep);
          auto newer = next_grabbed_frame(*grabber_, Clock::duration::zero());
          if (!newer) return LoopEnd{fmt::format("the window was closed ({})", newer.error().text()), std::nullopt};
          if (*newer) got = std::move(*newer);  // the older picture goes back to the pool
        }
      }
    }

    bool changed = false;
    if (got) {
      Picture& pic = got->picture;
      const auto now = Clock::now();
      const auto still_at = setup_.still_clock ? setup_.still_clock() : now;
      std::vector<std::uint8_t> changes;
      const bool same_size = previous && previous->width == pic.width && previous->height == pic.height;
      if (same_size) {
        const std::size_t stride = static_cast<std::size_t>(pic.width) * 4;
        changes = changed_tiles(pic.width, pic.height, previous->bgra, stride, pic.bgra, stride);
      } else {
        changes.assign(tile_grid(pic.width, pic.height).count(), 1);
        reset_tile_times(tile_times, changes.size());
      }
      const bool any = std::find(changes.begin(), changes.end(), std::uint8_t{1}) != changes.end();
      if (!any) {
        if (idle < std::numeric_limits<int>::max()) ++idle;
      } else {
        last_encode = now;
        // The encoder was last given `previous`: it converts only the tiles that changed.
        auto encoded = encode_video_frame(encoder_, pic, changes);
        if (!encoded) {
          // The encoder's own words say what went wrong; the link is fine.
          return LoopEnd{encoded.error().text(), encoded.error()};
        }
        period_.encode += Clock::now() - last_encode;
        period_.convert += encoder_.last_convert_time();
        mark_changed_tiles(tile_times, changes, still_at);
        if (!encoded->bytes.empty()) {
          const bool all = std::find(changes.begin(), changes.end(), std::uint8_t{0}) == changes.end();
          Bytes mask = all ? Bytes{} : tile_mask_bits(changes);
          period_.bytes += encoded->bytes.size();
          period_.pictures += 1;
          status_.width = encoded->width;
          status_.height = encoded->height;
          Msg frame = Msg::StreamFrame{encoded->width, encoded->height, std::move(encoded->bytes), std::move(mask)};
          if (auto st = send(frame, &period_.send); !st) return link_closed(st.error());
          last_send = Clock::now();
          std::optional<Clock::time_point> pressed;
          {
            std::lock_guard lock(press_->mu);
            pressed = std::exchange(press_->at, std::nullopt);
          }
          if (pressed && got->captured >= *pressed) {
            press_samples_.emplace_back(got->captured - *pressed, last_send - got->captured);
          }
        }
        previous = std::move(pic);  // the old previous picture goes back to the pool
        idle = 0;
        refresh = kRefreshes;
        changed = true;
      }
      got.reset();
    }

    // Refresh: a still picture is encoded again a few times, which sharpens it.
    if (!changed && refresh > 0 && previous && Clock::now() - last_encode >= kRefreshEvery) {
      last_encode = Clock::now();
      --refresh;
      // The same picture again: nothing of it needs converting.
      const std::vector<std::uint8_t> unchanged(tile_grid(previous->width, previous->height).count(), 0);
      auto encoded = encode_video_frame(encoder_, *previous, unchanged);
      if (!encoded) return LoopEnd{encoded.error().text(), encoded.error()};
      if (!encoded->bytes.empty()) {
        const std::size_t tiles = tile_grid(previous->width, previous->height).count();
        period_.bytes += encoded->bytes.size();
        Msg frame = Msg::StreamFrame{encoded->width, encoded->height, std::move(encoded->bytes),
                                     Bytes((tiles + 7) / 8, 0)};
        if (auto st = send(frame); !st) return link_closed(st.error());
        last_send = Clock::now();
      }
    }

    if (previous) {
      auto due = take_due_tiles(tile_times, still_now());
      if (!due.empty()) {
        auto tiles = collect_exact_tiles(due, *previous);
        for (const auto& t : tiles) period_.bytes += t.data.size();
        period_.exact_tiles += tiles.size();
        if (auto st = send(Msg::StreamExact{previous->width, previous->height, std::move(tiles)}); !st) {
          return link_closed(st.error());
        }
        last_send = Clock::now();
      }
    }

    if (Clock::now() - last_send >= kKeepAlive) {
      if (auto st = send(Msg::Ping{0}); !st) return link_closed(st.error());
      last_send = Clock::now();
    }

    if (const auto now = Clock::now(); now - last_report_ >= kStreamReportEvery) {
      std::string title = grabbed_title(*grabber_);
      if (!title.empty() && title != status_.title) {
        if (auto st = send(Msg::StreamTitle{title}); !st) return link_closed(st.error());
        status_.title = std::move(title);
      }
      report_period(now);
    }
  }
}

Status ServedStream::end(LoopEnd how) {
  ending_->store(true);
  (void)send(Msg::StreamEnd{how.reason});
  stop_->store(true);
  // The clone first: it fails a send that another thread of the stream is blocked in, which
  // holds the writer's lock.
  end_clone_->shutdown_both();
  {
    std::lock_guard lock(link_->mu);
    if (link_->writer.valid()) link_->writer.socket()->shutdown_both();
  }
  places_->close();
  if (span_send_.joinable()) span_send_.join();
  if (stream_in_.joinable()) stream_in_.join();
  if (span_place_.joinable()) {
    {
      std::lock_guard lock(placement_->mu);
      placement_->raise();
    }
    span_place_.join();
  }
  grabber_.reset();
  capturer_.reset();
  const std::uint64_t* win = window();
  if (span_ && win != nullptr) shared_->streams.remove_running_stream(id_);
  if (win != nullptr && (hide_ || moved_->load())) stream_detail::spawn_unhide(shared_, *win, setup_.unhide);
  shared_->streams.unregister_stream_closer(id_);
  total_.add(period_);
  period_ = StreamStats{};

  const double secs = in_seconds(Clock::now() - loop_start_);
  const double per = total_.pictures == 0 ? 0.0 : 1.0 / static_cast<double>(total_.pictures);
  kStreamServerLog.info(
      "stopped showing \"{}\" on {}: {} ({} pictures in {:.0} s, {:.1}/s, {:.1} ms to compress ({:.1} of it to "
      "convert), {:.1} ms to send, {} tiles made exact)",
      status_.title, viewer_name_, how.reason, total_.pictures, secs,
      static_cast<double>(total_.pictures) / std::max(secs, 0.001), millis(total_.encode) * per,
      millis(total_.convert) * per, millis(total_.send) * per, total_.exact_tiles);
  if (!press_samples_.empty()) {
    std::vector<Clock::duration> until;
    std::vector<Clock::duration> sending;
    for (const auto& [a, b] : press_samples_) {
      until.push_back(a);
      sending.push_back(b);
    }
    kStreamServerLog.info("a press to its picture on this PC: {:.0} ms until Windows had the picture, {:.0} ms to send it "
              "(median of {})",
              millis(median(until)), millis(median(sending)), press_samples_.size());
  }
  status_.state = StreamState::Ended{how.reason};
  status_.pictures_per_s = 0;
  status_.kbit_per_s = 0;
  report_stream_status(*shared_, status_);
  if (how.error) return fail(std::move(*how.error));
  return {};
}

}  // namespace

void reset_tile_times(TileChangeTimes& times, std::size_t n) { times.stamps.assign(n, std::nullopt); }

void mark_changed_tiles(TileChangeTimes& times, std::span<const std::uint8_t> changes, Clock::time_point now) {
  if (times.stamps.size() != changes.size()) reset_tile_times(times, changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i] != 0) times.stamps[i] = now;
  }
}

std::vector<std::uint32_t> take_due_tiles(TileChangeTimes& times, Clock::time_point now) {
  std::vector<std::uint32_t> due;
  for (std::size_t i = 0; i < times.stamps.size(); ++i) {
    auto& stamp = times.stamps[i];
    if (!stamp) continue;
    const auto age = now > *stamp ? now - *stamp : Clock::duration::zero();
    if (age >= kExactAfter) {
      stamp.reset();
      due.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return due;
}

Status serve_stream_request(const std::shared_ptr<StreamPart>& shared, Channel link, const Msg::Hello& viewer,
                            StreamTarget target, std::uint8_t fps, bool hide, bool view_only, bool span) {
  return stream_detail::serve_stream_request(shared, std::move(link), viewer, target, fps, hide, view_only, span,
                                             stream_detail::ServerSetup{});
}

namespace stream_detail {

void sleep_until_reached(Clock::time_point until, const std::function<void(Clock::duration)>& sleep) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    sleep(std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
}

Status serve_stream_request(const std::shared_ptr<StreamPart>& shared, Channel link, const Msg::Hello& viewer,
                            StreamTarget target, std::uint8_t fps, bool hide, bool view_only, bool span,
                            const ServerSetup& setup) {
  auto platform = shared->streams.platform();
  if (!platform) {
    (void)send_msg(link, Msg::StreamEnd{std::string(kNotAvailable)});
    return fail("no stream platform");
  }
  fps = std::clamp<std::uint8_t>(fps, 1, 60);
  const auto t0 = Clock::now();
  auto capturer = [&] {
    if (const auto* w = std::get_if<StreamTarget::Window>(&target)) {
      return platform->make_window_capturer(w->handle, hide || span);
    }
    return platform->make_screen_capturer(std::get<StreamTarget::Monitor>(target).index);
  }();
  if (!capturer) {
    (void)send_msg(link, Msg::StreamEnd{fmt::format("cannot capture that: {}", capturer.error().text())});
    return fail(std::move(capturer).error());
  }
  std::string title = (*capturer)->title();
  const auto t1 = Clock::now();
  const auto deadline = t1 + setup.first_picture;
  std::optional<Picture> first;
  for (;;) {
    auto next = (*capturer)->next_frame(kFirstPictureAsk);
    if (!next) return fail(std::move(next).error());  // the link closes without a message
    if (*next) {
      first = std::move(**next);
      break;
    }
    if (Clock::now() > deadline) {
      (void)send_msg(link, Msg::StreamEnd{std::string(kShowsNothing)});
      return fail("no first frame");
    }
  }
  const auto first_at = Clock::now();
  kStreamServerLog.info("capture of \"{}\" started in {:.0} ms, first picture after {:.0} ms", title, millis(t1 - t0),
            millis(first_at - t1));
  if (auto st = send_msg(link, Msg::StreamStart{first->width, first->height, title}); !st) return st;
  ServedStream stream(shared, platform, setup, target, clean_peer_name(viewer.name), viewer.node, fps, hide, view_only,
                      span);
  return stream.run(std::move(link), std::move(*capturer), std::move(*first), first_at, std::move(title));
}

}  // namespace stream_detail

}  // namespace tndl
