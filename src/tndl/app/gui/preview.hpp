#pragma once
// The screenshot renderer of the main window (`--ui-preview DIR`): the real window, fed a
// made-up office instead of an engine, draws each prepared page, and a screenshot of each is
// saved as DIR\<page>.png.

#include <filesystem>

#include "tndl/proto/base/error.hpp"

namespace tndl::app::gui {

// Writes one PNG file per page and "saved to {DIR}" on standard output. An error when the
// folder cannot be made or the window cannot open; a file that cannot be written is said on
// standard error and the other pages are still taken.
Status run_ui_preview(const std::filesystem::path& dir);

}  // namespace tndl::app::gui
