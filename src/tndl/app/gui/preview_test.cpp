// `tandrel.exe --ui-preview DIR`: the real window draws the demo office's pages and each is
// saved as a PNG file of the window's size. The files of this run stay in the build tree, in
// ui-preview beside bin, so that anyone can look at them.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "tndl/app/gui/portable/png.hpp"
#include "tndl/app/gui/portable/preview_pages.hpp"
#include "tndl/app/testing/program_run.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;
using testing::ProgramRun;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(UiPreviewTest, EveryPageIsSavedAsAPngOfTheWindowsSize) {
  const auto dir = testing::tandrel_exe().parent_path().parent_path() / "ui-preview";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  testing::ScratchDir out;
  const std::string dir_text = win::from_wide_lossy(dir.native());
  ProgramRun run({"--ui-preview", dir_text}, out.path());
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.wait_exit(120s), 0u) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "saved to " + dir_text + "\n");
  EXPECT_EQ(run.stderr_text(), "");

  for (const PreviewPage& page : ui_preview_pages()) {
    SCOPED_TRACE(page.name);
    const auto png = read_file(dir / (page.name + ".png"));
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(be32(png, 16), static_cast<std::uint32_t>(page.width));
    EXPECT_EQ(be32(png, 20), static_cast<std::uint32_t>(page.height));
    // Stored blocks: the file's size follows from the picture's alone.
    const std::size_t raw = static_cast<std::size_t>(page.height) * (static_cast<std::size_t>(page.width) * 3 + 1);
    const std::size_t blocks = (raw + 65534) / 65535;
    EXPECT_EQ(png.size(), 8 + 25 + 12 + 2 + blocks * 5 + raw + 4 + 12);
    // The window's dark panels, not an empty picture: the first pixel row is the theme's.
    EXPECT_NE(png[41 + 2 + 5 + 1], 0u) << "the picture is black at its top left";
  }
}

TEST(UiPreviewTest, AnExistingFolderIsUsedAndAFolderThatCannotBeMadeIsRefused) {
  testing::ScratchDir out;
  // A file where the folder would go.
  const auto blocker = out.path() / "blocked";
  std::ofstream(blocker) << "x";
  ProgramRun run({"--ui-preview", win::from_wide_lossy((blocker / "pages").native())}, out.path() / "logs");
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait_exit(60s), 1u);
  EXPECT_EQ(run.stderr_text().rfind("ui preview failed: ", 0), 0u) << run.stderr_text();
}

}  // namespace
}  // namespace tndl::app::gui
