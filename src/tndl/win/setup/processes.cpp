#include "tndl/win/setup/processes.hpp"

#include <tlhelp32.h>

#include "tndl/win/base/win_util.hpp"

namespace tndl::win {

std::vector<ProcessEntry> process_list() {
  std::vector<ProcessEntry> out;
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE) {
    snap.release();
    return out;
  }
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
    out.push_back({e.th32ProcessID, e.th32ParentProcessID});
  }
  return out;
}

std::optional<std::filesystem::path> process_image(DWORD id) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process) return std::nullopt;
  wchar_t buffer[1024];
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer, &size)) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, size));
}

std::vector<TrayWindow> tray_windows() {
  std::vector<TrayWindow> out;
  for (HWND w = FindWindowExW(nullptr, nullptr, L"TNDL_Tray", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"TNDL_Tray", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    out.push_back({w, pid});
  }
  return out;
}

bool post_quit_and_wait(const TrayWindow& tray, DWORD wait_ms, const std::function<void()>& posted) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, tray.process));
  if (!PostMessageW(tray.window, WM_APP + 0x21, 0, 0)) return false;
  posted();
  if (process) WaitForSingleObject(process.get(), wait_ms);
  return true;
}

void terminate_and_wait(DWORD id, DWORD wait_ms) {
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process) return;
  if (TerminateProcess(process.get(), 0)) WaitForSingleObject(process.get(), wait_ms);
}

}  // namespace tndl::win
