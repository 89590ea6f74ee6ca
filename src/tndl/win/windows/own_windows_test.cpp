// Changes to this program's own GUI windows asked for from other threads: queued for the GUI
// thread, which runs them at its next frame, while the asking thread waits at most 150 ms.
// The GUI thread is set once per process, so these tests have an executable of their own.
// TNDL_TEST_USES_DESKTOP: it makes windows.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestWindow;
using testing::wait_until;

std::atomic<int> g_wakes{0};
std::atomic<bool> g_blocked{false};

// The program's GUI: one window on a thread that runs the queue at every frame (every 10 ms)
// unless a test blocks it.
class Gui {
 public:
  Gui() {
    std::promise<HWND> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
      HWND h = CreateWindowExW(0, L"STATIC", L"The main window", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
      set_gui_thread([] { ++g_wakes; });
      made.set_value(h);
      while (!stop_.load()) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (!g_blocked.load()) {
          run_queued_window_changes();
          ++frames_;
        }
        std::this_thread::sleep_for(10ms);
      }
      DestroyWindow(h);
    });
    hwnd_ = ready.get();
  }
  ~Gui() {
    stop_.store(true);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  int frames() const { return frames_.load(); }

 private:
  HWND hwnd_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

Gui& gui() {
  static Gui g;
  return g;
}

RECT frame(HWND h) { return visible_frame(h).value_or(RECT{}); }

TEST(OwnWindows, AMoveOfTheGuisWindowRunsOnTheGuiThreadAndWakesIt) {
  HWND h = gui().hwnd();
  const int wakes = g_wakes.load();
  LogCapture logs;
  move_window_on_its_thread(handle_value(h), 150, 130);
  EXPECT_EQ(frame(h).left, 150);
  EXPECT_EQ(frame(h).top, 130);
  EXPECT_GT(g_wakes.load(), wakes);
  EXPECT_TRUE(logs.messages(Level::Debug, "tndl_win::own").empty());
}

TEST(OwnWindows, WithTheGuiBlockedTheCallerGoesOnAfterAboutAFrameAndTheChangeRunsLater) {
  HWND h = gui().hwnd();
  g_blocked.store(true);
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  move_window_on_its_thread(handle_value(h), 210, 190);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(logs.messages(Level::Debug, "tndl_win::own"),
            (std::vector<std::string>{"own window: a change waits for the window's thread (it runs later)"}));
  EXPECT_NE(frame(h).left, 210);
  g_blocked.store(false);
  EXPECT_TRUE(wait_until([&] { return frame(h).left == 210 && frame(h).top == 190; }, 3s));
}

TEST(OwnWindows, WindowsOfOtherThreadsNeverWaitForTheBlockedGui) {
  (void)gui();
  g_blocked.store(true);
  TestWindow other(L"TndlOtherThread", L"Other");
  LogCapture logs;
  move_window_on_its_thread(handle_value(other.hwnd()), 260, 240);
  // It did not wait for the blocked window's thread, which it would have said.
  EXPECT_TRUE(logs.messages(Level::Debug, "tndl_win::own").empty());
  // The move is a request to the window's own thread, which takes it soon.
  EXPECT_TRUE(wait_until([&] { return frame(other.hwnd()).left == 260; }, 3s));
  // Hiding and showing go the same way.
  EXPECT_TRUE(set_window_alpha_on_its_thread(handle_value(other.hwnd()), handle_value(other.hwnd())));
  EXPECT_TRUE(wait_until([&] { return (other.ex_style() & WS_EX_TRANSPARENT) != 0; }, 3s));
  unhide_windows_of(handle_value(other.hwnd()));
  EXPECT_TRUE(wait_until([&] { return (other.ex_style() & WS_EX_TRANSPARENT) == 0; }, 3s));
  EXPECT_TRUE(logs.messages(Level::Debug, "tndl_win::own").empty());
  g_blocked.store(false);
}

TEST(OwnWindows, HidingTheGuisWindowIsQueuedLikeEveryOtherChange) {
  HWND h = gui().hwnd();
  const auto id = handle_value(h);
  EXPECT_TRUE(set_window_alpha_on_its_thread(id, id));
  EXPECT_NE(GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TRANSPARENT, 0);
  unhide_windows_of(id);
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TRANSPARENT, 0);
}

}  // namespace
}  // namespace tndl::win
