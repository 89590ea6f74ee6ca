#include "tndl/app/gui/portable/settings_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/core/remote/remote.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl::app::gui {

std::optional<Options> OptionsEdit::finish(Options& edited) const {
  if (working == edited) return std::nullopt;
  edited = working;
  return working;
}

std::int64_t clamp_number(const NumberField& field, std::int64_t value) {
  return std::clamp(value, field.min, field.max);
}

CardHeader card_header(SettingsCard card) {
  switch (card) {
    case SettingsCard::OfficeKey:
      return {U'\uE192', "Office key", "Every PC of the office uses the same key."};
    case SettingsCard::Phones:
      return {U'\uE8EA', "Phones", "Each phone gets its own key: a lost phone is removed alone, the office key stays."};
    case SettingsCard::ThisPc:
      return {U'\uE7F4', "This PC", "How this PC is called on the other PCs."};
    case SettingsCard::RemoteAccess:
      return {U'\uE839', "Remote access",
              "People far away connect to this PC by its ID: when you accept, or with the password."};
    case SettingsCard::Diagnostics:
      return {U'\uE946', "Diagnostics",
              "When something does not work: one text file to send to whoever helps you. No keys or passwords in it."};
    case SettingsCard::Quit:
      return {U'\uE7E8', "Quit",
              "Closing the window only minimizes it, so the PCs keep working. This stops the program here."};
    case SettingsCard::Clipboard:
      return {U'\uE77F', "Clipboard", "What follows the cursor to the next PC."};
    case SettingsCard::Switching:
      return {U'\uE7C9', "Switching between PCs", "When the cursor crosses a screen edge."};
    case SettingsCard::LivePreview:
      return {U'\uE7F4', "Live screen preview", "A small moving picture of every PC's screen on the Office page."};
    case SettingsCard::ReceivedFiles:
      return {U'\uE8B7', "Received files", "Where files sent to this PC are saved."};
    case SettingsCard::ManualPeers:
      return {U'\uE839', "PCs on another network",
              "Only needed when a PC does not show up by itself: add its IP address."};
  }
  return card_header(SettingsCard::OfficeKey);
}

bool phone_key_enabled(std::string_view name) { return !trim_unicode_white_space(name).empty(); }

bool password_settable(std::string_view password) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < password.size() && chars < 8; ++chars) (void)next_utf8_char(password, i);
  return chars >= 8;
}

std::optional<std::string> address_to_add(std::string_view typed) {
  // The same reading the engine gives the addresses it is sent.
  const std::string_view trimmed = trim_unicode_white_space(typed);
  if (!IpAddr::parse(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string remote_id_digits(std::uint32_t id) {
  std::string out = format_remote_id(id);
  std::erase(out, ' ');
  return out;
}

std::optional<std::string> pairing_countdown(const EngineStatus& st, bool for_phone, std::uint64_t now_ms) {
  if (!st.code) return std::nullopt;
  if (st.code->expires_ms <= now_ms) return std::nullopt;
  if (st.code_phone.has_value() != for_phone) return std::nullopt;
  const std::uint64_t seconds = (st.code->expires_ms - now_ms) / 1000;
  const unsigned tries = st.code->tries;
  return fmt::format("{}:{:02} left  \u00b7  {} {} left  \u00b7  used once", seconds / 60, seconds % 60, tries,
                     tries == 1 ? "try" : "tries");
}

std::uint64_t seconds_left(std::uint64_t deadline_ms, std::optional<std::uint64_t> now_ms) {
  if (!now_ms || *now_ms >= deadline_ms) return 0;
  return (deadline_ms - *now_ms + 999) / 1000;
}

std::string diagnostics_file_stamp(std::string_view log_stamp) {
  std::string out;
  for (char c : log_stamp.substr(0, 16)) {
    if (c == ':') continue;
    out.push_back(c == ' ' ? '-' : c);
  }
  return out;
}

std::string diagnostics_pc_part(std::string_view pc_name) {
  std::string out;
  for (char c : pc_name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  return out.empty() ? std::string("PC") : out;
}

std::string diagnostics_file_name(std::string_view pc_name, std::string_view log_stamp) {
  return fmt::format("Tandrel-diagnostics-{}-{}.txt", diagnostics_pc_part(pc_name), diagnostics_file_stamp(log_stamp));
}

std::string installed_text(const std::optional<InstallRecord>& record) {
  if (!record) return "no (this program runs from its own folder)";
  return fmt::format("{} (version {})", record->location,
                     record->version.value_or("not on record: installed with install.ps1"));
}

std::string agent_service_text(const std::optional<std::string>& state) {
  if (!state) return "not installed (no lock screen or UAC from the main PC)";
  return fmt::format("installed ({})", *state);
}

std::vector<PcView> send_targets(const EngineStatus& st) {
  std::vector<PcView> out;
  for (const PcView& pc : st.pcs) {
    if (pc.status == PcStatus::Connected || pc.status == PcStatus::Connecting || pc.status == PcStatus::Online) {
      out.push_back(pc);
    }
  }
  return out;
}

std::string send_heading(std::size_t items) { return fmt::format("Send {} item{}", items, items == 1 ? "" : "s"); }

TypedRemoteId typed_remote_id(std::string_view text) {
  TypedRemoteId out;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    ++out.digits;
    if (out.digits <= 9) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (out.digits == 9) out.id = static_cast<std::uint32_t>(value);
  return out;
}

std::optional<std::string> remote_id_hint(const TypedRemoteId& typed) {
  if (typed.id || typed.digits == 0) return std::nullopt;
  return fmt::format("{} of 9 digits", typed.digits);
}

}  // namespace tndl::app::gui
