#pragma once
// The processes setup looks at: every process with its parent, the program file a process
// runs, the running app's tray windows, and asking a process to quit or ending it.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tndl::win {

struct ProcessEntry {
  DWORD id = 0;
  DWORD parent = 0;
};
// Every process of a Toolhelp snapshot; empty when none can be made.
std::vector<ProcessEntry> process_list();
// The program file a process runs; none when it cannot be opened or read.
std::optional<std::filesystem::path> process_image(DWORD id);
struct TrayWindow {
  HWND window = nullptr;
  DWORD process = 0;
};
// Every top-level window of class TNDL_Tray, with its process.
std::vector<TrayWindow> tray_windows();
// Posts TRAY_MSG_QUIT to the window and, when posted, calls `posted` and waits for its process
// to end, at most `wait_ms`; true when the message was posted.
bool post_quit_and_wait(const TrayWindow& tray, DWORD wait_ms, const std::function<void()>& posted);
// Ends the process and waits for it, at most `wait_ms`; failures are ignored.
void terminate_and_wait(DWORD id, DWORD wait_ms);

}  // namespace tndl::win
