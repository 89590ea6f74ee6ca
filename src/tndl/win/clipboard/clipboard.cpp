#include "tndl/win/clipboard/clipboard.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include "tndl/proto/base/bqueue.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kClipboardLog{"tndl_win::clipboard"};

// Set once by start_clipboard before the thread exists; only the sequence number changes later.
struct ClipboardState {
  EventSender events;
  Receiver<ClipboardData> requests;
  std::atomic<std::uint32_t> last_own_sequence{0};
  UINT exclude_format = 0;
  UINT drop_effect_format = 0;
};

std::atomic<ClipboardState*> g_clipboard_state{nullptr};

using StartReply = std::variant<std::uint32_t, std::string>;

Status open_clipboard_retry(HWND window) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (OpenClipboard(window)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return fail("the clipboard is busy");
}

Status set_clipboard_data(UINT format, std::span<const std::uint8_t> bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  if (block == nullptr) return fail(last_error());
  void* p = GlobalLock(block);
  if (p == nullptr) {
    GlobalFree(block);
    return fail("GlobalLock failed");
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(block);
  if (SetClipboardData(format, block) == nullptr) {
    Error e = last_error();
    GlobalFree(block);
    return fail(std::move(e));
  }
  return {};
}

Bytes text_block(std::string_view text) {
  const std::u16string units = units_from_utf8(text);
  Bytes out(2 * (units.size() + 1), 0);
  std::memcpy(out.data(), units.data(), 2 * units.size());
  return out;
}

void write_one(ClipboardState& st, HWND window, ClipboardData data) {
  if (auto open = open_clipboard_retry(window); !open) {
    kClipboardLog.warn("could not set the clipboard: {}", open.error());
    return;
  }
  Status result;
  if (!EmptyClipboard()) {
    result = fail(last_error());
  } else if (auto* files = std::get_if<ClipboardData::Files>(&data)) {
    std::vector<std::u16string> units;
    units.reserve(files->paths.size());
    for (const auto& p : files->paths) units.push_back(units_of(p));
    result = set_clipboard_data(CF_HDROP, dropfiles_block(units));
    if (result) {
      const std::uint8_t copy[4] = {1, 0, 0, 0};  // DROPEFFECT_COPY: a paste leaves the files here
      result = set_clipboard_data(st.drop_effect_format, copy);
    }
  } else {
    result = set_clipboard_data(CF_UNICODETEXT, text_block(std::get<ClipboardData::Text>(data).text));
  }
  CloseClipboard();
  st.last_own_sequence.exchange(GetClipboardSequenceNumber());
  if (!result) kClipboardLog.warn("could not set the clipboard: {}", result.error());
}

// A whole path: a drive's ("C:\…"), a share's ("\\server\share\…") or one in the system's
// long form ("\\?\C:\…").
bool whole_path(std::wstring_view name) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (name.size() < 3) return false;
  const wchar_t letter = name[0] | 0x20;
  if (letter >= L'a' && letter <= L'z' && name[1] == L':' && separator(name[2])) return true;
  return separator(name[0]) && separator(name[1]) && !separator(name[2]);
}

std::optional<ClipboardData> read_files() {
  HANDLE h = GetClipboardData(CF_HDROP);
  if (h == nullptr) return std::nullopt;
  auto drop = static_cast<HDROP>(h);
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  ClipboardData::Files files;
  for (UINT i = 0; i < count; ++i) {
    const UINT len = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
    const UINT got = DragQueryFileW(drop, i, buf.data(), len + 1);
    // An empty name is no file (some systems count one in an empty list), and neither is a
    // name that is not a whole path (a broken list, a conversion from another system's
    // clipboard): taken relative to this program's folder it would name a file the user never
    // copied.
    std::wstring name(buf.data(), std::min(len, got));
    if (whole_path(name)) files.paths.emplace_back(std::move(name));
  }
  if (files.paths.empty()) return std::nullopt;
  return ClipboardData(std::move(files));
}

std::optional<ClipboardData> read_text() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (h == nullptr) return std::nullopt;
  const auto* p = static_cast<const char16_t*>(GlobalLock(h));
  if (p == nullptr) return std::nullopt;
  const std::size_t max_units = GlobalSize(h) / 2;
  std::size_t n = 0;
  while (n < max_units && p[n] != 0) ++n;
  std::string text = string_from_wide(std::u16string_view(p, n));
  GlobalUnlock(h);
  return ClipboardData(ClipboardData::Text{std::move(text)});
}

void clipboard_changed(ClipboardState& st, HWND window) {
  if (GetClipboardSequenceNumber() == st.last_own_sequence.load()) return;
  if (IsClipboardFormatAvailable(st.exclude_format)) {
    kClipboardLog.debug("private clipboard content (password manager): not shared");
    return;
  }
  if (!open_clipboard_retry(window)) return;
  std::optional<ClipboardData> content;
  if (IsClipboardFormatAvailable(CF_HDROP)) content = read_files();
  if (!content) content = read_text();
  CloseClipboard();
  if (content) st.events.send(EngineEvent::Platform{PlatformEvent(PlatformEvent::ClipboardChanged{std::move(*content)})});
}

LRESULT CALLBACK clipboard_window_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLIPBOARDUPDATE) {
    if (ClipboardState* st = g_clipboard_state.load()) clipboard_changed(*st, window);
    return 0;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

void clipboard_thread_main(const BoundedSender<StartReply>& reply) {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists from here on
  ClipboardState& st = *g_clipboard_state.load();
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = clipboard_window_proc;
  wc.hInstance = module;
  wc.lpszClassName = L"TNDL_Clipboard";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, L"TNDL_Clipboard", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (window == nullptr) {
    reply.send(StartReply(fmt::format("clipboard window: {}", last_error())));
    return;
  }
  if (!AddClipboardFormatListener(window)) {
    reply.send(StartReply(fmt::format("clipboard listener: {}", last_error())));
    return;
  }
  reply.send(StartReply(static_cast<std::uint32_t>(GetCurrentThreadId())));
  while (true) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (msg.hwnd == nullptr && msg.message == kClipboardMsgWrite) {
      // One wake-up writes every waiting request, also those whose own wake-up was lost.
      while (auto data = st.requests.try_recv()) write_one(st, window, std::move(*data));
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

Result<ClipboardLink> start_clipboard(EventSender events) {
  auto [req_tx, req_rx] = unbounded_channel<ClipboardData>();
  auto st = std::make_unique<ClipboardState>();
  st->events = std::move(events);
  st->requests = std::move(req_rx);
  st->exclude_format = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  st->drop_effect_format = RegisterClipboardFormatW(L"Preferred DropEffect");
  ClipboardState* expected = nullptr;
  if (!g_clipboard_state.compare_exchange_strong(expected, st.get())) return fail("clipboard already started");
  st.release();  // lives as long as the process

  auto [reply_tx, reply_rx] = bounded_queue<StartReply>(1);
  // The thread lives as long as the process; nobody joins it.
  auto started = spawn_thread("tndl-clipboard", [tx = std::move(reply_tx)] { clipboard_thread_main(tx); });
  if (!started) return fail(started.error());
  started->detach();
  auto reply = reply_rx.recv();
  if (!reply) return fail("the clipboard thread stopped");
  if (auto* text = std::get_if<std::string>(&*reply)) return fail(std::move(*text));
  return ClipboardLink{std::move(req_tx), std::get<std::uint32_t>(*reply)};
}

void request_clipboard_write(const ClipboardLink& link, ClipboardData data) {
  link.requests.send(std::move(data));
  // A lost wake-up only delays the write until the next one.
  PostThreadMessageW(link.thread_id, kClipboardMsgWrite, 0, 0);
}

}  // namespace tndl::win
