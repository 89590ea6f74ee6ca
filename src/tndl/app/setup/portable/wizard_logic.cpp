#include "tndl/app/setup/portable/wizard_logic.hpp"

#include <fmt/format.h>

#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::setup {

std::vector<std::string> worker_arguments(bool remove, std::string_view folder, const WizardChoices& c,
                                          std::string_view user) {
  if (remove) return {"--uninstall", "--silent", "--from-wizard", "--dir", std::string(folder)};
  return {"--setup",
          "--silent",
          "--from-wizard",
          "--dir",
          std::string(folder),
          c.autostart ? "--autostart" : "--no-autostart",
          c.service ? "--service" : "--no-service",
          c.start_menu ? "--start-menu" : "--no-start-menu",
          c.desktop_icon ? "--desktop-icon" : "--no-desktop-icon",
          "--for-user",
          std::string(user)};
}

std::string_view wizard_title(bool remove) { return remove ? "Remove Tandrel" : "Tandrel Setup"; }

std::optional<std::string> step_from_log(std::string_view log) {
  std::size_t end = log.size();
  while (true) {
    const std::size_t start = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = log.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_unicode_white_space(line).empty()) {
      const auto gap = line.find("  ");
      if (gap != std::string_view::npos) line = line.substr(gap + 2);
      return std::string(trim_unicode_white_space(line));
    }
    if (from == 0) return std::nullopt;
    end = from - 1;
  }
}

bool log_is_current(std::int64_t last_write, std::int64_t started) { return last_write + 20'000'000 >= started; }

std::vector<std::string_view> step_labels(bool remove) {
  if (remove) return {"Remove", "Removing", "Finish"};
  return {"Welcome", "Install folder", "Options", "Ready to install", "Finish"};
}

std::size_t current_step(bool remove, std::uint8_t page) {
  if (remove) return page == 4 ? 1 : page == 5 ? 2 : 0;
  static constexpr std::size_t kInstall[] = {0, 1, 2, 3, 3, 4};
  return page < 6 ? kInstall[page] : 4;
}

std::vector<ButtonSpec> bottom_buttons(const WizardModel& m) {
  std::vector<ButtonSpec> out;
  if (m.page != 5) out.push_back({Button::Cancel, m.page != 4 && !m.launcher});
  if (m.page == 4) return out;
  if (m.page == 5) {
    if (m.remove) {
      out.push_back({Button::Close});
    } else if (!m.launcher) {
      out.push_back({Button::Finish});
    }
    return out;
  }
  if (m.remove) {
    out.push_back({Button::Remove});
    return out;
  }
  switch (m.page) {
    case 0: out.push_back({Button::Next}); break;
    case 1: out.push_back({Button::Next, m.installed || !m.folder_refused}); break;
    case 2: out.push_back({Button::Next}); break;
    default: out.push_back({Button::Install}); break;
  }
  if (m.page >= 1) out.push_back({Button::Back});
  return out;
}

Effects click(WizardModel& m, Button b) {
  Effects e;
  bool shown = false;
  for (const ButtonSpec& s : bottom_buttons(m)) shown = shown || (s.button == b && s.enabled);
  if (!shown) return e;
  switch (b) {
    case Button::Cancel:
    case Button::Close: e.close_window = true; break;
    case Button::Back:
      --m.page;
      m.outcome = {};
      break;
    case Button::Next: ++m.page; break;
    case Button::Install:
    case Button::Remove:
      m.outcome = {};
      m.worker = true;
      m.page = 4;
      e.start_worker = true;
      break;
    case Button::Finish:
      if (m.open_now) {
        m.launcher = true;
        e.start_launcher = true;
      } else {
        e.close_window = true;
      }
      break;
  }
  return e;
}

Effects close_requested(const WizardModel& m) {
  Effects e;
  if (m.worker) {
    e.cancel_close = true;
  } else {
    e.close_window = true;
  }
  return e;
}

Effects worker_finished(WizardModel& m, const ElevationResult& result, std::string_view step) {
  Effects e;
  m.worker = false;
  const std::uint8_t back = m.remove ? 0 : 3;
  if (const auto* exited = std::get_if<ElevationExited>(&result)) {
    if (exited->code == 0) {
      m.page = 5;
      e.succeeded = true;
      e.delete_settings = m.remove && m.purge;
      return e;
    }
    m.page = back;
    if (step.starts_with("ERROR: ")) {
      m.outcome = {OutcomeKind::Failed, std::string(step.substr(7))};
    } else if (exited->code == 3) {
      m.outcome = {OutcomeKind::Failed, "The folder was refused. Go back and choose another one."};
    } else {
      m.outcome = {OutcomeKind::Failed, fmt::format("It stopped with code {}.", exited->code)};
    }
    return e;
  }
  m.page = back;
  if (std::holds_alternative<ElevationRefused>(result)) {
    m.outcome = {OutcomeKind::Refused, {}};
  } else {
    m.outcome = {OutcomeKind::Failed, std::get<ElevationError>(result).text};
  }
  return e;
}

Effects launcher_done(WizardModel& m) {
  Effects e;
  if (m.launcher) e.close_window = true;
  return e;
}

std::string free_space_text(std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1e9;
  if (gb < 10) return fmt::format("{:.1f} GB", static_cast<double>(static_cast<std::uint64_t>(gb * 10)) / 10);
  return fmt::format("{} GB", static_cast<std::uint64_t>(gb));
}

std::optional<std::string> free_on_label(std::string_view folder_text) {
  if (folder_text.size() < 2) return std::nullopt;
  // The two bytes must end on a character boundary: the third byte starts a character.
  if (folder_text.size() > 2 && (static_cast<unsigned char>(folder_text[2]) & 0xC0) == 0x80) return std::nullopt;
  if ((static_cast<unsigned char>(folder_text[0]) & 0x80) != 0 && (static_cast<unsigned char>(folder_text[0]) & 0xE0) != 0xC0) {
    return std::nullopt;
  }
  return fmt::format("Free on {}", folder_text.substr(0, 2));
}

std::string_view shortcuts_summary(bool start_menu, bool desktop) {
  if (start_menu && desktop) return "Start menu and desktop";
  if (start_menu) return "Start menu";
  if (desktop) return "Desktop";
  return "None";
}

std::string welcome_notice(std::string_view location, const std::optional<std::string>& version) {
  const std::string first = version ? fmt::format("Version {} is installed in {}.", *version, location)
                                    : fmt::format("An earlier version is installed in {}.", location);
  return fmt::format("{} It is updated there; your settings and the office key stay.", first);
}

std::string outcome_notice(const Outcome& o, bool remove) {
  switch (o.kind) {
    case OutcomeKind::None: return {};
    case OutcomeKind::Refused:
      return remove ? "Windows did not allow it (the question was answered No). Click Remove to ask again."
                    : "Windows did not allow it (the question was answered No or closed). Click Install to ask again.";
    case OutcomeKind::Failed:
      return remove ? fmt::format("It could not finish: {}", o.text) : fmt::format("Setup could not finish: {}", o.text);
  }
  return {};
}

}  // namespace tndl::app::setup
