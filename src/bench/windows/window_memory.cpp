// The memory the main window keeps as the office works: the real window (its App, drawn on
// the display) of an office of two, fed one status after the other as files copied on the other
// PC are fetched here and the link to it drops and is made again (bench/window_workload.hpp).
// The desk page shows two live previews meanwhile, kept current by the fetch threads
// themselves: this PC's own desktop and another PC's served as H.264 over loopback, both
// changing at every picture (the PCs of the core's stream rig, with fake desktops).
// Google Benchmark is not built for Windows, so this is a plain program:
//
//   win-window-memory.exe [--offers N] [--links N] [--preview-changes N]
//                                         the figures: memory kept per fetched file offer and
//                                         per link made again (3000 and 300 unless said), once
//                                         the shelf and the Transfers list are at their caps,
//                                         and per change of a live preview (600 unless said)
//   win-window-memory.exe --minutes M [--offer-every S] [--link-every S]
//                                         a run at the pace of an office (one offer every 3 s
//                                         and a link made again every 30 s unless said), its
//                                         memory printed every 30 s, with MiB an hour
//
// Goal: at most 1 KB kept per offer, per link made again and per preview change.

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/window_workload.hpp"
#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/theme.hpp"
#include "tndl/app/gui/window.hpp"
#include "tndl/app/testing/queued_app.hpp"
#include "tndl/core/testing/stream_rig.hpp"

namespace {

using namespace tndl;
using namespace tndl::app::gui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalKiB = 1.0;

struct Memory {
  double private_kib = 0;
  double working_kib = 0;  // the resident memory (under Wine, the host's count for the process)
  // The figure compared: the private bytes, where what the process keeps shows without the
  // pages the system lends and takes back.
  double kib() const { return private_kib; }
};

Memory memory_now() {
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c)) return {};
  // Wine counts the private bytes as the page file's only.
  const SIZE_T private_bytes = c.PrivateUsage != 0 ? c.PrivateUsage : c.PagefileUsage;
  return Memory{static_cast<double>(private_bytes) / 1024.0, static_cast<double>(c.WorkingSetSize) / 1024.0};
}

class Driver {
 public:
  explicit Driver(std::shared_ptr<PreviewStore> previews) : previews_(std::move(previews)) {
    cell_->value = bench::WindowWorkload::office();
    cell_->publishes = 1;
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    rx_.emplace(std::move(rx));
    std::promise<void> ready;
    auto made = ready.get_future();
    thread_ = std::thread([this, tx = std::move(tx), ready = std::move(ready)]() mutable {
      WindowSpec spec;
      spec.title = "Tandrel window memory";
      spec.position = POINT{20, 20};
      spec.activate = false;
      auto st = run_native(spec, [&](Viewport& vp) -> std::unique_ptr<GuiApp> {
        apply_theme(vp.pixels_per_point());
        auto app = std::make_unique<testing::QueuedApp>(vp, tx, cell_, previews_, false);
        app_ = app.get();
        hook_ = vp.repaint_hook();
        ready.set_value();
        return app;
      });
      if (!st) {
        error_ = st.error().text();
        if (app_ == nullptr) ready.set_value();
      }
    });
    made.wait();
  }
  ~Driver() {
    if (app_ != nullptr) {
      on_window([](App& a) { a.quitting = true; });
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }
    thread_.join();
  }

  bool open() const { return app_ != nullptr; }
  const std::string& error() const { return error_; }

  void on_window(const std::function<void(App&)>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(app_->mu);
      app_->queue.push_back([&] {
        work(app_->app);
        if (hwnd_ == nullptr) hwnd_ = app_->app.viewport().handle();
        done.set_value();
      });
    }
    hook_();
    finished.wait();
  }

  // Publishes a change of the status and lets the window draw it.
  void change(const std::function<void(EngineStatus&)>& f) {
    {
      std::lock_guard lock(cell_->mu);
      f(cell_->value);
      ++cell_->publishes;
    }
    frames(2);
  }

  // Lets the window draw `n` frames.
  void frames(std::uint64_t n) {
    const auto before = frames_drawn();
    const auto until = Clock::now() + 10s;
    while (frames_drawn() < before + n && Clock::now() < until) {
      hook_();
      std::this_thread::sleep_for(1ms);
    }
    while (rx_->try_recv()) {
    }
  }

  void page(Page p) {
    on_window([p](App& a) { a.page = p; });
  }

  void offer() {
    change([this](EngineStatus& st) { work_.offer(st); });
  }

  void link_again() {
    preview_store_remove(*previews_, NodeId{bench::WindowWorkload::kOtherPc});
    change([](EngineStatus& st) { bench::WindowWorkload::drop_link(st); });
    change([](EngineStatus& st) { bench::WindowWorkload::make_link(st); });
    preview_store_put(*previews_, NodeId{bench::WindowWorkload::kOtherPc}, bench::WindowWorkload::kPreviewWidth,
                      bench::WindowWorkload::kPreviewHeight, work_.preview());
    frames(2);
  }

  // The memory once the window drew a few frames more.
  Memory settled() {
    frames(10);
    return memory_now();
  }

 private:
  StatusHandle cell_ = std::make_shared<StatusCell>();
  std::shared_ptr<PreviewStore> previews_;
  std::optional<EventReceiver> rx_;
  std::thread thread_;
  testing::QueuedApp* app_ = nullptr;
  std::function<void()> hook_;
  HWND hwnd_ = nullptr;
  std::string error_;
  bench::WindowWorkload work_;
};

// The two live previews: the fetch thread of this PC's own desktop and the one of Desk's,
// which Desk serves through its dispatcher on loopback. The fetches run while the desk page
// shows previews; one that ended is started again, as the engine does.
class LivePreviews {
 public:
  LivePreviews() : main_pc_("Main"), desk_("Desk"), server_(desk_.shared, testing::dispatcher(desk_.shared)) {
    for (testing::StreamPc* pc : {&main_pc_, &desk_}) {
      auto desktop = pc->platform->set_desktop(testing::busy_picture(kWidth, kHeight, 1));
      desktop->animate(
          [](std::uint64_t frame) { return testing::busy_picture(kWidth, kHeight, static_cast<std::uint32_t>(frame + 2)); });
      desktop->set_repeat(200ms);
    }
  }
  ~LivePreviews() { stop(); }

  // Ends the fetches, so that the other figures do not count the previews' memory.
  void stop() {
    for (ThumbHandle* h : {&own_, &far_}) h->flags->stop = true;
    const auto until = Clock::now() + 20s;
    while ((!own_.flags->finished || !far_.flags->finished) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }

  std::shared_ptr<PreviewStore> store() const { return main_pc_.shared->previews; }
  // How many pictures the previews stored so far.
  std::uint64_t changes() const { return store()->counter.load(); }

  // Starts the fetches that are not running.
  void keep_running() {
    if (own_.flags->finished) own_ = spawn_thumb(main_pc_.shared, main_pc_.shared->node_id, "Main", std::nullopt);
    if (far_.flags->finished) far_ = spawn_thumb(main_pc_.shared, desk_.shared->node_id, "Desk", server_.address());
  }

 private:
  static constexpr std::uint32_t kWidth = 640;
  static constexpr std::uint32_t kHeight = 360;
  testing::StreamPc main_pc_;
  testing::StreamPc desk_;
  testing::TestLinkServer server_;
  ThumbHandle own_ = finished_handle();
  ThumbHandle far_ = finished_handle();

  static ThumbHandle finished_handle() {
    ThumbHandle h;
    h.flags->finished = true;
    return h;
  }
};

// Lets the window draw the desk page until the previews stored `n` pictures more.
void preview_changes(Driver& d, LivePreviews& live, std::uint64_t n) {
  const std::uint64_t until = live.changes() + n;
  const auto give_up = Clock::now() + std::chrono::seconds(60 + n);
  while (live.changes() < until && Clock::now() < give_up) {
    live.keep_running();
    d.frames(1);
    std::this_thread::sleep_for(20ms);
  }
}

void print_figure(const char* what, double kib, std::size_t count) {
  std::printf("figure  memory kept per %s, main window shown (under Wine): %.2f KB over %zu (goal at most %.0f KB): %s\n",
              what, kib, count, kGoalKiB, kib <= kGoalKiB ? "met" : "SHORT");
}

// Both lists at their caps and every page drawn with them, before the first measure.
void warm_up(Driver& d) {
  for (int round = 0; round < 4; ++round) {
    d.page(round % 2 == 0 ? Page::OfficeDesk : Page::Transfers);
    for (int i = 0; i < 60; ++i) d.offer();
    for (int i = 0; i < 5; ++i) d.link_again();
  }
  d.page(Page::OfficeDesk);
}

int figures(std::size_t offers, std::size_t links, std::size_t changes) {
  LivePreviews live;
  Driver d(live.store());
  if (!d.open()) {
    std::printf("figure  memory kept per fetched file offer, main window shown (under Wine): not measured (%s)\n",
                d.error().c_str());
    return 1;
  }
  const std::size_t kOffers = offers;
  const std::size_t kLinks = links;
  warm_up(d);
  preview_changes(d, live, 100);
  live.stop();
  const Memory before = d.settled();
  for (std::size_t i = 0; i < kOffers; ++i) {
    if (i % 100 == 0) d.page(i % 200 == 0 ? Page::Transfers : Page::OfficeDesk);
    d.offer();
  }
  d.page(Page::OfficeDesk);
  const Memory offered = d.settled();
  for (std::size_t i = 0; i < kLinks; ++i) d.link_again();
  const Memory linked = d.settled();
  // The fetches start again (their threads, decoder and encoder) before the previews' measure.
  preview_changes(d, live, 100);
  const Memory previewing = d.settled();
  const std::uint64_t changes_before = live.changes();
  preview_changes(d, live, changes);
  const std::uint64_t changed = live.changes() - changes_before;
  const Memory previewed = d.settled();
  std::printf("private bytes %.1f MiB at the start, %.1f MiB after %zu offers, %.1f MiB after %zu links made again\n",
              before.private_kib / 1024, offered.private_kib / 1024, kOffers, linked.private_kib / 1024, kLinks);
  std::printf("working set %.1f MiB at the start, %.1f MiB after the offers, %.1f MiB after the links\n",
              before.working_kib / 1024, offered.working_kib / 1024, linked.working_kib / 1024);
  std::printf("private bytes %.1f MiB with the previews running, %.1f MiB after %llu preview changes\n",
              previewing.private_kib / 1024, previewed.private_kib / 1024, static_cast<unsigned long long>(changed));
  print_figure("fetched file offer", (offered.kib() - before.kib()) / static_cast<double>(kOffers), kOffers);
  print_figure("link made again", (linked.kib() - offered.kib()) / static_cast<double>(kLinks), kLinks);
  print_figure("preview change", (previewed.kib() - previewing.kib()) / static_cast<double>(std::max<std::uint64_t>(changed, 1)),
               static_cast<std::size_t>(changed));
  std::fflush(stdout);
  return 0;
}

int office_pace(double minutes, double offer_every, double link_every) {
  LivePreviews live;
  Driver d(live.store());
  if (!d.open()) {
    std::printf("the window could not open: %s\n", d.error().c_str());
    return 1;
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto offer_period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offer_every));
  const auto link_period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(link_every));
  auto next_offer = start;
  auto next_link = start + link_period;
  auto next_sample = start;
  std::vector<std::pair<double, Memory>> samples;
  std::size_t offers = 0;
  std::size_t links = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (now >= next_sample) {
      const double t = std::chrono::duration<double>(now - start).count();
      const Memory m = memory_now();
      samples.emplace_back(t, m);
      std::printf("%6.0f s  working set %.1f MiB  private %.1f MiB  (%zu offers, %zu links made again)\n", t,
                  m.working_kib / 1024, m.private_kib / 1024, offers, links);
      std::fflush(stdout);
      next_sample += 30s;
    }
    if (now >= next_offer) {
      d.offer();
      ++offers;
      next_offer += offer_period;
    }
    if (now >= next_link) {
      d.link_again();
      ++links;
      next_link += link_period;
    }
    live.keep_running();
    d.frames(1);
    std::this_thread::sleep_for(50ms);
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  samples.emplace_back(t, memory_now());
  const auto& [t0, m0] = samples.front();
  const auto& [t1, m1] = samples.back();
  (void)t0;
  const auto rate = [](const std::pair<double, Memory>& a, const std::pair<double, Memory>& b, double Memory::*field) {
    return (b.second.*field - a.second.*field) / 1024 / ((b.first - a.first) / 3600);
  };
  std::printf("private bytes %.1f MiB at the start, %.1f MiB at the end: %+.1f MiB an hour\n", m0.private_kib / 1024,
              m1.private_kib / 1024, rate(samples.front(), samples.back(), &Memory::private_kib));
  std::printf("working set %.1f MiB at the start, %.1f MiB at the end: %+.1f MiB an hour\n", m0.working_kib / 1024,
              m1.working_kib / 1024, rate(samples.front(), samples.back(), &Memory::working_kib));
  // The last ten minutes, past the start's filling of the lists.
  const double from = std::max(t1 - 600, 0.0);
  for (const auto& s : samples) {
    if (s.first >= from) {
      std::printf("over the last %.0f s: working set %+.1f MiB an hour, private %+.1f MiB an hour\n", t1 - s.first,
                  rate(s, samples.back(), &Memory::working_kib), rate(s, samples.back(), &Memory::private_kib));
      break;
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<double> minutes;
  double offer_every = 3;
  double link_every = 30;
  std::size_t offers = 3000;
  std::size_t links = 300;
  std::size_t changes = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--minutes") minutes = value;
    else if (name == "--offer-every") offer_every = value;
    else if (name == "--link-every") link_every = value;
    else if (name == "--offers") offers = static_cast<std::size_t>(value);
    else if (name == "--links") links = static_cast<std::size_t>(value);
    else if (name == "--preview-changes") changes = static_cast<std::size_t>(value);
  }
  if (minutes) return office_pace(*minutes, offer_every, link_every);
  return figures(offers, links, changes);
}
