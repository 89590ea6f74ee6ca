#pragma once
// The decisions of the Settings page and of the dialogs that are not drawing: the editable copy
// of the options and the one SetOptions a frame, the number fields' limits, the rules that
// enable the cards' buttons, the pairing code's countdown, the display-mode countdown, the
// diagnostics file's name and facts, the send-files targets and the remote ID typed to connect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

// ---- The options being edited ---------------------------------------------------------------

// One frame of the Settings page: the cards write into a working copy of the edited options;
// at the end of the frame a copy that differs becomes the edited options and is sent whole,
// once. Nothing is sent for a frame without a change.
class OptionsEdit {
 public:
  explicit OptionsEdit(const Options& edited) : working(edited) {}
  // The working copy to send, when it differs from `edited`; `edited` then takes it.
  std::optional<Options> finish(Options& edited) const;

  Options working;
};

// A number field: its range, its drag speed per point and the suffix of its value.
struct NumberField {
  std::int64_t min = 0;
  std::int64_t max = 0;
  float speed = 0.25f;
  const char* suffix = "";
};
inline constexpr NumberField kMaxFilesMbField{1, 100000, 0.25f, " MB"};
inline constexpr NumberField kCornerField{0, 200, 0.25f, " px"};
inline constexpr NumberField kSwitchDelayField{0, 2000, 0.25f, " ms"};

// A typed or dragged value held to the field's range.
std::int64_t clamp_number(const NumberField& field, std::int64_t value);

// ---- The cards' headers ---------------------------------------------------------------------

// The cards of the Settings page: the left column's, then the right column's.
enum class SettingsCard : std::uint8_t {
  OfficeKey,
  Phones,
  ThisPc,
  RemoteAccess,
  Diagnostics,
  Quit,
  Clipboard,
  Switching,
  LivePreview,
  ReceivedFiles,
  ManualPeers,
};
// The header a card starts with: its icon glyph, title and the grey line under them.
struct CardHeader {
  char32_t icon = 0;
  std::string_view title;
  std::string_view subtitle;
};
CardHeader card_header(SettingsCard card);

// ---- The cards' rules ----------------------------------------------------------------------

// The office key while hidden: four groups of four bullets.
inline constexpr std::string_view kMaskedKey = "\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022";

// "With a key": a name that is not blank.
bool phone_key_enabled(std::string_view name);

// "Set": at least 8 characters (Unicode scalar values; spaces count, nothing is trimmed).
bool password_settable(std::string_view password);

// The address the Add button appends: the text without white space at its ends, when it is a
// whole IPv4 or IPv6 address (no port, brackets or name); none otherwise.
std::optional<std::string> address_to_add(std::string_view typed);

// The remote ID for the copy button: nine digits without spaces.
std::string remote_id_digits(std::uint32_t id);

// The pairing code's panel: none when there is no code, it has expired at `now_ms`, or it is of
// the other kind (a phone's code for a PC's panel, or the reverse); else the line
// "{m}:{ss} left  ·  {n} {try|tries} left  ·  used once".
std::optional<std::string> pairing_countdown(const EngineStatus& status, bool for_phone, std::uint64_t now_ms);

// The seconds shown before a display mode goes back: the milliseconds left, rounded up; 0 once
// the deadline has passed or without a clock.
std::uint64_t seconds_left(std::uint64_t deadline_ms, std::optional<std::uint64_t> now_ms);

// ---- Diagnostics ---------------------------------------------------------------------------

// The file name's time: the log stamp's first 16 characters without ":" and with "-" for the
// space ("2025-03-01 09:41:07.123" gives "2025-03-01-0941").
std::string diagnostics_file_stamp(std::string_view log_stamp);
// The PC part of the file name: ASCII letters, digits, "-" and "_" of the name; "PC" when none.
std::string diagnostics_pc_part(std::string_view pc_name);
// "Tandrel-diagnostics-{pc}-{stamp}.txt".
std::string diagnostics_file_name(std::string_view pc_name, std::string_view log_stamp);

// The installed copy as the Diagnostics card knows it.
struct InstallRecord {
  std::string location;
  std::optional<std::string> version;
};
std::string installed_text(const std::optional<InstallRecord>& record);
// The agent service: its state text, or none when it is not installed.
std::string agent_service_text(const std::optional<std::string>& state);

// ---- Dialogs --------------------------------------------------------------------------------

// The PCs that can receive dropped files: Connected, Connecting or Online, in list order.
std::vector<PcView> send_targets(const EngineStatus& status);
// "Send {} item{}".
std::string send_heading(std::size_t items);

// The remote ID typed into the connect dialog: its ASCII digits, valid with exactly nine.
struct TypedRemoteId {
  std::size_t digits = 0;
  std::optional<std::uint32_t> id;  // when valid
};
TypedRemoteId typed_remote_id(std::string_view text);
// "{} of 9 digits" while some digits are typed and the ID is not valid.
std::optional<std::string> remote_id_hint(const TypedRemoteId& typed);

}  // namespace tndl::app::gui
