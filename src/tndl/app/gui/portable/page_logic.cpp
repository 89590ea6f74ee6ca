#include "tndl/app/gui/portable/page_logic.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl::app::gui {
namespace {

bool is_separator(char32_t c) { return c == U'-' || is_unicode_white_space(c); }

// The text cut after `chars` characters.
std::string leading_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < text.size(); ++n) (void)next_utf8_char(text, i);
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)next_utf8_char(text, i);
  return n;
}

float on_grid(float v) { return std::round(v * 32.0f) / 32.0f; }

}  // namespace

Page page_from_env(std::optional<std::string_view> value) {
  if (!value) return Page::OfficeDesk;
  if (*value == "windows") return Page::Windows;
  if (*value == "transfers") return Page::Transfers;
  if (*value == "settings") return Page::Settings;
  if (*value == "log") return Page::ActivityLog;
  return Page::OfficeDesk;
}

OfficeCounts office_counts(const EngineStatus& status) {
  OfficeCounts c;
  c.pcs = status.pcs.size();
  for (const PcView& pc : status.pcs) {
    if (pc.status == PcStatus::Connected) ++c.connected;
    if (pc.status != PcStatus::ThisPc) ++c.others;
  }
  for (const StreamStatus& s : status.streams) {
    if (std::holds_alternative<StreamState::Live>(s.state)) ++c.live_windows;
  }
  for (const TransferStatus& t : status.transfers) {
    if (std::holds_alternative<TransferState::Running>(t.state)) ++c.running_transfers;
  }
  return c;
}

std::optional<std::size_t> tab_badge(Page tab, const OfficeCounts& counts) {
  switch (tab) {
    case Page::OfficeDesk:
      if (counts.pcs > 1) return counts.pcs;
      break;
    case Page::Windows:
      if (counts.live_windows > 0) return counts.live_windows;
      break;
    case Page::Transfers:
      if (counts.running_transfers > 0) return counts.running_transfers;
      break;
    case Page::Settings:
    case Page::ActivityLog:
      break;
  }
  return std::nullopt;
}

PageTexts page_texts(Page page, bool client) {
  switch (page) {
    case Page::OfficeDesk:
      return {"Office desk", client ? "Every PC's screens, live. The main PC arranges them; this PC follows."
                                    : "Every PC's screens, live. Place them as they stand: the mouse crosses where "
                                      "screens touch."};
    case Page::Windows:
      return {"Windows", "Move any window to another PC, or drag it there over the screen edge."};
    case Page::Transfers:
      return {"Transfers", "Files sent between PCs, and copied files following the cursor."};
    case Page::Settings:
      return {"Settings", "Office key, this PC, clipboard, switching and files."};
    case Page::ActivityLog:
      return {"Activity log", "What happened, most recent at the bottom."};
  }
  return page_texts(Page::OfficeDesk, client);
}

std::pair<std::string, Rgba> connected_pill(std::size_t connected) {
  if (connected == 0) return {"No PC connected", colour::kDim};
  return {fmt::format("{} PC{} connected", connected, connected == 1 ? "" : "s"), colour::kGreen};
}

std::optional<std::string> controlled_by(const EngineStatus& status) {
  if (!status.client || !status.main_pc) return std::nullopt;
  return fmt::format("Controlled by {}", *status.main_pc);
}

std::vector<PcView> main_pc_candidates(const EngineStatus& status) {
  std::vector<PcView> out;
  for (const PcView& pc : status.pcs) {
    if (pc.client || !pc.address) continue;
    switch (pc.status) {
      case PcStatus::Connected:
      case PcStatus::Connecting:
      case PcStatus::Online:
      case PcStatus::DifferentKey:
      case PcStatus::OtherVersion:
        out.push_back(pc);
        break;
      case PcStatus::ThisPc:
      case PcStatus::Offline:
        break;
    }
  }
  return out;
}

std::string candidate_line(const PcView& pc) { return fmt::format("{}  ({})", pc.name, pc.address.value_or("")); }

std::optional<NodeId> choose_main_pc(const std::vector<PcView>& candidates, std::optional<NodeId> chosen) {
  if (chosen && std::ranges::any_of(candidates, [&](const PcView& pc) { return pc.node == *chosen; })) return chosen;
  if (candidates.empty()) return std::nullopt;
  return candidates.front().node;
}

std::string tidy_code_field(std::string_view typed) {
  if (auto code = normalize_code(typed)) return format_code(*code);
  if (char_count(typed) <= kCodeFieldChars) return std::string(typed);
  std::string kept;
  for (std::size_t i = 0; i < typed.size();) {
    const std::size_t start = i;
    if (!is_separator(next_utf8_char(typed, i))) kept.append(typed.substr(start, i - start));
  }
  if (auto code = normalize_code(kept)) return format_code(*code);
  return leading_chars(kept, kCodeFieldChars);
}

bool code_valid(std::string_view typed) { return normalize_code(typed).has_value(); }

bool join_with_code_enabled(std::string_view typed, const JoinState& join) {
  return code_valid(typed) && !std::holds_alternative<JoinState::Joining>(join);
}

bool office_key_valid(std::string_view typed) { return parse_office_key(typed).has_value(); }

bool show_key_hint(std::string_view typed) { return !typed.empty() && !office_key_valid(typed); }

float first_run_top_space(float available_height) { return on_grid(std::max(available_height * 0.04f, 8.0f)); }

FirstRunColumns first_run_columns(float available_width) {
  FirstRunColumns c;
  c.pair_width = std::min(available_width - 20.0f, 860.0f);
  c.lead = on_grid(std::max((available_width - c.pair_width) / 2.0f, 0.0f));
  c.column = (c.pair_width - 20.0f) / 2.0f;
  return c;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  constexpr std::uint64_t kGiB = 1ull << 30;
  if (bytes < kMiB) return fmt::format("{} KB", (bytes + 1023) / 1024);
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::pair<std::string, Rgba> transfer_pill(const TransferStatus& t) {
  if (std::holds_alternative<TransferState::Waiting>(t.state)) return {"Waiting", colour::kAmber};
  // A running receive reads as what it is.
  if (std::holds_alternative<TransferState::Running>(t.state)) {
    return {t.outgoing != 0 ? "Sending" : "Receiving", colour::kAccent};
  }
  if (std::holds_alternative<TransferState::Done>(t.state)) {
    return {fmt::format("Done \u00b7 {}", size_text(t.total)), colour::kGreen};
  }
  return {"Failed", colour::kRed};
}

float transfer_fraction(const TransferStatus& t) {
  if (t.total == 0) return 0.0f;
  if (t.done >= t.total) return 1.0f;
  return static_cast<float>(static_cast<double>(t.done) / static_cast<double>(t.total));
}

std::string transfer_progress_text(const TransferStatus& t) {
  return fmt::format("{} of {}", size_text(t.done), size_text(t.total));
}

bool offers_open_folder(const TransferStatus& t) {
  return t.outgoing == 0 && std::holds_alternative<TransferState::Done>(t.state) && t.folder.has_value();
}

std::vector<std::size_t> wrapped_lines(std::span<const float> widths, float available, float spacing) {
  std::vector<std::size_t> lines;
  lines.reserve(widths.size());
  std::size_t line = 0;
  std::optional<float> used;  // the width taken on the current line; none while it is empty
  for (const float w : widths) {
    if (used && *used + spacing + w > available) {
      ++line;
      used.reset();
    }
    used = used ? *used + spacing + w : w;
    lines.push_back(line);
  }
  return lines;
}

std::vector<RowPlace> right_aligned_lines(std::span<const float> widths, float available, float spacing) {
  const std::vector<std::size_t> lines = wrapped_lines(widths, available, spacing);
  std::vector<RowPlace> places(widths.size());
  for (std::size_t first = 0; first < widths.size();) {
    std::size_t end = first;
    float total = 0;
    for (; end < widths.size() && lines[end] == lines[first]; ++end) total += (end > first ? spacing : 0) + widths[end];
    float x = available - total;
    for (std::size_t i = first; i < end; ++i) {
      places[i] = RowPlace{lines[i], x};
      x += widths[i] + spacing;
    }
    first = end;
  }
  return places;
}

Rgba log_line_colour(std::string_view line) {
  if (line.find(" ERROR ") != std::string_view::npos) return colour::kRed;
  if (line.find(" WARN ") != std::string_view::npos) return colour::kAmber;
  return colour::kMuted;
}

std::string elide_to_width(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of) {
  if (width_of(text) <= max_width) return std::string(text);
  std::vector<std::size_t> ends;  // byte offset after each character
  for (std::size_t i = 0; i < text.size();) {
    (void)next_utf8_char(text, i);
    ends.push_back(i);
  }
  for (std::size_t k = ends.size(); k-- > 0;) {
    const std::size_t bytes = k == 0 ? 0 : ends[k - 1];
    std::string candidate = std::string(text.substr(0, bytes)) + "\u2026";
    if (width_of(candidate) <= max_width) return candidate;
  }
  return {};
}

}  // namespace tndl::app::gui
