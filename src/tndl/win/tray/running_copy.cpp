#include "tndl/win/tray/running_copy.hpp"

#include "tndl/win/tray/tray.hpp"

namespace tndl::win {

bool show_running_copy() {
  HWND tray = FindWindowW(kTrayClass, nullptr);
  if (tray == nullptr) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(tray, &pid);
  if (pid != 0) AllowSetForegroundWindow(pid);
  return PostMessageW(tray, kTrayMsgShow, 0, 0) != FALSE;
}

}  // namespace tndl::win
