// The pages' texts and rules: the first page, the navigation counts and badges, the header,
// the first-run page's candidates and enable rules, the code field, the Transfers page's sizes
// and pills, the log's colours and the shortening of texts.

#include <gtest/gtest.h>

#include "tndl/app/gui/portable/page_logic.hpp"

namespace tndl::app::gui {
namespace {

PcView pc(std::uint64_t node, PcStatus status, std::optional<std::string> address = "10.0.0.9", bool client = false) {
  PcView v;
  v.node = NodeId{node};
  v.name = "PC " + std::to_string(node);
  v.status = status;
  v.address = std::move(address);
  v.client = client;
  return v;
}

TransferStatus transfer(TransferState state, std::uint8_t outgoing, std::uint64_t done = 0, std::uint64_t total = 0) {
  TransferStatus t;
  t.state = std::move(state);
  t.outgoing = outgoing;
  t.done = done;
  t.total = total;
  return t;
}

TEST(PageChoiceTest, OnlyTheExactWordsOpenAnotherPage) {
  const std::vector<std::pair<std::optional<std::string_view>, Page>> cases{
      {std::nullopt, Page::OfficeDesk}, {"", Page::OfficeDesk},        {"log", Page::ActivityLog},
      {"Log", Page::OfficeDesk},        {"logs", Page::OfficeDesk},    {" log", Page::OfficeDesk},
      {"windows", Page::Windows},       {"transfers", Page::Transfers}, {"settings", Page::Settings},
      {"desk", Page::OfficeDesk},
  };
  for (const auto& [value, page] : cases) {
    SCOPED_TRACE(value.value_or("(none)"));
    EXPECT_EQ(page_from_env(value), page);
  }
}

TEST(NavigationTest, CountsBadgesAndPills) {
  EngineStatus one;
  one.pcs = {pc(1, PcStatus::ThisPc)};
  const OfficeCounts alone = office_counts(one);
  EXPECT_EQ(tab_badge(Page::OfficeDesk, alone), std::nullopt);
  EXPECT_EQ(alone.connected, 0u);
  EXPECT_EQ(alone.others, 0u);
  EXPECT_EQ(connected_pill(0), (std::pair<std::string, Rgba>{"No PC connected", colour::kDim}));

  EngineStatus two = one;
  two.pcs.push_back(pc(2, PcStatus::Connected));
  const OfficeCounts pair = office_counts(two);
  EXPECT_EQ(tab_badge(Page::OfficeDesk, pair), 2u);
  EXPECT_EQ(connected_pill(pair.connected), (std::pair<std::string, Rgba>{"1 PC connected", colour::kGreen}));
  EXPECT_EQ(connected_pill(3).first, "3 PCs connected");

  // Only running transfers and live windows count.
  two.transfers = {transfer(TransferState::Waiting{}, 1), transfer(TransferState::Running{}, 0),
                   transfer(TransferState::Done{}, 1)};
  two.streams.resize(3);
  two.streams[0].state = StreamState::Starting{};
  two.streams[1].state = StreamState::Live{};
  two.streams[2].state = StreamState::Ended{};
  const OfficeCounts busy = office_counts(two);
  EXPECT_EQ(tab_badge(Page::Transfers, busy), 1u);
  EXPECT_EQ(tab_badge(Page::Windows, busy), 1u);
  EXPECT_EQ(tab_badge(Page::Settings, busy), std::nullopt);
  EXPECT_EQ(tab_badge(Page::ActivityLog, busy), std::nullopt);
}

TEST(NavigationTest, HeaderTextsAndWhoControlsThisPc) {
  EXPECT_EQ(page_texts(Page::OfficeDesk, false).subtitle,
            "Every PC's screens, live. Place them as they stand: the mouse crosses where screens touch.");
  EXPECT_EQ(page_texts(Page::OfficeDesk, true).subtitle,
            "Every PC's screens, live. The main PC arranges them; this PC follows.");
  EXPECT_EQ(page_texts(Page::ActivityLog, false).title, "Activity log");
  EngineStatus st;
  st.client = true;
  EXPECT_EQ(controlled_by(st), std::nullopt);
  st.main_pc = "FRONT-DESK";
  EXPECT_EQ(controlled_by(st), "Controlled by FRONT-DESK");
  st.client = false;
  EXPECT_EQ(controlled_by(st), std::nullopt);
}

TEST(FirstRunTest, MainPcCandidatesAreSeenPcsThatAreNotClients) {
  EngineStatus st;
  st.pcs = {pc(1, PcStatus::ThisPc, std::nullopt), pc(2, PcStatus::Online, "10.0.0.2", true),
            pc(3, PcStatus::Offline),              pc(4, PcStatus::DifferentKey),
            pc(5, PcStatus::OtherVersion),         pc(6, PcStatus::Connecting),
            pc(7, PcStatus::Online, std::nullopt)};
  const auto c = main_pc_candidates(st);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].node, NodeId{4});
  EXPECT_EQ(c[1].node, NodeId{5});
  EXPECT_EQ(c[2].node, NodeId{6});
  EXPECT_EQ(candidate_line(c[0]), "PC 4  (10.0.0.9)");

  EXPECT_EQ(choose_main_pc(c, NodeId{5}), NodeId{5});  // kept while a candidate
  EXPECT_EQ(choose_main_pc(c, NodeId{3}), NodeId{4});  // gone: the first
  EXPECT_EQ(choose_main_pc(c, std::nullopt), NodeId{4});
  EXPECT_EQ(choose_main_pc({}, NodeId{4}), std::nullopt);
}

TEST(FirstRunTest, TheCodeFieldTakesSixDigitsWithSpacesAnywhereAndNeverMoreThanSevenCharacters) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"", ""},
      {"123", "123"},
      {"123 456", "123 456"},
      {"123-456", "123 456"},
      {"123456", "123 456"},
      {"  123 456  ", "123 456"},
      {" 123 456", "123 456"},
      {"1 2 3 4 5 6", "123 456"},
      {"1 2 3 4 ", "1234"},  // typed one by one: the spaces give way to the digits
      {"12345 6", "123 456"},
      {"12 34 5", "12 34 5"},
      {"1234567", "1234567"},
      {"12345678", "1234567"},
      {"abcdefghij", "abcdefg"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& [typed, kept] : cases) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(tidy_code_field(typed), kept);
  }
}

TEST(FirstRunTest, JoinButtonsAreEnabledByTheirRules) {
  const JoinState idle = JoinState::Idle{};
  const JoinState joining = JoinState::Joining{};
  const std::vector<std::pair<std::string_view, bool>> codes{
      {"123 456", true}, {"123-456", true}, {" 123456 ", true}, {"12345", false},
      {"1234567", false}, {"12345a", false}, {"", false},
  };
  for (const auto& [code, ok] : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(join_with_code_enabled(code, idle), ok);
    EXPECT_FALSE(join_with_code_enabled(code, joining));
  }
  EXPECT_TRUE(join_with_code_enabled("123 456", JoinState::Message{"The code has 6 digits."}));

  EXPECT_TRUE(office_key_valid("ABCD-EFGH-JKMN-PQRS"));
  EXPECT_FALSE(office_key_valid("ABCD-EFGH"));
  EXPECT_FALSE(show_key_hint(""));
  EXPECT_TRUE(show_key_hint("ABCD-EFGH"));
  EXPECT_FALSE(show_key_hint("ABCD-EFGH-JKMN-PQRS"));
}

TEST(FirstRunTest, TheWelcomeIsCentredWithItsCardsAtMost860Wide) {
  EXPECT_FLOAT_EQ(first_run_top_space(680), 27.1875f);  // 27.2 on the 1/32 grid
  EXPECT_FLOAT_EQ(first_run_top_space(100), 8);
  const FirstRunColumns wide = first_run_columns(1160);
  EXPECT_FLOAT_EQ(wide.pair_width, 860);
  EXPECT_FLOAT_EQ(wide.lead, 150);
  EXPECT_FLOAT_EQ(wide.column, 420);
  const FirstRunColumns narrow = first_run_columns(600);
  EXPECT_FLOAT_EQ(narrow.pair_width, 580);
  EXPECT_FLOAT_EQ(narrow.lead, 10);
}

TEST(TransfersTest, SizesInKilobytesMegabytesAndGigabytes) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases{
      {0, "0 KB"},          {1, "1 KB"},           {1024, "1 KB"},          {1025, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"},   {1572864, "1.5 MB"},     {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
  };
  for (const auto& [n, text] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(size_text(n), text);
  }
}

TEST(TransfersTest, PillsProgressAndTheOpenFolderButton) {
  EXPECT_EQ(transfer_pill(transfer(TransferState::Waiting{}, 1)), (std::pair<std::string, Rgba>{"Waiting", colour::kAmber}));
  EXPECT_EQ(transfer_pill(transfer(TransferState::Running{}, 1)), (std::pair<std::string, Rgba>{"Sending", colour::kAccent}));
  // A running receive says so.
  EXPECT_EQ(transfer_pill(transfer(TransferState::Running{}, 0)), (std::pair<std::string, Rgba>{"Receiving", colour::kAccent}));
  EXPECT_EQ(transfer_pill(transfer(TransferState::Done{}, 0, 0, 1048576)),
            (std::pair<std::string, Rgba>{"Done \u00b7 1.0 MB", colour::kGreen}));
  EXPECT_EQ(transfer_pill(transfer(TransferState::Failed{"gone"}, 0)), (std::pair<std::string, Rgba>{"Failed", colour::kRed}));

  EXPECT_FLOAT_EQ(transfer_fraction(transfer(TransferState::Running{}, 1, 5, 0)), 0);
  EXPECT_FLOAT_EQ(transfer_fraction(transfer(TransferState::Running{}, 1, 50, 200)), 0.25f);
  EXPECT_FLOAT_EQ(transfer_fraction(transfer(TransferState::Running{}, 1, 300, 200)), 1);
  EXPECT_EQ(transfer_progress_text(transfer(TransferState::Running{}, 1, 0, 0)), "0 KB of 0 KB");

  TransferStatus received = transfer(TransferState::Done{}, 0);
  EXPECT_FALSE(offers_open_folder(received));  // no folder
  received.folder = "C:\\Users\\me\\Downloads\\Tandrel";
  EXPECT_TRUE(offers_open_folder(received));
  TransferStatus sent = received;
  sent.outgoing = 1;
  EXPECT_FALSE(offers_open_folder(sent));
  TransferStatus running = received;
  running.state = TransferState::Running{};
  EXPECT_FALSE(offers_open_folder(running));
}

TEST(ActivityLogTest, LinesAreColouredByTheFirstLevelWordBetweenSpaces) {
  const std::vector<std::pair<std::string_view, Rgba>> cases{
      {"2024-03-05 07:08:09.045 ERROR engine    link failed", colour::kRed},
      {"2024-03-05 07:08:09.045 INFO  engine    the word ERROR in a message", colour::kRed},
      {"2024-03-05 07:08:09.045 WARN  engine    the laptop does not answer", colour::kAmber},
      {"2024-03-05 07:08:09.045 DEBUG engine    detail", colour::kMuted},
      {"2024-03-05 07:08:09.045 INFO  engine    ERRORS and WARNINGS", colour::kMuted},
      {"", colour::kMuted},
  };
  for (const auto& [line, c] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(log_line_colour(line), c);
  }
}

TEST(WrappedRowTest, ItemsGoOnToANewLineWhenTheNextDoesNotFit) {
  using Lines = std::vector<std::size_t>;
  const struct {
    const char* name;
    std::vector<float> widths;
    float available;
    Lines lines;
  } cases[] = {
      {"all fit", {100, 100, 100}, 400, {0, 0, 0}},
      {"an exact fit stays", {100, 100, 100}, 320, {0, 0, 0}},  // 3 × 100 and two gaps of 10
      {"a point short wraps the last", {100, 100, 100}, 319, {0, 0, 1}},
      {"seven buttons on lines of three", {120, 120, 120, 120, 120, 120, 120}, 380, {0, 0, 0, 1, 1, 1, 2}},
      {"a wide item alone on its line", {50, 500, 50}, 300, {0, 1, 2}},
      {"a wide first item", {500, 50, 50}, 300, {0, 1, 1}},
      {"nothing", {}, 300, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrapped_lines(c.widths, c.available, 10), c.lines);
  }
}

TEST(WrappedRowTest, LinesLaidAgainstTheRightEdgeReadLeftToRight) {
  using Places = std::vector<RowPlace>;
  const struct {
    const char* name;
    std::vector<float> widths;
    Places places;
  } cases[] = {
      {"one line ends on the right edge", {100, 50}, {{0, 240}, {0, 350}}},
      {"lines of their own widths", {150, 150, 150, 60}, {{0, 90}, {0, 250}, {1, 180}, {1, 340}}},
      {"wider than a line", {500}, {{0, -100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(right_aligned_lines(c.widths, 400, 10), c.places);
  }
}

TEST(ElideTest, TextsAreShortenedWithAnEllipsisToFit) {
  // One point per character, the ellipsis included.
  auto width = [](std::string_view t) {
    float n = 0;
    for (unsigned char c : t) n += (c & 0xC0) != 0x80 ? 1.0f : 0.0f;
    return n;
  };
  EXPECT_EQ(elide_to_width("Laptop", 6, width), "Laptop");
  EXPECT_EQ(elide_to_width("", 0, width), "");
  EXPECT_EQ(elide_to_width("Laptop", 5, width), "Lapt\u2026");
  EXPECT_EQ(elide_to_width("Laptop", 1, width), "\u2026");
  EXPECT_EQ(elide_to_width("Laptop", 0.5f, width), "");
  EXPECT_EQ(elide_to_width("\xC3\xA9t\xC3\xA9s", 3, width), "\xC3\xA9t\u2026");
}

}  // namespace
}  // namespace tndl::app::gui
