#include "tndl/app/gui/portable/menu_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

const PcView* listed_pc(const EngineStatus& st, NodeId node) {
  for (const PcView& pc : st.pcs) {
    if (pc.node == node) return &pc;
  }
  return nullptr;
}

bool seen_or_linked(PcStatus s) {
  return s == PcStatus::Connected || s == PcStatus::Connecting || s == PcStatus::Online;
}

// Letters and digits as the badge takes them: ASCII ones, and beyond ASCII the characters that
// are letters (from U+00AA) or numbers (from U+00B2). Without Unicode's tables at hand, the
// blocks that hold no letter or number (punctuation, symbols, marks, private use, emoji) and
// the Latin-1 signs are left out, and everything else counts.
bool badge_character(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xAA) return false;
  if (c <= 0xFF) {
    switch (c) {
      case 0xAA: case 0xB2: case 0xB3: case 0xB5: case 0xB9: case 0xBA: case 0xBC: case 0xBD: case 0xBE:
        return true;
      case 0xD7: case 0xF7:
        return false;
      default:
        return c >= 0xC0;
    }
  }
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kNoLetters[] = {
      {0x02C2, 0x02C5}, {0x02D2, 0x02DF}, {0x02E5, 0x02EB}, {0x0300, 0x036F},  // modifier signs, marks
      {0x2000, 0x206F},                                                          // general punctuation
      {0x20A0, 0x214F},                                                          // currency, marks, letterlike signs
      {0x2190, 0x245F}, {0x2500, 0x2775}, {0x2794, 0x2BFF},                      // arrows, maths, boxes, shapes
      {0x2E00, 0x2E7F}, {0x3000, 0x3004}, {0x3008, 0x3020},                      // CJK punctuation
      {0xD800, 0xF8FF},                                                          // surrogates, private use
      {0xFE00, 0xFE6F}, {0xFF00, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
      {0xFFF0, 0xFFFF}, {0x1F000, 0x1FBFF}, {0xE0000, 0x10FFFF},
  };
  for (const Range& r : kNoLetters) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

}  // namespace

// ---- The screen menu ----------------------------------------------------------------------

ScreenMenu screen_menu(const EngineStatus& st, NodeId node, std::size_t screens_on_desk) {
  ScreenMenu m;
  const PcView* pc = listed_pc(st, node);
  m.this_pc = node == st.node;
  m.linked = m.this_pc || (pc != nullptr && pc->status == PcStatus::Connected);
  const bool client = st.client;
  m.open_full_screen = {!m.this_pc && window_moves(st), m.linked};
  m.resolution = {true, m.linked};
  m.cursor_here.shown = m.linked && !client;
  m.line_up.shown = screens_on_desk >= 2 && !client;
  m.send_files.shown = m.linked && !m.this_pc;
  m.its_windows.shown = m.linked && !m.this_pc;
  m.wake.shown = !m.linked && !m.this_pc && pc != nullptr && !client && pc->can_wake;
  m.power.shown = m.this_pc || (m.linked && !client);
  if (m.this_pc) {
    m.make_main.shown = client && st.can_be_main;
  } else {
    m.make_main.shown = m.linked && pc != nullptr && pc->client && !pc->why_not_main;
  }
  m.remove.shown = !m.this_pc && !client;
  return m;
}

bool mode_query_due(std::optional<SteadyTime> last, SteadyTime now) {
  if (!last) return true;
  if (now < *last) return false;
  return now - *last > 10s;
}

std::optional<std::string> screen_size_line(const EngineStatus& st, NodeId node, std::size_t k) {
  const PcView* pc = listed_pc(st, node);
  if (pc == nullptr || k >= pc->screens.size()) return std::nullopt;
  const Rect& r = pc->screens[k];
  return fmt::format("{} \u00d7 {}{}", r.w, r.h, k == 0 ? "  \u00b7  primary" : "");
}

std::string mode_label(const DisplayMode& mode) {
  return fmt::format("{} \u00d7 {}   \u00b7   {} Hz", mode.width, mode.height, mode.hz);
}

std::string current_mode_line(const DisplayMode& mode) {
  return fmt::format("Now: {} \u00d7 {} at {} Hz", mode.width, mode.height, mode.hz);
}

// ---- The side panel -----------------------------------------------------------------------

std::optional<PcView> panel_pc(const EngineStatus& st, std::optional<NodeId> selected) {
  if (selected) {
    if (const PcView* pc = listed_pc(st, *selected)) return *pc;
  }
  if (const PcView* pc = listed_pc(st, st.node)) return *pc;
  return std::nullopt;
}

std::pair<std::string, Rgba> role_pill(const EngineStatus& st, const PcView& pc) {
  const bool main = pc.node == st.node ? !st.client : !pc.client;
  if (main) return {"Main PC", colour::kAccent};
  return {"Client", colour::kMuted};
}

WakeDecision wake_notice(PcStatus status, SteadyTime sent, SteadyTime now) {
  const auto t = now > sent ? now - sent : SteadyTime::duration::zero();
  if (status != PcStatus::Offline || t > 600s) return {WakeNotice::None, true};
  if (t < 90s) return {WakeNotice::Sentence, false};
  return {WakeNotice::Box, false};
}

std::string screens_text(const std::vector<Rect>& screens) {
  if (screens.empty()) return "unknown";
  const Rect& first = screens.front();
  const bool same = std::all_of(screens.begin(), screens.end(),
                                [&](const Rect& r) { return r.w == first.w && r.h == first.h; });
  if (same) {
    if (screens.size() == 1) return fmt::format("{} \u00d7 {}", first.w, first.h);
    return fmt::format("{} \u00d7 {}\u00d7{}", screens.size(), first.w, first.h);
  }
  std::string out;
  for (const Rect& r : screens) {
    if (!out.empty()) out += " + ";
    out += fmt::format("{} \u00d7 {}", r.w, r.h);
  }
  return out;
}

Vec2 live_picture_size(std::uint32_t tw, std::uint32_t th, float width) {
  const float w_px = static_cast<float>(std::max<std::uint32_t>(tw, 1));
  const float h = std::min(width * static_cast<float>(th) / w_px, 170.0f);
  const float w = static_cast<float>(tw) * h / static_cast<float>(std::max<std::uint32_t>(th, 1));
  return {w, h};
}

PanelActions panel_actions(const EngineStatus& st, const PcView& pc) {
  PanelActions a;
  if (pc.node == st.node) {
    if (!st.client) {
      a.sentence = "This is the main PC: its keyboard and mouse drive every PC on the desk.";
    } else if (!st.can_be_main) {
      a.sentence = "The main PC's keyboard and mouse drive this PC. Only a Windows PC can be the main PC for now.";
    } else {
      a.make_main = true;
    }
    return a;
  }
  const bool reachable = seen_or_linked(pc.status);
  if (pc.why_not_main) {
    a.sentence = fmt::format("It cannot be the main PC: {}.", *pc.why_not_main);
  } else {
    a.make_main = reachable && pc.client;
  }
  a.send = reachable;
  if (!st.client) {
    a.cursor_there = pc.status == PcStatus::Connected;
    a.remove = std::any_of(st.layout.cells.begin(), st.layout.cells.end(),
                           [&](const Cell& c) { return c.node == pc.node; });
  }
  return a;
}

// ---- The Windows page ---------------------------------------------------------------------

std::optional<std::string_view> windows_page_notice(const EngineStatus& st) {
  if (!st.streaming_ready) return "Window streaming is not available on this PC.";
  if (!window_moves(st)) {
    return "Moving windows to or from this PC is not available: window streaming does not work on this PC.";
  }
  return std::nullopt;
}

std::vector<PcView> windows_page_pcs(const EngineStatus& st) {
  std::vector<PcView> out;
  for (const PcView& pc : st.pcs) {
    if (pc.status == PcStatus::ThisPc || seen_or_linked(pc.status)) out.push_back(pc);
  }
  return out;
}

std::vector<PcView> move_targets(const std::vector<PcView>& pcs, std::optional<NodeId> listed) {
  std::vector<PcView> out;
  for (const PcView& pc : pcs) {
    if (!listed || pc.node != *listed) out.push_back(pc);
  }
  return out;
}

float window_list_height(float available, std::size_t moved_windows) {
  const float n = static_cast<float>(std::min<std::size_t>(moved_windows, 5));
  return std::max(available - (44.0f * n + 60.0f) - 30.0f, 160.0f);
}

std::size_t badge_index(std::string_view program) {
  if (program.empty()) return 1;
  std::uint32_t h = 7;
  for (unsigned char c : program) {
    const unsigned char lowered = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    h = h * 31 + lowered;
  }
  return h % 6;
}

std::string badge_letter(std::string_view program) {
  for (std::size_t i = 0; i < program.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_char(program, i);
    if (c == kReplacementChar || !badge_character(c)) continue;
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    return std::string(program.substr(start, i - start));
  }
  return "?";
}

Rgba badge_colour(std::size_t index) {
  static constexpr Rgba kColours[] = {colour::kAccent, colour::kGreen, colour::kAmber,
                                      rgb(163, 113, 247), rgb(57, 197, 207), colour::kRed};
  return kColours[index % 6];
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) (void)next_utf8_char(text, i);
  return std::string(text.substr(0, i));
}

std::string moved_window_stats(const StreamStatus& s) {
  return fmt::format("{}\u00d7{}  \u00b7  {:.0f} fps  \u00b7  {} kbit/s", s.width, s.height, s.pictures_per_s,
                     s.kbit_per_s);
}

}  // namespace tndl::app::gui
