#pragma once
// This PC's window list: the top-level windows a user sees as open windows, without this
// program's own, the taskbars, the desktop and tool windows. Another PC asks for it to offer
// these windows for a move or a viewer.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tndl/proto/wire/msg.hpp"

namespace tndl::win {

// In the system's order (front to back). Never fails: a failing enumeration gives what it
// found until then.
std::vector<WindowEntry> list_windows();

// The program file name of a process ("notepad.exe"), empty when it cannot be read (a process
// that runs elevated while this one does not, for instance).
std::string process_file_name(DWORD process_id);

// A window's text as the window list, the move watcher and the window capturer show it (at
// most 511 UTF-16 units), read without waiting for the window, so a hung one cannot stall
// the caller.
std::string window_title(HWND window);

}  // namespace tndl::win
