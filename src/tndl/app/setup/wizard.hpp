#pragma once
// The setup wizard: the window a user sees when setup runs without the silent switch. It runs
// with the caller's rights and starts an elevated silent copy of the program for the actual
// install or removal, following that copy's install log. The setup preview draws the same
// pages with sample data and saves a picture of each.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/window.hpp"
#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/app/setup/portable/wizard_logic.hpp"

namespace tndl::app::setup {

// The process-wide exit value of the wizard: 1 until an install or removal succeeded.
std::atomic<std::int32_t>& wizard_exit_value();

// Where the waiting thread leaves the elevated copy's result.
struct SetupResultSlot {
  std::mutex mu;
  std::optional<ElevationResult> result;
};
struct SetupWorker {
  std::string step;
  std::optional<std::filesystem::path> log_path;
  std::shared_ptr<SetupResultSlot> result;
  std::int64_t started = 0;
};
struct LaunchState {
  std::mutex mu;
  bool done = false;
};

// The wizard's state, owned by its window.
struct SetupApp {
  std::optional<std::uint64_t> free_space;
  gui::Texture logo;
  std::string folder_text;
  std::string last_folder;
  std::string user_name;
  std::optional<InstalledCopy> installed;
  std::optional<std::string> folder_error;
  std::optional<SetupWorker> worker;
  Outcome outcome;
  std::shared_ptr<LaunchState> launcher;
  bool remove = false;
  bool autostart = true;
  bool service = true;
  bool start_menu = true;
  bool desktop_icon = true;
  bool open_now = true;
  bool purge = false;
  std::uint8_t page = 0;
  // The preview draws without acting: no folder check on the disk, no worker.
  bool preview = false;
  // The folder rules' facts (none: Windows'), and the program the worker starts elevated
  // (none: the running program's file).
  std::shared_ptr<FolderFacts> facts;
  std::optional<std::filesystem::path> program;
  // The last frame's bottom-bar buttons by label and the folder field ("folder"), for the
  // tests that click and measure them, and a hook run after every frame.
  std::map<std::string, gui::Box> item_boxes;
  std::function<void(const SetupApp&)> after_frame;

  // One frame: every state change of the wizard and its drawing.
  void update(gui::Viewport& vp);
  // The page model the rules work on, and the model's changes taken back.
  WizardModel model() const;
  void take(const WizardModel& m);
  // What a click or a close means, carried out.
  void apply(const Effects& e, gui::Viewport& vp);
};

// The window's application object around the wizard state.
std::unique_ptr<gui::GuiApp> make_setup_window(SetupApp app);

// The wizard window of the role; gives the exit code.
int run_setup_wizard(bool uninstall, const SetupOptions& options);
// "--setup-preview DIR": the five install pages as PNG files.
Status run_setup_preview(const std::filesystem::path& dir);

}  // namespace tndl::app::setup
