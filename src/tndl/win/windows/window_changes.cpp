#include "tndl/win/windows/window_changes.hpp"

#include <dwmapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/input/hook.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/windows/hide.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kOwnLog{"tndl_win::own"};
constexpr auto kGuiWait = std::chrono::milliseconds(150);

std::atomic<DWORD> g_gui_thread{0};

struct Gui {
  std::once_flag hook_once;
  RepaintHook hook;
  std::mutex queue_mu;  // held only to append or take the list; never while a task runs
  std::vector<std::function<void()>> queue;
};

Gui& gui() {
  static Gui g;
  return g;
}

// Shared by the asking thread and the queued task.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The windows of other threads get the move as a request (SWP_ASYNCWINDOWPOS), which never
// waits for their program; this thread's own windows move at once.
void move_window_by_frame(HWND h, std::int32_t x, std::int32_t y) {
  if (!IsWindow(h)) return;
  RECT outer{};
  if (!GetWindowRect(h, &outer)) return;
  const auto frame = visible_frame(h);
  if (!frame) return;
  SetWindowPos(h, nullptr, x + outer.left - frame->left, y + outer.top - frame->top, 0, 0,
               SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
}

void restore_and_resize_window(HWND h, std::int32_t w, std::int32_t height) {
  if (!IsWindow(h)) return;
  if (IsIconic(h) || IsZoomed(h)) ShowWindow(h, SW_RESTORE);
  RECT outer{};
  if (!GetWindowRect(h, &outer)) return;
  const auto frame = visible_frame(h);
  if (!frame) return;
  const int ow = std::max<int>(100, w + (outer.right - outer.left) - (frame->right - frame->left));
  const int oh = std::max<int>(60, height + (outer.bottom - outer.top) - (frame->bottom - frame->top));
  SetWindowPos(h, nullptr, 0, 0, ow, oh, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
}

// deliver_inputs offers the records to the agent first while the secure desktop has the input.
void deliver(std::span<const InputRecord> records) { deliver_inputs(records); }

void focus_window(HWND h) {
  if (!IsWindow(h) || GetForegroundWindow() == h) return;
  if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
  const DWORD me = GetCurrentThreadId();
  const DWORD fore = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  if (fore != 0 && fore != me) {
    const bool attached = AttachThreadInput(me, fore, TRUE) != 0;
    SetForegroundWindow(h);
    BringWindowToTop(h);
    if (attached) AttachThreadInput(me, fore, FALSE);
  } else {
    SetForegroundWindow(h);
    BringWindowToTop(h);
  }
  if (GetForegroundWindow() == h) return;
  // Windows gives the foreground only to the thread that had the last input: an Alt tap
  // makes this program that thread.
  InputRecord down;
  down.type = InputRecord::Type::Keyboard;
  down.scan = 0x38;
  down.flags = input_flag::kKeyScanCode;
  down.extra = kInjectTag;
  InputRecord up = down;
  up.flags |= input_flag::kKeyUp;
  const InputRecord tap[] = {down, up};
  deliver(tap);
  SetForegroundWindow(h);
}

// The changes waiting for windows of other threads, by window; a window's queue exists while
// its runner thread runs.
struct Runners {
  std::mutex mu;  // held only to add or take a change, never while one is made
  std::map<HWND, std::deque<std::function<void()>>> queues;
};

Runners& runners() {
  static Runners r;
  return r;
}

// Makes the window's queued changes in order until its queue is empty.
void run_window_queue(HWND window) {
  for (;;) {
    std::function<void()> change;
    {
      std::lock_guard lock(runners().mu);
      auto it = runners().queues.find(window);
      if (it == runners().queues.end()) return;
      if (it->second.empty()) {
        runners().queues.erase(it);
        return;
      }
      change = std::move(it->second.front());
      it->second.pop_front();
    }
    change();
  }
}

}  // namespace

struct WindowChange::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void mark() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

bool WindowChange::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!done_) return true;
  std::unique_lock lock(done_->mu);
  return done_->cv.wait_until(lock, deadline, [&] { return done_->done; });
}

WindowChange start_window_change(HWND window, std::function<void()> change) {
  auto done = std::make_shared<WindowChange::Done>();
  std::function<void()> task = [change = std::move(change), done] {
    change();
    done->mark();
  };
  DWORD pid = 0;
  const DWORD owner = GetWindowThreadProcessId(window, &pid);
  if (owner == 0 || owner == GetCurrentThreadId()) {
    task();
    return WindowChange(std::move(done));
  }
  const DWORD gui_thread = g_gui_thread.load();
  if (gui_thread != 0 && owner == gui_thread && pid == GetCurrentProcessId()) {
    {
      std::lock_guard lock(gui().queue_mu);
      gui().queue.push_back(std::move(task));
    }
    if (gui().hook) gui().hook();
    return WindowChange(std::move(done));
  }
  bool first = false;
  {
    std::lock_guard lock(runners().mu);
    auto [it, added] = runners().queues.try_emplace(window);
    it->second.push_back(std::move(task));
    first = added;
  }
  if (first && !spawn_detached_thread("tndl-win-call", [window] { run_window_queue(window); })) {
    run_window_queue(window);  // no thread to be had: the changes are made here after all
  }
  return WindowChange(std::move(done));
}

std::string window_text(std::uint64_t window) { return fmt::format("0x{:x}", window); }

void set_gui_thread(RepaintHook hook) {
  auto& g = gui();
  std::call_once(g.hook_once, [&] { g.hook = std::move(hook); });
  g_gui_thread.exchange(GetCurrentThreadId());
}

void run_queued_window_changes() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(gui().queue_mu);
    tasks.swap(gui().queue);
  }
  for (auto& task : tasks) task();
}

void run_on_window_thread(HWND window, std::function<void()> change) {
  const DWORD gui_thread = g_gui_thread.load();
  DWORD pid = 0;
  const DWORD owner = GetWindowThreadProcessId(window, &pid);
  if (gui_thread == 0 || owner != gui_thread || pid != GetCurrentProcessId() || GetCurrentThreadId() == gui_thread) {
    change();
    return;
  }
  auto done = std::make_shared<Completion>();
  {
    std::lock_guard lock(gui().queue_mu);
    gui().queue.push_back([change = std::move(change), done] {
      change();
      std::lock_guard l(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
  }
  // The hook cell is written once, before any change can be queued for the GUI's windows.
  if (gui().hook) gui().hook();
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, kGuiWait, [&] { return done->done; })) {
    kOwnLog.debug("own window: a change waits for the window's thread (it runs later)");
  }
}

std::optional<RECT> visible_frame(HWND window) {
  RECT r{};
  if (DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r) == S_OK) return r;
  if (GetWindowRect(window, &r)) return r;
  return std::nullopt;
}

void move_window_on_its_thread(std::uint64_t window, std::int32_t x, std::int32_t y) {
  HWND h = window_of(window);
  run_on_window_thread(h, [h, x, y] { move_window_by_frame(h, x, y); });
}

void focus_window_on_its_thread(std::uint64_t window) {
  HWND h = window_of(window);
  run_on_window_thread(h, [h] { focus_window(h); });
}

void play_input(const ScreenBox& box, bool into_window, std::uint64_t window, const WindowInput& input) {
  PlayState state;
  state.captured = hook_captured();
  state.played_buttons = played_buttons_mask().load();
  state.parked_point = hook_park_point();
  const PlayPlan plan = plan_played_input(input, box, into_window, state, virtual_desk());
  if (plan.extend_hidden_input && is_hidden_window(window)) extend_hide_deadline(window);
  if (plan.resize) {
    HWND h = window_of(window);
    const auto size = *plan.resize;
    run_on_window_thread(h, [h, size] { restore_and_resize_window(h, size.w, size.h); });
    return;
  }
  if (plan.focus) focus_window_on_its_thread(window);
  if (const auto* b = std::get_if<WindowInput::Button>(&input)) {
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(b->button));
    if (b->down) {
      played_buttons_mask().fetch_or(bit);
    } else {
      played_buttons_mask().fetch_and(static_cast<std::uint8_t>(~bit));
    }
  }
  if (plan.set_button_held) hook_set_player_holds_button(true);
  deliver(plan.records);
  if (plan.clear_button_held && played_buttons_mask().load() == 0) hook_set_player_holds_button(false);
}

}  // namespace tndl::win
