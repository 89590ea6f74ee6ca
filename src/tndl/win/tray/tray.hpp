#pragma once
// The program's icon in the notification area, on the thread "tndl-tray". A left click opens
// the main window; the right click's menu offers "Open Tandrel" and "Quit (the PCs stop
// sharing the mouse)"; the icon comes back when Explorer restarts. Its hidden window of class
// TNDL_Tray is also the app's mailbox: a second start posts TRAY_MSG_SHOW to it, setup and
// uninstall post TRAY_MSG_QUIT.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl::win {

inline constexpr UINT kTrayMsgCallback = WM_APP + 0x1F;
inline constexpr UINT kTrayMsgShow = WM_APP + 0x20;
inline constexpr UINT kTrayMsgQuit = WM_APP + 0x21;
inline constexpr WORD kTrayCmdOpen = 1;
inline constexpr WORD kTrayCmdQuit = 2;
inline constexpr const wchar_t* kTrayClass = L"TNDL_Tray";
inline constexpr const wchar_t* kTrayTitle = L"Tandrel tray";

// Starts "tndl-tray" with the icon's pixels (size x size, RGBA, rows top first) and waits until
// its window exists; the thread runs until the process ends. Once per process ("the tray
// already runs" after that); fails when the window cannot be made.
Status start_tray(std::vector<std::uint8_t> rgba, int size);

// The tray window once it exists, else null.
HWND tray_window_handle();
// Set by TRAY_MSG_SHOW, read and cleared by the main window.
std::atomic<bool>& tray_show_requested();
// Set by Quit; never cleared.
std::atomic<bool>& tray_quit_requested();
// A manual-reset event set by Quit. The app without a main window waits on it: nothing else
// would end it then.
HANDLE tray_quit_signal();

// Removes the icon of the tray window (Shell_NotifyIconW NIM_DELETE).
void remove_tray_icon(HWND tray);

// The main window, by its own handle (a moved window's viewer may carry the same title): set by
// the app when its window exists, null when it goes. Another window (or none) is not in the
// tray.
void set_app_window(HWND main);
HWND app_window();

// The main window's side: into the tray (no taskbar button, off every screen) and back.
void hide_app_window_to_tray();
void show_app_window_from_tray();
bool app_window_hidden_in_tray();

}  // namespace tndl::win
