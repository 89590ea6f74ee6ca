#include "tndl/win/viewer_window.hpp"

namespace tndl::win {

Result<std::shared_ptr<Viewer>> open_viewer_window(const std::string&, std::uint32_t, std::uint32_t,
                                                   ViewerEventSender, std::optional<DragArrival>,
                                                   const ViewerOptions&) {
  return fail("the viewer thread stopped");
}

}  // namespace tndl::win
