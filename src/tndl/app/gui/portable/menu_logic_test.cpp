// The screen menu's entries, the pacing of display-mode questions, the side panel's choices and
// wake-up notice, and the Windows page's badges, cuts and texts.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/menu_logic.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

PcView pc(std::uint64_t node, PcStatus status, bool client = true, std::vector<Rect> screens = {{0, 0, 1920, 1080}}) {
  PcView v;
  v.node = NodeId{node};
  v.name = "PC " + std::to_string(node);
  v.status = status;
  v.client = client;
  v.screens = std::move(screens);
  return v;
}

// This PC (1) is the main PC; PC 2 is linked, PC 3 only seen, PC 4 off and wakeable.
EngineStatus office(bool client = false) {
  EngineStatus st;
  st.node = NodeId{1};
  st.client = client;
  st.streaming_ready = true;
  st.streaming_available = true;
  st.pcs = {pc(1, PcStatus::ThisPc, client), pc(2, PcStatus::Connected), pc(3, PcStatus::Online),
            pc(4, PcStatus::Offline)};
  st.pcs[3].can_wake = true;
  return st;
}

// The entries shown, as letters: F full screen, R resolution, C cursor, L line up, S send,
// W windows, K wake, P power, M make main, X remove; lower case when shown but greyed.
std::string shown(const ScreenMenu& m) {
  std::string out;
  const std::pair<char, MenuEntry> entries[] = {
      {'F', m.open_full_screen}, {'R', m.resolution}, {'C', m.cursor_here}, {'L', m.line_up},
      {'S', m.send_files},       {'W', m.its_windows}, {'K', m.wake},       {'P', m.power},
      {'M', m.make_main},        {'X', m.remove},
  };
  for (const auto& [letter, e] : entries) {
    if (e.shown) out += e.enabled ? letter : static_cast<char>(letter - 'A' + 'a');
  }
  return out;
}

TEST(ScreenMenuTest, EntriesByPcAndRole) {
  EngineStatus client_can_be_main = office(true);
  EngineStatus client_two_pcs = office(true);
  client_two_pcs.pcs[1].client = true;
  EngineStatus main_no_moves = office();
  main_no_moves.streaming_available = false;
  EngineStatus main_pc2_reason = office();
  main_pc2_reason.pcs[1].why_not_main = "it runs Linux";
  struct Case {
    const char* name;
    EngineStatus st;
    std::uint64_t node;
    std::size_t screens;
    std::string entries;
  };
  const Case cases[] = {
      // This PC: never full screen, send, windows, wake or remove.
      {"main, own screen", office(), 1, 1, "RCP"},
      {"main, own of two screens", office(), 1, 2, "RCLP"},
      {"client, own screen", client_can_be_main, 1, 2, "RPM"},
      // A linked PC that is a client of this main PC.
      {"main, linked client", office(), 2, 1, "FRCSWPMX"},
      {"main, linked with a reason", main_pc2_reason, 2, 1, "FRCSWPX"},
      {"main, linked, no moves", main_no_moves, 2, 1, "RCSWPMX"},
      // Seen but not linked: greyed full screen and resolution.
      {"main, online", office(), 3, 1, "frX"},
      {"main, offline and wakeable", office(), 4, 1, "frKX"},
      // On a client: the linked PC shows neither cursor, line up, wake, power nor remove.
      {"client, linked client", client_two_pcs, 2, 2, "FRSWM"},
      {"client, offline and wakeable", client_can_be_main, 4, 1, "fr"},
      // A PC the list does not have is not linked.
      {"main, unknown PC", office(), 9, 1, "frX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(screen_menu(c.st, NodeId{c.node}, c.screens)), c.entries);
  }
}

TEST(ScreenMenuTest, ModesAreAskedForAtMostOnceInTenSeconds) {
  const SteadyTime t0{};
  EXPECT_TRUE(mode_query_due(std::nullopt, t0));
  EXPECT_FALSE(mode_query_due(t0, t0 + 10s));
  EXPECT_TRUE(mode_query_due(t0, t0 + 10s + 1ms));
  EXPECT_FALSE(mode_query_due(t0 + 1s, t0));  // the clock reads earlier

  // A menu kept open for 25 s, drawn every 50 ms, asks three times: at 0, just after 10 and
  // just after 20 s.
  std::optional<SteadyTime> last;
  std::vector<long long> asked;
  for (auto t = 0ms; t <= 25s; t += 50ms) {
    if (mode_query_due(last, t0 + t)) {
      last = t0 + t;
      asked.push_back(t.count());
    }
  }
  EXPECT_EQ(asked, (std::vector<long long>{0, 10050, 20100}));
}

TEST(ScreenMenuTest, HeaderAndModeTexts) {
  EngineStatus st = office();
  st.pcs[1].screens = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  EXPECT_EQ(screen_size_line(st, NodeId{2}, 0), "1920 \u00d7 1080  \u00b7  primary");
  EXPECT_EQ(screen_size_line(st, NodeId{2}, 1), "2560 \u00d7 1440");
  EXPECT_EQ(screen_size_line(st, NodeId{2}, 2), std::nullopt);
  EXPECT_EQ(screen_size_line(st, NodeId{9}, 0), std::nullopt);
  EXPECT_EQ(mode_label(DisplayMode{1920, 1080, 60}), "1920 \u00d7 1080   \u00b7   60 Hz");
  EXPECT_EQ(current_mode_line(DisplayMode{2560, 1440, 144}), "Now: 2560 \u00d7 1440 at 144 Hz");
}

TEST(SidePanelTest, ChosenPcAndPills) {
  EngineStatus st = office();
  EXPECT_EQ(panel_pc(st, std::nullopt)->node, NodeId{1});
  EXPECT_EQ(panel_pc(st, NodeId{3})->node, NodeId{3});
  EXPECT_EQ(panel_pc(st, NodeId{9})->node, NodeId{1});  // gone from the list: this PC
  EngineStatus empty;
  EXPECT_FALSE(panel_pc(empty, NodeId{1}));

  EXPECT_EQ(role_pill(st, st.pcs[0]).first, "Main PC");
  EXPECT_EQ(role_pill(st, st.pcs[1]), (std::pair<std::string, Rgba>{"Client", colour::kMuted}));
  EngineStatus client = office(true);
  client.pcs[1].client = false;
  EXPECT_EQ(role_pill(client, client.pcs[0]).first, "Client");
  EXPECT_EQ(role_pill(client, client.pcs[1]), (std::pair<std::string, Rgba>{"Main PC", colour::kAccent}));
}

TEST(SidePanelTest, WakeNoticeOverTime) {
  const SteadyTime sent{std::chrono::hours(1)};
  struct Case {
    PcStatus status;
    std::chrono::milliseconds after;
    WakeDecision decision;
  };
  const Case cases[] = {
      {PcStatus::Offline, 0ms, {WakeNotice::Sentence, false}},
      {PcStatus::Offline, 89s, {WakeNotice::Sentence, false}},
      {PcStatus::Offline, 90s, {WakeNotice::Box, false}},
      {PcStatus::Offline, 600s, {WakeNotice::Box, false}},
      {PcStatus::Offline, 600s + 1ms, {WakeNotice::None, true}},
      {PcStatus::Online, 5s, {WakeNotice::None, true}},
      {PcStatus::Connected, 100s, {WakeNotice::None, true}},
      {PcStatus::Offline, -5s, {WakeNotice::Sentence, false}},  // the clock reads earlier: t is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(wake_notice(c.status, sent, sent + c.after), c.decision);
  }
}

TEST(SidePanelTest, ScreensTextAndPictureSize) {
  EXPECT_EQ(screens_text({}), "unknown");
  EXPECT_EQ(screens_text({{0, 0, 1920, 1080}}), "1920 \u00d7 1080");
  EXPECT_EQ(screens_text({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}), "2 \u00d7 1920\u00d71080");
  EXPECT_EQ(screens_text({{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}), "1920 \u00d7 1080 + 2560 \u00d7 1440");

  EXPECT_EQ(live_picture_size(1920, 1080, 256), (Vec2{256, 144}));
  const Vec2 portrait = live_picture_size(1080, 1920, 256);
  EXPECT_FLOAT_EQ(portrait.y, 170);
  EXPECT_NEAR(portrait.x, 95.6f, 0.05f);
  EXPECT_EQ(live_picture_size(0, 0, 256), (Vec2{0, 0}));
}

TEST(SidePanelTest, ActionsByPcAndRole) {
  EngineStatus st = office();
  st.layout.cells = {Cell{NodeId{1}, "PC 1", {}, {}}, Cell{NodeId{2}, "PC 2", {}, {}}};
  EXPECT_EQ(panel_actions(st, st.pcs[0]).sentence,
            "This is the main PC: its keyboard and mouse drive every PC on the desk.");
  // A linked client on the desk: everything.
  EXPECT_EQ(panel_actions(st, st.pcs[1]), (PanelActions{std::nullopt, true, true, true, true}));
  // An Online client not on the desk: Make main and sending, no cursor (needs Connected).
  EXPECT_EQ(panel_actions(st, st.pcs[2]), (PanelActions{std::nullopt, true, true, false, false}));
  // Off: nothing but, on the desk, Remove.
  st.layout.cells.push_back(Cell{NodeId{4}, "PC 4", {}, {}});
  EXPECT_EQ(panel_actions(st, st.pcs[3]), (PanelActions{std::nullopt, false, false, false, true}));
  // A reason against it replaces Make main.
  st.pcs[1].why_not_main = "it runs Linux";
  EXPECT_EQ(panel_actions(st, st.pcs[1]).sentence, "It cannot be the main PC: it runs Linux.");
  EXPECT_FALSE(panel_actions(st, st.pcs[1]).make_main);

  // On a client: another PC never offers the cursor or Remove; this PC offers Make main when it can.
  EngineStatus client = office(true);
  client.layout = st.layout;
  EXPECT_EQ(panel_actions(client, client.pcs[1]), (PanelActions{std::nullopt, true, true, false, false}));
  EXPECT_EQ(panel_actions(client, client.pcs[0]), (PanelActions{std::nullopt, true, false, false, false}));
  client.can_be_main = false;
  EXPECT_FALSE(panel_actions(client, client.pcs[0]).make_main);
  EXPECT_TRUE(panel_actions(client, client.pcs[0]).sentence);
}

TEST(WindowsPageTest, ANoticeTakesThePagesPlaceOnlyWhenWindowsCannotMove) {
  const std::string_view no_streaming = "Window streaming is not available on this PC.";
  const std::string_view not_working =
      "Moving windows to or from this PC is not available: window streaming does not work on this PC.";
  const struct {
    bool ready;
    bool available;
    std::optional<std::string_view> notice;
  } cases[] = {
      {false, false, no_streaming},
      {false, true, no_streaming},  // whatever the other flag says
      {true, false, not_working},
      {true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ready " << c.ready << ", available " << c.available);
    EngineStatus st = office();
    st.streaming_ready = c.ready;
    st.streaming_available = c.available;
    EXPECT_EQ(windows_page_notice(st), c.notice);
  }
}

TEST(WindowsPageTest, PcsTargetsAndListHeight) {
  EngineStatus st = office();
  st.pcs.push_back(pc(5, PcStatus::DifferentKey));
  st.pcs.push_back(pc(6, PcStatus::OtherVersion));
  st.pcs.push_back(pc(7, PcStatus::Connecting));
  std::vector<std::uint64_t> nodes;
  for (const PcView& p : windows_page_pcs(st)) nodes.push_back(p.node.value);
  EXPECT_EQ(nodes, (std::vector<std::uint64_t>{1, 2, 3, 7}));
  nodes.clear();
  for (const PcView& p : move_targets(windows_page_pcs(st), NodeId{2})) nodes.push_back(p.node.value);
  EXPECT_EQ(nodes, (std::vector<std::uint64_t>{1, 3, 7}));

  EXPECT_FLOAT_EQ(window_list_height(600, 3), 600 - 192 - 30);  // 44 × 3 + 60
  EXPECT_FLOAT_EQ(window_list_height(600, 7), 600 - 280 - 30);  // five rows at most
  EXPECT_FLOAT_EQ(window_list_height(300, 3), 160);
}

TEST(WindowsPageTest, ProgramBadges) {
  const std::tuple<std::string_view, std::size_t, std::string_view> cases[] = {
      {"notepad", 2, "N"}, {"NOTEPAD", 2, "N"}, {"Notepad", 2, "N"}, {"code", 4, "C"},
      {"", 1, "?"},        {"7zFM", badge_index("7zfm"), "7"},        {"--!!", badge_index("--!!"), "?"},
      {"_\u00e9diteur", badge_index("_\u00e9diteur"), "\u00e9"},      {"\u00bd-tool", badge_index("\u00bd-tool"), "\u00bd"},
      {"\u00ab\u00bb", badge_index("\u00ab\u00bb"), "?"},             {"\u2014\u0416", badge_index("\u2014\u0416"), "\u0416"},
  };
  for (const auto& [program, index, letter] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(badge_index(program), index);
    EXPECT_EQ(badge_letter(program), letter);
  }
  EXPECT_EQ(badge_colour(2), colour::kAmber);
  EXPECT_EQ(badge_colour(4), rgb(57, 197, 207));
}

TEST(WindowsPageTest, TitleCutsAndStreamTexts) {
  const std::string title(80, 'x');
  EXPECT_EQ(first_chars(title, 64).size(), 64u);
  EXPECT_EQ(first_chars(title, 48).size(), 48u);
  EXPECT_EQ(first_chars("\u00e4\u00f6\u00fc", 2), "\u00e4\u00f6");  // never inside a character
  EXPECT_EQ(first_chars("ab", 64), "ab");

  StreamStatus s;
  s.width = 1280;
  s.height = 720;
  s.pictures_per_s = 29.6f;
  s.kbit_per_s = 2400;
  EXPECT_EQ(moved_window_stats(s), "1280\u00d7720  \u00b7  30 fps  \u00b7  2400 kbit/s");
}

}  // namespace
}  // namespace tndl::app::gui
