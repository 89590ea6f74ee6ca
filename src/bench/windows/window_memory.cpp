// The memory the main window keeps as the office works: the real window (its App, drawn on
// the display) of an office of two, fed one status after the other as files copied on the other
// PC are fetched here and the link to it drops and is made again (bench/window_workload.hpp).
// Google Benchmark is not built for Windows, so this is a plain program:
//
//   win-window-memory.exe [--offers N] [--links N]
//                                         the figures: memory kept per fetched file offer and
//                                         per link made again (3000 and 300 unless said), once
//                                         the shelf and the Transfers list are at their caps
//   win-window-memory.exe --minutes M [--offer-every S] [--link-every S]
//                                         a run at the pace of an office (one offer every 3 s
//                                         and a link made again every 30 s unless said), its
//                                         memory printed every 30 s, with MiB an hour
//
// Goal: at most 1 KB kept per offer and per link made again.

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

// The window's App with a queue of the driver's work, run on the window's thread before each
// frame.
class DriverApp final : public GuiApp {
 public:
  DriverApp(Viewport& vp, EventSender commands, StatusHandle status, std::shared_ptr<PreviewStore> previews)
      : app(vp, std::move(commands), std::move(status), std::move(previews), false) {}
  bool draws(const Viewport& vp) override { return app.draws(vp); }
  void idle(Viewport& vp) override {
    run_tasks();
    app.idle(vp);
  }
  void update(Viewport& vp) override {
    run_tasks();
    app.update(vp);
  }
  void run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu);
      tasks.swap(queue);
    }
    for (auto& t : tasks) t();
  }

  App app;
  std::mutex mu;
  std::vector<std::function<void()>> queue;
};

class Driver {
 public:
  Driver() {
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
        auto app = std::make_unique<DriverApp>(vp, tx, cell_, previews_);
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
  std::shared_ptr<PreviewStore> previews_ = std::make_shared<PreviewStore>();
  std::optional<EventReceiver> rx_;
  std::thread thread_;
  DriverApp* app_ = nullptr;
  std::function<void()> hook_;
  HWND hwnd_ = nullptr;
  std::string error_;
  bench::WindowWorkload work_;
};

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

int figures(std::size_t offers, std::size_t links) {
  Driver d;
  if (!d.open()) {
    std::printf("figure  memory kept per fetched file offer, main window shown (under Wine): not measured (%s)\n",
                d.error().c_str());
    return 1;
  }
  const std::size_t kOffers = offers;
  const std::size_t kLinks = links;
  warm_up(d);
  const Memory before = d.settled();
  for (std::size_t i = 0; i < kOffers; ++i) {
    if (i % 100 == 0) d.page(i % 200 == 0 ? Page::Transfers : Page::OfficeDesk);
    d.offer();
  }
  d.page(Page::OfficeDesk);
  const Memory offered = d.settled();
  for (std::size_t i = 0; i < kLinks; ++i) d.link_again();
  const Memory linked = d.settled();
  std::printf("private bytes %.1f MiB at the start, %.1f MiB after %zu offers, %.1f MiB after %zu links made again\n",
              before.private_kib / 1024, offered.private_kib / 1024, kOffers, linked.private_kib / 1024, kLinks);
  std::printf("working set %.1f MiB at the start, %.1f MiB after the offers, %.1f MiB after the links\n",
              before.working_kib / 1024, offered.working_kib / 1024, linked.working_kib / 1024);
  print_figure("fetched file offer", (offered.kib() - before.kib()) / static_cast<double>(kOffers), kOffers);
  print_figure("link made again", (linked.kib() - offered.kib()) / static_cast<double>(kLinks), kLinks);
  std::fflush(stdout);
  return 0;
}

int office_pace(double minutes, double offer_every, double link_every) {
  Driver d;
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--minutes") minutes = value;
    else if (name == "--offer-every") offer_every = value;
    else if (name == "--link-every") link_every = value;
    else if (name == "--offers") offers = static_cast<std::size_t>(value);
    else if (name == "--links") links = static_cast<std::size_t>(value);
  }
  if (minutes) return office_pace(*minutes, offer_every, link_every);
  return figures(offers, links);
}
