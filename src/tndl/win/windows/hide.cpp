#include "tndl/win/windows/hide.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/settings/logbuf.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kHideLog{"tndl_win::hide"};
constexpr LONG_PTR kLayered = WS_EX_LAYERED;          // 0x80000
constexpr LONG_PTR kTransparent = WS_EX_TRANSPARENT;  // 0x20
constexpr auto kInputTime = std::chrono::milliseconds(1500);
constexpr auto kChangeWait = std::chrono::milliseconds(150);
// A played click follows: it must not go through a window that answers, even slowly.
constexpr auto kInputChangeWait = std::chrono::milliseconds(1000);
// At the program's start and end nothing else waits on this: a slow program gets longer.
constexpr auto kStartEndWait = std::chrono::milliseconds(2000);
// A list holds a line per hidden window; one far larger is no list of this program's.
constexpr std::size_t kMaxHiddenListBytes = 1u << 20;

using Clock = std::chrono::steady_clock;

// One hidden window.
struct HiddenWindow {
  std::optional<LayeredAttributes> layered;
  std::optional<Clock::time_point> input_deadline;  // set while it takes mouse input again
  std::int64_t ex_style = 0;                        // before it was hidden
  std::uint64_t owner = 0;                          // the moved window it is hidden for
  std::optional<WindowIdentity> identity;           // whose window it was when hidden
};

struct HiddenTable {
  std::optional<std::filesystem::path> list_file;  // unset: the table is never written
  std::map<std::uint64_t, HiddenWindow> windows;
};

PoisonableCell<HiddenTable>& hidden() {
  static PoisonableCell<HiddenTable> cell;
  return cell;
}

std::optional<LayeredAttributes> layered_attributes(HWND h) {
  COLORREF key = 0;
  BYTE alpha = 0;
  DWORD flags = 0;
  if (!GetLayeredWindowAttributes(h, &key, &alpha, &flags)) return std::nullopt;
  return LayeredAttributes{key, alpha, flags};
}

// Writes the table to its list file, with the lock held: a new file that then replaces the
// old one, so that a crash while writing never leaves a half list; an empty table deletes the
// file. Every error is ignored: the list is a safety net, not the record itself.
void write_hidden_list(const HiddenTable& t) {
  if (!t.list_file) return;
  const std::filesystem::path& path = *t.list_file;
  // In the data folder, reached as every place of the user is (door.hpp): never written or
  // removed through a link.
  if (t.windows.empty()) {
    (void)remove_user_item(path);
    return;
  }
  std::string text;
  for (const auto& [window, w] : t.windows) {
    text += format_hidden_line(HiddenListEntry{static_cast<std::int64_t>(window), w.ex_style, w.layered, w.identity});
  }
  (void)write_user_file(path, text);
}

// The mandatory level of the program that owns the window; none when it cannot be told.
std::optional<std::uint32_t> window_level(std::uint64_t window) {
  DWORD pid = 0;
  if (GetWindowThreadProcessId(window_of(window), &pid) == 0 || pid == 0) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  CloseHandle(process);
  if (!opened) return std::nullopt;
  std::optional<std::uint32_t> level;
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  if (size != 0 && GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
    PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    if (count > 0) level = *GetSidSubAuthority(sid, count - 1u);
  }
  CloseHandle(token);
  return level;
}

// Whether the saved look may be given to the window: it still exists and, when the entry
// knows whose window it was, it still belongs to the same process and class. A handle that
// Windows gave to another window since must never get a saved look.
bool same_window(std::uint64_t window, const std::optional<WindowIdentity>& identity) {
  if (!IsWindow(window_of(window))) return false;
  if (!identity) return true;
  return window_identity(window) == identity;
}

// Changes of hidden windows are started while the table's lock is held, so that each window's
// changes are made in the order the table decided them, but they are waited for only after the
// lock is let go: a change waits for the window's program, and a program that hangs must not
// hold up every thread that asks the table (the engine, the hooks, the stream threads).
using Started = std::vector<WindowChange>;

// Waits a little for the changes: those of programs that answer are made when this returns.
void wait_started(const Started& started, Clock::duration wait = kChangeWait) {
  const auto deadline = Clock::now() + wait;
  for (const auto& change : started) (void)change.wait_until(deadline);
}

// Starts showing the taken windows again (the table's lock is held).
void show_again(const std::vector<std::pair<std::uint64_t, HiddenWindow>>& taken, Started& started) {
  for (const auto& [window, w] : taken) {
    if (same_window(window, w.identity)) {
      started.push_back(set_window_alpha_redraw_on_its_thread(window, w.ex_style, w.layered));
    }
  }
}

// The thread's stop: asked at the program's end, and the thread's answer that it is over.
struct HideThread {
  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  bool stop = false;
  bool over = false;
  std::thread thread;  // joined by stop_hide once its body is over
};
HideThread& hide_thread() {
  static auto* t = new HideThread;  // never destroyed: a thread may still use it at exit
  return *t;
}

void hide_thread_main() {
  HideThread& self = hide_thread();
  struct Over {
    HideThread& self;
    ~Over() {
      std::lock_guard lock(self.mu);
      self.over = true;
      self.changed.notify_all();
    }
  } over{self};
  for (;;) {
    {
      std::unique_lock lock(self.mu);
      if (self.changed.wait_for(lock, std::chrono::milliseconds(250), [&] { return self.stop; })) return;
    }
    const std::uint8_t held = played_buttons_mask().load();
    Started started;
    hidden().update([&](HiddenTable& t) {
      const auto now = Clock::now();
      for (auto& [window, w] : t.windows) {
        if (!w.input_deadline || held != 0 || now < *w.input_deadline) continue;
        if (same_window(window, w.identity)) started.push_back(set_window_long_on_its_thread(window, true));
        w.input_deadline.reset();
      }
    });
    wait_started(started);
  }
}

}  // namespace

std::atomic<std::uint8_t>& played_buttons_mask() {
  static std::atomic<std::uint8_t> mask{0};
  return mask;
}

std::optional<WindowIdentity> window_identity(std::uint64_t window) {
  HWND h = window_of(window);
  DWORD pid = 0;
  if (GetWindowThreadProcessId(h, &pid) == 0 || pid == 0) return std::nullopt;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  wchar_t name[257] = {};
  const int n = GetClassNameW(h, name, 257);
  if (n <= 0) return std::nullopt;
  return WindowIdentity{pid, (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime,
                        from_wide_lossy(std::wstring_view(name, static_cast<std::size_t>(n)))};
}

// The three window operations below start their change where start_window_change says.
bool set_window_alpha_on_its_thread(std::uint64_t window, std::uint64_t owner) {
  HWND h = window_of(window);
  bool hidden_now = false;
  WindowChange change;
  hidden().update([&](HiddenTable& t) {
    if (t.windows.contains(window)) {
      hidden_now = true;  // the look from before the first hide stays saved
      return;
    }
    if (!IsWindow(h)) return;
    const LONG_PTR saved = GetWindowLongPtrW(h, GWL_EXSTYLE);
    std::optional<LayeredAttributes> layered;
    if (saved & kLayered) {
      layered = layered_attributes(h);
      if (!layered) return;  // a window that paints its own transparency
    }
    t.windows[window] = HiddenWindow{layered, std::nullopt, saved, owner, window_identity(window)};
    write_hidden_list(t);
    hidden_now = true;
    change = start_window_change(h, [h, saved] {
      SetWindowLongPtrW(h, GWL_EXSTYLE, saved | kLayered | kTransparent);
      SetLayeredWindowAttributes(h, 0, 1, LWA_ALPHA);
    });
  });
  wait_started({change});
  return hidden_now;
}

WindowChange set_window_alpha_redraw_on_its_thread(std::uint64_t window, std::int64_t ex_style,
                                                   const std::optional<LayeredAttributes>& layered) {
  HWND h = window_of(window);
  return start_window_change(h, [h, ex_style, layered] {
    SetWindowLongPtrW(h, GWL_EXSTYLE, static_cast<LONG_PTR>(ex_style));
    if (layered) SetLayeredWindowAttributes(h, layered->colour_key, layered->alpha, layered->flags);
    RedrawWindow(h, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
  });
}

WindowChange set_window_long_on_its_thread(std::uint64_t window, bool click_through) {
  HWND h = window_of(window);
  return start_window_change(h, [h, click_through] {
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_EXSTYLE);
    const bool is = (style & kTransparent) != 0;
    if (is == click_through) return;
    SetWindowLongPtrW(h, GWL_EXSTYLE, click_through ? (style | kTransparent) : (style & ~kTransparent));
  });
}

void start_hide(const std::filesystem::path& list_file) {
  const auto user_level = user_rights_level();
  // What an earlier run left hidden is shown first; the file is then deleted.
  if (auto bytes = read_user_file(list_file, kMaxHiddenListBytes)) {
    if (auto entries = parse_hidden_list(*bytes)) {
      int shown = 0;
      Started started;
      for (const auto& e : *entries) {
        const auto window = static_cast<std::uint64_t>(e.window);
        // An entry that does not say whose window it was could name anybody's window now.
        if (!e.identity || !same_window(window, e.identity)) continue;
        if (!may_restyle_from_list(user_level, window_level(window))) {
          kHideLog.warn("a window of a program that runs as administrator is not restyled from the list of hidden "
                        "windows");
          continue;
        }
        started.push_back(set_window_alpha_redraw_on_its_thread(window, e.ex_style, e.layered));
        ++shown;
      }
      wait_started(started, kStartEndWait);
      if (shown > 0) kHideLog.warn("{} window(s) left hidden by an earlier run were shown again", shown);
      (void)remove_user_item(list_file);
    }
  }
  hidden().update([&](HiddenTable& t) { t.list_file = list_file; });
  static std::once_flag thread_once;
  std::call_once(thread_once, [] {
    HideThread& t = hide_thread();
    std::lock_guard lock(t.mu);
    auto thread = spawn_thread("tndl-hide", hide_thread_main);
    if (!thread) return;
    t.thread = std::move(*thread);
    t.started = true;
  });
}

void stop_hide() {
  HideThread& t = hide_thread();
  std::unique_lock lock(t.mu);
  if (!t.started) return;
  t.stop = true;
  t.changed.notify_all();
  // Its turn waits for windows whose programs answer within 2 s at most.
  if (!t.changed.wait_for(lock, std::chrono::seconds(5), [&] { return t.over; }) || !t.thread.joinable()) return;
  // Its body is over and the thread is ending: its end is waited for too. The process ends
  // next, which kills every thread still there; under Wine a thread killed in the middle of
  // its own end can get the whole process killed by a signal instead of ending with its code.
  std::thread ending = std::move(t.thread);
  lock.unlock();
  ending.join();
}

void show_moved_windows() {
  std::vector<std::pair<std::uint64_t, HiddenWindow>> taken;
  std::vector<std::pair<std::size_t, WindowChange>> shows;  // index in `taken`, its change
  if (!hidden().update([&](HiddenTable& t) {
        for (auto& entry : t.windows) taken.emplace_back(entry.first, std::move(entry.second));
        t.windows.clear();
        write_hidden_list(t);
        for (std::size_t i = 0; i < taken.size(); ++i) {
          const auto& [window, w] = taken[i];
          if (same_window(window, w.identity)) {
            shows.emplace_back(i, set_window_alpha_redraw_on_its_thread(window, w.ex_style, w.layered));
          }
        }
      })) {
    return;
  }
  // The process ends after this, and a change not made yet with it: a window whose program
  // does not answer in time goes back into the list file, for the next run to show.
  const auto deadline = Clock::now() + kStartEndWait;
  std::vector<std::pair<std::uint64_t, HiddenWindow>> left;
  for (const auto& [i, change] : shows) {
    if (!change.wait_until(deadline)) left.push_back(taken[i]);
  }
  if (!left.empty()) {
    hidden().update([&](HiddenTable& t) {
      for (auto& [window, w] : left) t.windows.try_emplace(window, std::move(w));
      write_hidden_list(t);
    });
  }
  if (!taken.empty()) kHideLog.info("{} moved window(s) shown here again", taken.size());
}

void unhide_windows_of(std::uint64_t owner) {
  std::vector<std::pair<std::uint64_t, HiddenWindow>> taken;
  Started started;
  if (!hidden().update([&](HiddenTable& t) {
        for (auto it = t.windows.begin(); it != t.windows.end();) {
          if (it->second.owner == owner) {
            taken.emplace_back(it->first, std::move(it->second));
            it = t.windows.erase(it);
          } else {
            ++it;
          }
        }
        write_hidden_list(t);
        show_again(taken, started);
      })) {
    return;
  }
  wait_started(started);
}

void extend_hide_deadline(std::uint64_t owner) {
  Started started;
  hidden().update([&](HiddenTable& t) {
    const auto deadline = Clock::now() + kInputTime;
    for (auto& [window, w] : t.windows) {
      if (w.owner != owner) continue;
      if (same_window(window, w.identity)) started.push_back(set_window_long_on_its_thread(window, false));
      w.input_deadline = deadline;
    }
  });
  wait_started(started, kInputChangeWait);
}

bool is_hidden_window(std::uint64_t window) {
  bool found = false;
  hidden().read([&](const HiddenTable& t) { found = t.windows.contains(window); });
  return found;
}

}  // namespace tndl::win
