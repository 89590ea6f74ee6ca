#include "tndl/win/windows/window_list.hpp"

#include <dwmapi.h>

#include "tndl/win/base/win_util.hpp"
#include "tndl/win/windows/portable/window_logic.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::win {
namespace {

WindowFacts facts_of(HWND h, DWORD& pid) {
  WindowFacts f;
  f.visible = IsWindowVisible(h) != 0;
  f.owned = GetWindow(h, GW_OWNER) != nullptr;
  f.tool_window = (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
  DWORD cloaked = 0;
  f.cloaked = DwmGetWindowAttribute(h, DWMWA_CLOAKED, &cloaked, sizeof cloaked) == S_OK && cloaked != 0;
  f.title_length = GetWindowTextLengthW(h);
  GetWindowThreadProcessId(h, &pid);
  f.own_process = pid == GetCurrentProcessId();
  wchar_t cls[129] = {};
  const int n = GetClassNameW(h, cls, 128);
  f.class_name = from_wide_lossy(std::wstring_view(cls, static_cast<std::size_t>(std::max(n, 0))));
  if (const auto frame = visible_frame(h)) {
    f.frame_width = frame->right - frame->left;
    f.frame_height = frame->bottom - frame->top;
  }
  return f;
}

BOOL CALLBACK add_window(HWND h, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<WindowEntry>*>(param);
  // The cheap tests come first: most top-level windows are invisible.
  if (!IsWindowVisible(h)) return TRUE;
  DWORD pid = 0;
  const WindowFacts f = facts_of(h, pid);
  if (!window_listed(f)) return TRUE;
  out->push_back(WindowEntry{handle_value(h), window_title(h), process_file_name(pid), f.frame_width,
                             f.frame_height});
  return TRUE;
}

}  // namespace

std::vector<WindowEntry> list_windows() {
  std::vector<WindowEntry> out;
  EnumWindows(add_window, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string process_file_name(DWORD process_id) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return {};
  wchar_t path[520] = {};
  DWORD size = 520;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return {};
  return program_file_name(from_wide_lossy(std::wstring_view(path, size)));
}

std::string window_title(HWND window) {
  wchar_t buffer[512];
  const int n = InternalGetWindowText(window, buffer, 512);
  return from_wide_lossy(std::wstring_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
}

}  // namespace tndl::win
