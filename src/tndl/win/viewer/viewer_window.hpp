#pragma once
// Viewer windows: a top-level window of class TNDL_Viewer, on a thread of its own
// ("tndl-viewer-ui"), that shows the live picture of a window or monitor of another PC and
// reports what the user does in it as ViewerEvent values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tndl/core/stream/stream.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::win {

inline constexpr const wchar_t* kViewerClass = L"TNDL_Viewer";

// Opens a viewer window for a picture of width x height and gives its handle once the window
// exists. With `drag` the window arrives under the cursor, held at the grab point (in picture
// pixels). Fails with "viewer window: {}" when the window cannot be made, or "the viewer
// thread stopped". The window lives until it is closed (by Viewer::close or the user);
// dropping the handle never closes it.
Result<std::shared_ptr<Viewer>> open_viewer_window(const std::string& title, std::uint32_t width,
                                                   std::uint32_t height, ViewerEventSender events,
                                                   std::optional<DragArrival> drag,
                                                   const ViewerOptions& options);

// The picture of the program icon (size x size, RGBA, rows top first) that viewer windows
// make their icon from, the first time one needs it; without it they have none.
void set_viewer_icon_picture(std::vector<std::uint8_t> rgba, int size);

}  // namespace tndl::win
