#pragma once
// Files dragged between PCs, the Windows half, on the thread "tndl-dnd" with two small windows
// of the class TNDL_FileDrag:
// - the catcher is slipped under the cursor on the PC the cursor leaves while an Explorer drag
//   is held; its drop target reports the dragged paths as PlatformEvent::FilesCaught (an empty
//   list when nothing came within 550 ms);
// - the drag window starts an OLE drag of offered files (or text) on the PC the cursor enters
//   and reports how it ended as PlatformEvent::FileDragEnded.
// The same module runs in the file-drag helper process of an elevated app.

#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"

namespace tndl::win {

// One pending drag on the PC that the cursor entered.
namespace drag_request {
struct Files {
  std::vector<std::filesystem::path> paths;
  std::optional<FileThumb> thumb;
  DragReadyPtr ready;
};
struct Text {
  std::string text;
};
}  // namespace drag_request
using DragRequest = std::variant<drag_request::Files, drag_request::Text>;

// The flags of the drag module, shared by its windows, its COM objects and the platform.
struct DragFlags {
  std::atomic<bool> armed{false};         // a drag sequence runs, from its start to its result
  std::atomic<bool> files_caught{false};  // the current catch has reported paths
  std::atomic<bool> cancel{false};        // the running drag is to be cancelled
  std::atomic<bool> dropped{false};       // the button of the running drag was released
  std::atomic<bool> helper_mode{false};   // this process is the file-drag helper
};
DragFlags& drag_flags();

// Window messages of the TNDL_FileDrag windows: x and y sign-extended in wParam and lParam.
inline constexpr UINT kDndMsgCatch = WM_APP + 0x15;
inline constexpr UINT kDndMsgDrag = WM_APP + 0x16;

// How long an armed drag waits for the press that starts it.
inline constexpr std::chrono::milliseconds kDragArmLimit{5000};
// How long a drop target's request for the files waits, at most, for them to arrive.
inline constexpr std::chrono::milliseconds kDropWaitLimit{10 * 60 * 1000};

// Keeps the first sender (later ones are dropped) and starts "tndl-dnd"; does not wait for
// its windows. Until they exist, catches and drags are answered at once as failed.
void start_file_drag_thread(EventSender sender);
// Waits until the thread last started has made its windows or given up on them: true when
// they exist. False at once when no thread was started.
bool wait_file_drag_windows();
// Puts the catcher under (x, y); ignored while a drag sequence runs.
void post_catch(std::int32_t x, std::int32_t y);
// Stores the drag (replacing one no press has taken yet) and asks the drag window to start it.
void post_drag_request(std::int32_t x, std::int32_t y, DragRequest request);

// The COM objects of a drag, each with a reference count of 1 for the caller. A file drag
// offers CF_HDROP (held back after the drop until `ready` is settled, at most `wait_limit`
// and only while the drag is not cancelled); a text drag offers CF_UNICODETEXT; both offer
// `preferred_effect_format`.
IDataObject* new_drag_data_object(std::vector<std::filesystem::path> paths, std::optional<std::string> text,
                                  DragReadyPtr ready, CLIPFORMAT preferred_effect_format,
                                  std::chrono::milliseconds wait_limit = kDropWaitLimit);
IDropSource* new_drop_source();
IDropTarget* new_catcher_drop_target();

// The first 32-bit value of the object's format of that name; none when it has none.
std::optional<std::uint32_t> read_drop_effect(IDataObject* object, const wchar_t* format_name);

}  // namespace tndl::win
