#pragma once
// The setup wizard's rules without its drawing: the pages and their transitions, the step
// list, the buttons of each page, the exact arguments of the elevated copy that does the work,
// the reading of its install log and the turning of its result into a page and a notice, and
// the small texts the pages compute.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tndl::app::setup {

// The result of starting the elevated copy and waiting for it.
struct ElevationExited {
  std::uint32_t code = 0;
};
struct ElevationRefused {};
struct ElevationError {
  std::string text;
};
using ElevationResult = std::variant<ElevationExited, ElevationRefused, ElevationError>;

enum class OutcomeKind : std::uint8_t { None, Refused, Failed };
struct Outcome {
  OutcomeKind kind = OutcomeKind::None;
  std::string text;  // of Failed
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The wizard's choices that the elevated install copy receives.
struct WizardChoices {
  bool autostart = true;
  bool service = true;
  bool start_menu = true;
  bool desktop_icon = true;
};

// The arguments of the elevated copy: install or removal of the folder, for the user.
std::vector<std::string> worker_arguments(bool remove, std::string_view folder, const WizardChoices& choices,
                                          std::string_view user);
// The title of the wizard window of the flow.
std::string_view wizard_title(bool remove);

// The step text of the newest non-blank line of an install log; none when there is none.
std::optional<std::string> step_from_log(std::string_view log);
// Whether a log last written at `last_write` belongs to an attempt started at `started`
// (both in 100-ns units): written no more than 2 s before.
bool log_is_current(std::int64_t last_write, std::int64_t started);

// The step list of the side panel and the current step.
std::vector<std::string_view> step_labels(bool remove);
std::size_t current_step(bool remove, std::uint8_t page);

// What the pages need of the wizard's state.
struct WizardModel {
  bool remove = false;
  std::uint8_t page = 0;
  Outcome outcome;
  bool worker = false;    // an elevated copy runs
  bool launcher = false;  // the program is being started after Finish
  bool installed = false;
  bool folder_refused = false;
  bool open_now = true;
  bool purge = false;
};

enum class Button : std::uint8_t { Cancel, Back, Next, Install, Remove, Finish, Close };
struct ButtonSpec {
  Button button;
  bool enabled = true;
};
// The bottom bar's buttons, Cancel first, then right to left.
std::vector<ButtonSpec> bottom_buttons(const WizardModel& m);

// What a transition asks the window to do besides changing the model.
struct Effects {
  bool start_worker = false;
  bool close_window = false;
  bool cancel_close = false;
  bool start_launcher = false;
  bool delete_settings = false;
  bool succeeded = false;  // the exit value becomes 0
};
// A click on a button (ignored when the button is not shown or disabled).
Effects click(WizardModel& m, Button b);
// The window's own close (title bar, Alt+F4).
Effects close_requested(const WizardModel& m);
// The elevated copy's result, with the step text last read from its log.
Effects worker_finished(WizardModel& m, const ElevationResult& result, std::string_view step);
// The program start after Finish has been tried (or its state cannot be read).
Effects launcher_done(WizardModel& m);

// Page texts.
std::string free_space_text(std::uint64_t bytes);
std::optional<std::string> free_on_label(std::string_view folder_text);
std::string_view shortcuts_summary(bool start_menu, bool desktop);
std::string welcome_notice(std::string_view location, const std::optional<std::string>& version);
std::string outcome_notice(const Outcome& o, bool remove);

}  // namespace tndl::app::setup
