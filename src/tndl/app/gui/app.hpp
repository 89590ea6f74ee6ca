#pragma once
// The main window's application object: everything the window keeps between frames, and its
// frame function. It draws every frame from its own copy of the engine's status and acts only
// by sending commands on the engine's channel; it never waits for the engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/frame_logic.hpp"
#include "tndl/app/gui/portable/page_logic.hpp"
#include "tndl/app/gui/window.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/stream/thumbs.hpp"

namespace tndl::app::gui {

using SteadyTime = std::chrono::steady_clock::time_point;

class App final : public GuiApp {
 public:
  // Takes the first copy of the status; the page comes from TNDL_PAGE ("windows" also chooses
  // this PC on the Windows page and asks for its window list at once).
  App(Viewport& viewport, EventSender commands, StatusHandle status_handle, std::shared_ptr<PreviewStore> previews,
      bool minimized);
  ~App() override;

  bool draws(const Viewport& viewport) override;
  void update(Viewport& viewport) override;
  void idle(Viewport& viewport) override;

  // Every action leaves as a Command on the engine's channel, dropped silently once the
  // engine has stopped.
  void send(Command command);

  // ---- The engine ----------------------------------------------------------------------------
  StatusCopy copy;  // the frame's status and the Settings page's editable copies
  const EngineStatus& status() const { return copy.status; }
  StatusHandle status_handle;
  std::shared_ptr<PreviewStore> previews;
  EventSender commands;

  // ---- Choices kept between frames -------------------------------------------------------------
  Page page = Page::OfficeDesk;
  std::optional<NodeId> selected_pc;
  std::optional<NodeId> windows_pc;
  std::optional<NodeId> chosen_main_pc;
  std::optional<DeskDrag> desk_drag;
  std::optional<PendingPlaces> desk_pending_places;
  bool connect_dialog_open = false;
  bool quitting = false;
  bool shelf_inline = false;

  // ---- Text being typed ------------------------------------------------------------------------
  std::string office_key_text;
  std::string join_code_text;

  // ---- Shown once, files and pictures ----------------------------------------------------------
  std::optional<std::string> new_office_key;
  std::vector<std::filesystem::path> dropped_paths;
  Texture logo_texture;
  std::map<NodeId, std::pair<Texture, std::uint64_t>> preview_textures;  // the texture and its picture's stamp

  // ---- Timing and flags --------------------------------------------------------------------------
  SteadyTime previews_after;
  SteadyTime next_network_check;
  bool hide_at_start = false;
  bool elevated = false;
  float nav_card_height = 0;  // measured in the last frame, to dock the card at the bottom

  // The last frame's places of the window's actions (buttons and desk regions, by name), for
  // the tests that click them.
  std::map<std::string, Box> item_boxes;
  void note_item(const std::string& name);

  // The window's services in the current frame.
  Viewport& viewport() { return viewport_; }

  // Paints the program logo into the box (made on first use).
  void app_logo(const Box& box);

 private:
  void office_frame();
  void first_run_frame();
  void update_previews();
  void free_textures();
  // The close request and the minimised state, in a drawn frame or not.
  void look_after_window(bool drawing);

  Viewport& viewport_;
};

// ---- The pages and panels the frame calls (one file each) ---------------------------------------

void nav_panel(App& app);
void page_header(App& app, const PageTexts& texts);
float page_header_height();
void central_panel(App& app);
void first_run_page(App& app);
void desk_page(App& app);
void transfers_page(App& app, const std::vector<TransferStatus>& transfers);
void empty_transfers_card();
void activity_log_page(const std::vector<std::string>& lines);

// Starts Explorer on the path or address without waiting for it.
Status explorer_command(const std::string& argument);

}  // namespace tndl::app::gui
