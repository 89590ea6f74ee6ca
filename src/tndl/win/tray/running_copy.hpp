#pragma once
// Reaching the copy of the app that already runs on this PC through its tray window.

namespace tndl::win {

// Asks the running copy to show its main window: finds its TNDL_Tray window, lets its process
// take the foreground and posts it TRAY_MSG_SHOW. False when no copy was found or the post
// failed.
bool show_running_copy();

}  // namespace tndl::win
