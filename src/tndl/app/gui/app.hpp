#pragma once
// The main window's application object: everything the window keeps between frames, and its
// frame function. It draws every frame from its own copy of the engine's status and acts only
// by sending commands on the engine's channel; it never waits for the engine.

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tndl/app/gui/portable/bar_logic.hpp"
#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/frame_logic.hpp"
#include "tndl/app/gui/portable/menu_logic.hpp"
#include "tndl/app/gui/portable/page_logic.hpp"
#include "tndl/app/gui/portable/secret_text.hpp"
#include "tndl/app/gui/portable/shelf_logic.hpp"
#include "tndl/app/gui/window.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/stream/thumbs.hpp"

namespace tndl::app::gui {

class App;
class ChildWindow;

// How long a newly shown remote-access question takes no answer.
inline constexpr std::chrono::milliseconds kQuestionSettles{700};
inline constexpr std::uint32_t kQuestionSettleFrames = 3;

// The Windows common dialogs the window opens: several files, one folder, a file to save. Each
// answers nothing when the user cancels. Tests put their own answers in their place.
// They run on a thread of their own (see App::ask_dialog), owned by the window given.
struct FileDialogs {
  std::function<std::vector<std::filesystem::path>(const std::string& title)> files;
  std::function<std::optional<std::filesystem::path>(const std::string& title)> folder;
  std::function<std::optional<std::filesystem::path>(const std::string& title, const std::string& proposed,
                                                     const std::optional<std::filesystem::path>& start)>
      save;
};
FileDialogs native_file_dialogs(HWND owner);

// What a dialog's answer does, on the window's thread.
using DialogAnswer = std::function<void(App&)>;

// The Windows network services the network check and the Make-it-Private window use. The
// check is given the engine's TCP port, which the firewall must let the other PCs reach.
struct NetworkServices {
  std::function<std::expected<PublicNetworkFinding, std::string>(std::uint16_t port)> check;
  std::function<std::expected<std::vector<std::string>, std::string>(std::vector<std::array<std::uint8_t, 16>>)>
      make_private;
  std::function<void()> open_settings;
};
NetworkServices native_network_services();

// The network check's last finding, the running flag and the Make-it-Private state, shared
// with the check and worker threads.
struct NetworkShared {
  std::mutex mu;
  std::optional<PublicNetworkFinding> finding;
  std::atomic<bool> running{false};
  std::mutex fix_mu;
  PrivateFix fix = private_fix::Idle{};
};

// The last save of the diagnostics file: saved (the path) or not (the error).
struct DiagnosticsOutcome {
  bool saved = false;
  std::string text;
};

class App final : public GuiApp {
 public:
  // Takes the first copy of the status; the page comes from TNDL_PAGE ("windows" also chooses
  // this PC on the Windows page and asks for its window list at once).
  App(Viewport& viewport, EventSender commands, StatusHandle status_handle, std::shared_ptr<PreviewStore> previews,
      bool minimized);
  ~App() override;

  // A hidden or minimised window draws nothing of its own; its frames go on hidden (`idle`),
  // with the shelf and the remote-access question, which are windows of their own.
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
  bool shelf_inline = false;  // the shelf drawn inside the main window (the screenshot renderer)
  std::map<std::pair<NodeId, std::uint8_t>, SteadyTime> mode_query_times;
  std::map<NodeId, SteadyTime> wake_times;
  std::optional<PendingPower> pending_power;
  bool show_office_key = false;
  std::optional<DiagnosticsOutcome> diagnostics_outcome;
  std::set<std::uint64_t> ticked_shelf_cards;
  std::map<std::uint64_t, Texture> shelf_pictures;  // by FilesInfo id
  ShelfPlacement shelf_placement;
  bool shelf_drag_sent = false;
  // Questions answered here, with the status publish they were answered in: they stay out of
  // the frame's copy until the engine publishes again.
  std::map<std::uint64_t, std::uint64_t> answered_questions;  // the drag under way has sent its ShelfDrag
  std::unique_ptr<ChildWindow> shelf_window;
  std::unique_ptr<ChildWindow> question_window;
  // The question the window shows, since when and in how many frames: it takes answers once it
  // was shown for kQuestionSettles and in kQuestionSettleFrames frames (a press and its release
  // queued before it showed fall into its first two frames, however slowly frames come).
  struct ShownQuestion {
    std::uint64_t id = 0;
    SteadyTime since;
    std::uint32_t frames = 0;
  };
  std::optional<ShownQuestion> question_shown;

  // ---- The network check and the Make-it-Private window ---------------------------------------
  std::shared_ptr<NetworkShared> network = std::make_shared<NetworkShared>();
  NetworkServices network_services = native_network_services();
  std::vector<std::string> dismissed_networks;
  bool network_fix_open = false;

  // ---- The common dialogs ------------------------------------------------------------------------
  FileDialogs dialogs;
  // Runs `ask` (which shows a dialog and says what its answer does) on a thread of its own, so
  // that the frames go on while the dialog is open: the shelf and the remote-access question
  // keep working. The answer is taken in the first frame after the dialog closed. Nothing
  // happens while another dialog is open.
  void ask_dialog(std::function<DialogAnswer()> ask);
  bool dialog_open() const { return open_dialog_ != nullptr; }

  // ---- The office key put on the clipboard: taken off again after a minute, and when the
  // window goes, if nothing replaced it meanwhile. A key copied from a text field (Ctrl+C) goes
  // the same way.
  std::optional<std::pair<SteadyTime, std::uint32_t>> secret_on_clipboard;  // when, and the clipboard's sequence
  void copy_secret(const std::string& text);
  void copy_text(const std::string& text);

  // ---- Text being typed ------------------------------------------------------------------------
  std::string office_key_text;
  std::string join_code_text;
  SecretText password_text;
  std::string phone_name_text;
  std::string peer_address_text;
  std::string remote_id_text;
  SecretText remote_password_text;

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
  float network_bar_height = 60;  // the bars' heights, measured in the last frame they were drawn
  float update_bar_height = 50;

  // The last frames' places of the window's actions (buttons and desk regions, by name), for
  // the tests that click them.
  ItemBoxes item_boxes;
  void note_item(const std::string& name);

  // The window's services in the current frame.
  Viewport& viewport() { return viewport_; }

  // Paints the program logo into the box (made on first use).
  void app_logo(const Box& box);

 private:
  // Steps 1 to 10 of every frame, drawn or hidden.
  void frame_start(Viewport& viewport);
  void office_frame();
  void first_run_frame();
  void update_previews();
  void free_textures();
  // The close request and the minimised state, in a drawn frame or not.
  void look_after_window();
  // With `now`: whatever its age (the window goes).
  void take_secret_off_clipboard(bool now = false);
  // The answer of the dialog that closed, run once.
  void take_dialog_answer();

  Viewport& viewport_;
  struct OpenDialog;
  std::shared_ptr<OpenDialog> open_dialog_;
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
// A right-click menu of one screen, drawn while its popup is open.
void screen_menu(App& app, NodeId node, const std::string& name, std::size_t k, std::size_t n);
void side_panel(App& app);
void windows_pc_row(App& app, const std::vector<PcView>& pcs);
void windows_list(App& app, float height, const std::vector<PcView>& pcs);
void moved_window_row(App& app, const StreamStatus& stream);
void settings_page(App& app);
void office_key_window(App& app);
void send_files_step(App& app);
void display_mode_window(App& app);
void power_confirm_window(App& app);
void connect_dialog(App& app);
// The bars across the top from `at`, `width` wide: the height each takes (0 when not shown).
float update_bar(App& app, Vec2 at, float width);
void shelf_step(App& app);
void remote_question_step(App& app);
void network_check_step(App& app);
float network_bar(App& app, Vec2 at, float width);
void network_fix_dialog(App& app);
// Sends the files to the PC, when any were chosen, and shows the Transfers page.
void send_chosen_files(App& app, NodeId node, std::vector<std::filesystem::path> paths);
// The file dialog "Send files to {}" (several files) and the folder dialog "Send a folder to {}",
// whose choice goes to the PC.
void ask_files_for(App& app, NodeId node, const std::string& name);
void ask_folder_for(App& app, NodeId node, const std::string& name);

// Starts Explorer on the path or address without waiting for it.
Status explorer_command(const std::string& argument);

}  // namespace tndl::app::gui
