// Streaming speed:
//   (a) encoding screen content at 1280 × 720 and 1920 × 1080 with the stream's encoder
//       (colour conversion included) beside OpenH264 called directly with the same parameters
//       on pictures already in I420; pictures per second, per core of the encoder's threads,
//       and per second of CPU time over all threads (the cost of a picture, which holds on a
//       busy machine where the wall-clock figures do not); and the two taking turns picture by
//       picture, the stream's encoder given whole pictures or also their changed tiles as the
//       stream gives them, with the least an encoder that reads each BGRA picture pays;
//   (b) the tile comparison and the exact-tile path (encode on the serving PC, decode on the
//       viewing PC) on a 1080p picture with 1% and 100% of it changed;
//   (c) click to picture over loopback at 720p: the source changes its picture when the
//       serving PC plays the viewer's click, and the time runs until the viewer shows it
//       (p50 and p99 over 200 clicks).
//
// Goals: (a) the encoder at 95% or more of direct OpenH264; (c) p50 under 33 ms.

#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "bench/figures.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/serve/serve.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/tiles.hpp"
#include "tndl/core/stream/viewer.hpp"
#include "tndl/core/stream/yuv.hpp"
#include "tndl/proto/crypto/keys.hpp"

namespace {

using namespace tndl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ----- Screen content ----------------------------------------------------------------------------

// A desktop-like picture: flat panels and a document of text-like strokes.
std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h, std::uint32_t scroll) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      std::uint8_t b = 240, g = 240, r = 240;
      if (y < 40) {
        b = 120, g = 60, r = 30;  // title bar
      } else if (x < w / 5) {
        b = 230, g = 225, r = 220;  // side panel
        if ((y / 28) % 2 == 0 && x > 16 && x < w / 5 - 16 && (y % 28) > 8 && (y % 28) < 18 && (x / 5 + y / 28) % 4)
          b = g = r = 60;
      } else {
        // The document scrolls: text lines of strokes.
        const std::uint32_t dy = y + scroll;
        const std::uint32_t line = dy / 22;
        const std::uint32_t in_line = dy % 22;
        if (in_line > 5 && in_line < 17 && x > w / 5 + 24 && x < w - 40 - (line * 97 % 300)) {
          const std::uint32_t glyph = (x / 9 + line * 7) % 11;
          if (glyph != 0 && ((x + in_line * (glyph % 3)) % 9 < 2 || (in_line == 11 && glyph % 2)))
            b = g = r = static_cast<std::uint8_t>(20 + glyph * 3);
        }
      }
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
  return p;
}

// A scrolling document: 30 pictures, each scrolled by two more rows.
const std::vector<std::vector<std::uint8_t>>& frames(std::uint32_t w, std::uint32_t h) {
  static std::mutex mu;
  static std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint8_t>>>> cache;
  std::lock_guard lock(mu);
  for (auto& [width, f] : cache) {
    if (width == w) return f;
  }
  std::vector<std::vector<std::uint8_t>> f;
  for (std::uint32_t i = 0; i < 30; ++i) f.push_back(desktop(w, h, i * 2));
  cache.emplace_back(w, std::move(f));
  return cache.back().second;
}

// CPU time of the whole process (every encoder thread), in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Pictures per second of CPU time over all threads: what a picture costs, which unlike the
// pictures per wall-clock second holds on a machine busy with other work.
void count_cpu(benchmark::State& state, double cpu_seconds) {
  state.counters["per cpu s"] =
      cpu_seconds > 0 ? static_cast<double>(state.iterations()) / cpu_seconds : 0.0;
}

int encoder_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min(n, 4u));
}

// ----- (a) encoding ----------------------------------------------------------------------------------

// Each picture's changed tiles against the picture before it (the first against the last,
// which every encoder below is given first).
std::vector<std::vector<std::uint8_t>> scroll_changes(std::uint32_t w, std::uint32_t h) {
  const auto& pictures = frames(w, h);
  std::vector<std::vector<std::uint8_t>> changes;
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const auto& before = pictures[(k + pictures.size() - 1) % pictures.size()];
    changes.push_back(changed_tiles(w, h, before, std::size_t{w} * 4, pictures[k], std::size_t{w} * 4));
  }
  return changes;
}

// The pictures already in I420, as the direct encoder takes them.
std::vector<std::vector<std::uint8_t>> i420_frames(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> i420;
  for (const auto& p : frames(w, h)) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
    bgra_to_i420(p.data(), static_cast<std::size_t>(w) * 4, w, h, out.data(), out.data() + w * h,
                 out.data() + w * h + (w / 2) * (h / 2));
    i420.push_back(std::move(out));
  }
  return i420;
}

// OpenH264 called directly on I420 pictures, with the parameters the stream's software encoder
// uses (openh264_stream_params, the stream's automatic bit rate at 60 pictures a second).
class DirectEncoder {
 public:
  DirectEncoder(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {
    WelsCreateSVCEncoder(&enc_);
    SEncParamExt params;
    std::memset(&params, 0, sizeof params);
    enc_->GetDefaultParams(&params);
    openh264_stream_params(params, w, h, 60, automatic_bitrate(60, w, h));
    int quiet = WELS_LOG_QUIET;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    enc_->InitializeExt(&params);
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  }
  ~DirectEncoder() {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  DirectEncoder(const DirectEncoder&) = delete;
  DirectEncoder& operator=(const DirectEncoder&) = delete;

  void encode(std::uint8_t* y) {
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w_);
    pic.iPicHeight = static_cast<int>(h_);
    pic.iStride[0] = static_cast<int>(w_);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w_ / 2);
    pic.pData[0] = y;
    pic.pData[1] = y + w_ * h_;
    pic.pData[2] = y + w_ * h_ + (w_ / 2) * (h_ / 2);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    enc_->EncodeFrame(&pic, &info);
    benchmark::DoNotOptimize(info.iFrameSizeInBytes);
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  std::uint32_t w_;
  std::uint32_t h_;
};

void BM_StreamEncoder(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& pictures = frames(w, h);
  VideoEncoder enc(60, std::nullopt, false, nullptr);
  // The first picture sets the encoder up and is its IDR picture; the direct encoder below is
  // set up and given its first picture before its loop too.
  (void)encode_video_frame(enc, pictures.back(), w, h);
  std::size_t i = 0;
  std::chrono::nanoseconds convert{0};
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto r = encode_video_frame(enc, pictures[i++ % pictures.size()], w, h);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->bytes.data());
    convert += enc.last_convert_time();
  }
  count_cpu(state, process_cpu_seconds() - cpu_start);
  const double per_s = static_cast<double>(state.iterations());
  state.counters["pictures/s"] = benchmark::Counter(per_s, benchmark::Counter::kIsRate);
  state.counters["per core"] = benchmark::Counter(per_s / encoder_threads(), benchmark::Counter::kIsRate);
  // The colour conversion's share: on pictures that come from memory rather than the cache it
  // costs well over what BM_ColourConversion shows.
  state.counters["convert ms"] = std::chrono::duration<double, std::milli>(convert).count() /
                                 static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_OpenH264Direct(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto i420 = i420_frames(w, h);
  DirectEncoder enc(w, h);
  std::size_t i = 0;
  enc.encode(i420.back().data());
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) enc.encode(i420[i++ % i420.size()].data());
  count_cpu(state, process_cpu_seconds() - cpu_start);
  const double per_s = static_cast<double>(state.iterations());
  state.counters["pictures/s"] = benchmark::Counter(per_s, benchmark::Counter::kIsRate);
  state.counters["per core"] = benchmark::Counter(per_s / encoder_threads(), benchmark::Counter::kIsRate);
}

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The stream's encoder and the direct one take turns, picture by picture, on one thread
// (OpenH264 encodes a single-slice picture on the calling thread), so that a machine busy with
// other work weighs on both alike; "ratio" is the direct encoder's CPU time over the stream
// encoder's. Variant 0 gives the stream's encoder whole pictures; 1 gives it each picture's
// changed tiles too, as the serving PC does (it finds them for the exact tiles and the frame's
// mask whether or not the encoder uses them, so finding them is not timed here); and 2
// in its place only reads each BGRA picture once: the least that any encoder taking BGRA pays
// above the direct one on pictures that come from memory.
void BM_EncoderBesideDirect(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto variant = state.range(2);
  const auto& pictures = frames(w, h);
  const auto changes = scroll_changes(w, h);
  auto i420 = i420_frames(w, h);
  VideoEncoder enc(60, std::nullopt, false, nullptr);
  (void)encode_video_frame(enc, pictures.back(), w, h);
  DirectEncoder direct(w, h);
  direct.encode(i420.back().data());
  double ours = 0;
  double bound = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % pictures.size();
    const double t0 = thread_cpu_seconds();
    if (variant == 2) {
      const std::uint8_t* p = pictures[k].data();
      std::uint64_t sum = 0;
      for (std::size_t at = 0; at < pictures[k].size(); at += 64) sum += p[at];
      benchmark::DoNotOptimize(sum);
    } else {
      auto r = variant == 1 ? encode_video_frame(enc, pictures[k], w, h, changes[k])
                            : encode_video_frame(enc, pictures[k], w, h);
      if (!r) state.SkipWithError(r.error().text().c_str());
      benchmark::DoNotOptimize(r->bytes.data());
    }
    const double t1 = thread_cpu_seconds();
    direct.encode(i420[k].data());
    bound += thread_cpu_seconds() - t1;
    ours += t1 - t0;
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ours ms"] = ours * 1e3 / n;
  state.counters["direct ms"] = bound * 1e3 / n;
  state.counters["ratio"] = variant == 2 ? bound / (bound + ours) : (ours > 0 ? bound / ours : 0.0);
}

void BM_ColourConversion(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& pictures = frames(w, h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  for (auto _ : state) {
    bgra_to_i420(pictures[0].data(), static_cast<std::size_t>(w) * 4, w, h, out.data(), out.data() + w * h,
                 out.data() + w * h + (w / 2) * (h / 2));
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ColourConversion)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamEncoder)->Args({1280, 720})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenH264Direct)->Args({1280, 720})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderBesideDirect)
    ->ArgsProduct({{1280}, {720}, {0, 1, 2}})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// ----- (b) tiles --------------------------------------------------------------------------------------

// Two 1080p pictures that differ in `percent` of their tiles.
struct TilePair {
  std::vector<std::uint8_t> a;
  std::vector<std::uint8_t> b;
};
TilePair tile_pair(int percent) {
  TilePair p{desktop(1920, 1080, 0), {}};
  p.b = p.a;
  const TileGrid grid = tile_grid(1920, 1080);
  const std::size_t changed = grid.count() * static_cast<std::size_t>(percent) / 100;
  for (std::size_t i = 0; i < changed; ++i) {
    const TileRect r = grid.rect(i * grid.count() / std::max<std::size_t>(changed, 1));
    p.b[((static_cast<std::size_t>(r.y) + r.h - 1) * 1920 + r.x + r.w - 1) * 4] ^= 0x40;
  }
  return p;
}

void BM_TileDiff(benchmark::State& state) {
  const TilePair p = tile_pair(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto changes = changed_tiles(1920, 1080, p.a, 7680, p.b, 7680);
    benchmark::DoNotOptimize(tile_mask_bits(changes));
  }
}

void BM_ExactTiles(benchmark::State& state) {
  const TilePair p = tile_pair(static_cast<int>(state.range(0)));
  const auto changes = changed_tiles(1920, 1080, p.a, 7680, p.b, 7680);
  std::vector<std::uint32_t> due;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i]) due.push_back(static_cast<std::uint32_t>(i));
  }
  FrameBuffer pixels;
  pixels.assign(p.b.begin(), p.b.end());
  const Picture picture(std::move(pixels), 1920, 1080);
  std::vector<std::uint8_t> shown(p.a);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tiles = collect_exact_tiles(due, picture);
    for (const auto& t : tiles) {
      bytes += t.data.size();
      decode_tile(1920, 1080, shown, t.tile, t.data);
    }
  }
  state.counters["tiles"] = static_cast<double>(due.size());
  state.counters["bytes/picture"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_TileDiff)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactTiles)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// ----- (c) click to picture ------------------------------------------------------------------------

// One window whose centre square turns another colour at each left press, captured at up to
// 60 pictures a second (a change comes at once), and viewer windows that note when their
// centre shows the colour a test waits for.
struct ClickWindow {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t version = 1;
  bool dark = false;
  std::vector<std::uint8_t> background = desktop(1280, 720, 0);

  void press() {
    {
      std::lock_guard lock(mu);
      dark = !dark;
      ++version;
    }
    changed.notify_all();
  }
};

class ClickCapturer : public Capturer {
 public:
  explicit ClickCapturer(std::shared_ptr<ClickWindow> w) : w_(std::move(w)) {}
  Result<std::optional<Picture>> next_frame(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(w_->mu);
    const auto due = std::min(Clock::now() + timeout, last_ + 16ms);
    w_->changed.wait_until(lock, due, [&] { return w_->version != seen_; });
    if (w_->version == seen_ && Clock::now() < last_ + 16ms) return std::optional<Picture>{};
    seen_ = w_->version;
    const bool dark = w_->dark;
    lock.unlock();
    last_ = Clock::now();
    FrameBuffer b = take_frame_buffer(w_->background.size());
    b.resize(w_->background.size());
    std::memcpy(b.data(), w_->background.data(), b.size());
    for (std::uint32_t y = 310; y < 410; ++y) {
      for (std::uint32_t x = 590; x < 690; ++x) {
        std::uint8_t* px = b.data() + (static_cast<std::size_t>(y) * 1280 + x) * 4;
        px[0] = dark ? 32 : 96;
        px[1] = dark ? 16 : 208;
        px[2] = dark ? 8 : 240;
      }
    }
    return std::optional<Picture>(Picture(std::move(b), 1280, 720));
  }
  std::string title() override { return "Click target"; }

 private:
  std::shared_ptr<ClickWindow> w_;
  std::uint64_t seen_ = 0;
  Clock::time_point last_{};
};

class ClickViewer : public Viewer {
 public:
  explicit ClickViewer(ViewerEventSender events) : events_(std::move(events)) {}
  FrameBuffer show_frame(std::uint32_t w, std::uint32_t h, FrameBuffer bgra) override {
    if (w == 1280 && h == 720) {
      const std::uint8_t red = bgra[(360 * 1280 + 640) * 4 + 2];
      {
        std::lock_guard lock(mu_);
        dark_ = red < 100;
        ++shown_;
      }
      cv_.notify_all();
    }
    return std::exchange(last_, std::move(bgra));
  }
  void set_position(std::int32_t, std::int32_t, bool) override {}
  void become_window(std::int32_t, std::int32_t) override {}
  void set_title(const std::string&) override {}
  void close() override {
    std::lock_guard lock(mu_);
    events_ = ViewerEventSender();
  }
  std::uint64_t window_handle() const override { return 1; }
  void dragged_in(std::int32_t, std::int32_t) override {}
  void title_bar_command(std::uint8_t) override {}

  void click() {
    std::lock_guard lock(mu_);
    events_.send(ViewerEvent::Input{WindowInput::Button{PointerButton::Left, true, 640, 360}});
    events_.send(ViewerEvent::Input{WindowInput::Button{PointerButton::Left, false, 640, 360}});
  }
  // Waits until the centre shows dark (or not); false after 2 s.
  bool wait_centre(bool dark) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return shown_ > 0 && dark_ == dark; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ViewerEventSender events_;
  FrameBuffer last_;
  bool dark_ = false;
  std::uint64_t shown_ = 0;
};

class ClickPlatform : public StreamPlatform {
 public:
  std::shared_ptr<ClickWindow> window = std::make_shared<ClickWindow>();
  mutable std::shared_ptr<ClickViewer> viewer;

  bool is_available() const override { return true; }
  std::vector<WindowEntry> list_windows() const override { return {}; }
  Result<std::unique_ptr<Capturer>> make_window_capturer(std::uint64_t, bool) const override {
    return std::unique_ptr<Capturer>(std::make_unique<ClickCapturer>(window));
  }
  Result<std::shared_ptr<Viewer>> open_viewer(const std::string&, std::uint32_t, std::uint32_t,
                                              ViewerEventSender events, std::optional<DragArrival>,
                                              const ViewerOptions&) const override {
    viewer = std::make_shared<ClickViewer>(std::move(events));
    return std::shared_ptr<Viewer>(viewer);
  }
  void play_into_window(std::uint64_t, const WindowInput& input) const override {
    if (const auto* b = std::get_if<WindowInput::Button>(&input); b && b->down) window->press();
  }
  void set_window_hidden(std::uint64_t, bool) const override {}
  void place_window(std::uint64_t, std::int32_t, std::int32_t, bool) const override {}
  std::uint8_t title_bar_hit(std::uint64_t, std::int32_t, std::int32_t) const override { return 0; }
  Result<std::unique_ptr<Capturer>> make_screen_capturer(std::uint8_t) const override { return fail("no screens"); }
  void play_on_screen(std::uint8_t, const WindowInput&) const override {}
  Result<ScreenModes> list_screen_modes(std::uint8_t) const override { return fail("no screens"); }
  Result<DisplayMode> set_screen_mode(std::uint8_t, const DisplayMode&) const override { return fail("no screens"); }
  Result<std::unique_ptr<Capturer>> make_desktop_thumbnail_capturer(std::uint32_t, std::uint32_t) const override {
    return fail("no desktop");
  }
};

std::shared_ptr<Shared> bench_pc(const std::string& name) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  static std::vector<EventReceiver> keep;  // the engines' ends, drained by nobody
  keep.push_back(std::move(rx));
  Identity id;
  id.name = name;
  id.screens = {Rect{0, 0, 1920, 1080}};
  auto shared = Shared::create(NodeId::random(), NetStart{}, id, "received", "clipboard", tx);
  shared->office_keys.set(keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"));
  return shared;
}

// Accepts data links on loopback and serves them as the program does.
class BenchListener {
 public:
  explicit BenchListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    listener_ = std::move(*Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0)));
    address_ = *listener_.local_addr();
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.accept();
        if (stop_) return;
        if (!conn) continue;
        served_.emplace_back([this, s = std::move(conn->first), from = conn->second]() mutable {
          auto linked = accept_link(std::move(s), std::vector<KeySet>{*shared_->office_keys.get()});
          if (!linked) return;
          Channel link = std::move(linked->first);
          auto hello = recv_msg(link);
          if (!hello || !hello->is<Msg::Hello>()) return;
          if (!send_msg(link, identity_hello(*shared_, LinkKind::Data))) return;
          (void)serve_link_request(shared_, std::move(link), *hello->get_if<Msg::Hello>(), from, LinkAccess::OfficePc);
        });
      }
    });
  }
  ~BenchListener() {
    stop_ = true;
    (void)Socket::tcp_connect(address_, 2000ms);
    thread_.join();
    for (auto& t : served_) t.join();
  }
  SocketAddr address() const { return address_; }

 private:
  std::shared_ptr<Shared> shared_;
  Socket listener_;
  SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;
};

void BM_ClickToPicture(benchmark::State& state) {
  auto desk = bench_pc("Desk");
  auto main_pc = bench_pc("Main");
  auto desk_platform = std::make_shared<ClickPlatform>();
  auto main_platform = std::make_shared<ClickPlatform>();
  desk->streams.set_platform(desk_platform);
  main_pc->streams.set_platform(main_platform);
  BenchListener listener(desk);
  ViewerSpec spec;
  spec.peer_name = "Desk";
  spec.title = "Click target";
  spec.address = listener.address();
  spec.node = desk->node_id;
  spec.window = 1;
  (void)spawn_viewer(main_pc, spec);
  while (!main_platform->viewer) std::this_thread::sleep_for(10ms);
  auto viewer = main_platform->viewer;
  viewer->wait_centre(false);

  std::vector<double> ms;
  bool dark = false;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(40ms);  // the stream settles between clicks
      const auto t = Clock::now();
      viewer->click();
      dark = !dark;
      if (!viewer->wait_centre(dark)) {
        state.SkipWithError("a click did not reach the picture");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  viewer->close();
  std::this_thread::sleep_for(1500ms);  // the view ends and the server sees the link go
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}

BENCHMARK(BM_ClickToPicture)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

TNDL_BENCH_MAIN({"streaming encoder at 720p, pictures per second per core", "BM_StreamEncoder/1280/720/real_time",
                 "BM_OpenH264Direct/1280/720/real_time", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "per core"},
                {"streaming encoder at 1080p, pictures per second per core", "BM_StreamEncoder/1920/1080/real_time",
                 "BM_OpenH264Direct/1920/1080/real_time", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "per core"},
                {"streaming encoder at 720p, pictures per CPU second (all threads)", "BM_StreamEncoder/1280/720/real_time",
                 "BM_OpenH264Direct/1280/720/real_time", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "per cpu s"},
                {"streaming encoder at 1080p, pictures per CPU second (all threads)",
                 "BM_StreamEncoder/1920/1080/real_time", "BM_OpenH264Direct/1920/1080/real_time",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast, 0.95, "per cpu s"},
                {"streaming encoder beside direct OpenH264 picture by picture at 720p, CPU time",
                 "BM_EncoderBesideDirect/1280/720/0", "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "ratio"},
                {"streaming encoder beside direct OpenH264 picture by picture at 1080p, CPU time",
                 "BM_EncoderBesideDirect/1920/1080/0", "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "ratio"},
                {"streaming encoder given the tile changes beside direct OpenH264 at 720p, CPU time",
                 "BM_EncoderBesideDirect/1280/720/1", "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "ratio"},
                {"streaming encoder given the tile changes beside direct OpenH264 at 1080p, CPU time",
                 "BM_EncoderBesideDirect/1920/1080/1", "", tndl::bench::Measure::Counter, tndl::bench::Goal::AtLeast,
                 0.95, "ratio"},
                {"click to picture over loopback at 720p, p50", "BM_ClickToPicture/iterations:1", "",
                 tndl::bench::Measure::Counter, tndl::bench::Goal::AtMost, 33.0, "p50_ms"})
