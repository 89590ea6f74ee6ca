// The clipboard and drag pieces without Windows: UTF-16 texts, the DROPFILES block, the lines
// of the helper link, argument quoting and the helper's secret.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tndl/win/clipboard/portable/dnd_logic.hpp"

namespace tndl::win {
namespace {

using namespace to_helper;
using from_helper::Caught;
using from_helper::Ended;
using from_helper::Recycled;
using from_helper::Thumb;

TEST(StringFromWideTest, PairsDecodeAndLoneSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {u"", ""},
      {u"h\u00e9llo", "h\xC3\xA9llo"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},                 // a pair: one character
      {u"a\xD83D", "a\xEF\xBF\xBD"},                         // high surrogate last
      {u"\xD83Dx", "\xEF\xBF\xBDx"},                         // high followed by another unit
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // low first, then a lone high
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // the unit after a lone high decodes on its own
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // 0 units are copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_from_wide(c.in), c.out);
    EXPECT_EQ(utf8_from_units(c.in).has_value(), string_from_wide(c.in).find("\xEF\xBF\xBD") == std::string::npos);
  }
  EXPECT_EQ(units_from_utf8("\xF0\x9F\x98\x80z"), u"\xD83D\xDE00z");
}

TEST(DropFilesTest, BlockHoldsHeaderNamesAndTerminators) {
  const std::vector<std::u16string> paths{u"C:\\a.txt", u"D:\\b"};
  const Bytes block = dropfiles_block(paths);
  ASSERT_EQ(block.size(), 20u + 2 * (8 + 4 + 2 + 1));
  const Bytes header{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 20), header);
  EXPECT_EQ(block[20], 'C');
  EXPECT_EQ(block[21], 0);
  EXPECT_EQ(dropfiles_paths(block), paths);

  EXPECT_EQ(dropfiles_block(std::vector<std::u16string>{u"C:\\a.txt"}).size(), 40u);
  const Bytes empty = dropfiles_block({});
  EXPECT_EQ(empty.size(), 22u);
  EXPECT_EQ(dropfiles_paths(empty), std::vector<std::u16string>{});
  // A name with an unpaired surrogate goes in unit for unit.
  const std::vector<std::u16string> odd{u"C:\\x\xD800y"};
  EXPECT_EQ(dropfiles_paths(dropfiles_block(odd)), odd);
  EXPECT_FALSE(dropfiles_paths(Bytes(10, 0)));
}

TEST(HelperLineTest, MessagesAreWrittenAsTheirExactLines) {
  FileThumb px{1, 1, {0, 128, 255, 255}};
  struct Case {
    ToHelper message;
    std::string line;
  };
  const Case cases[] = {
      {Catch{-1200, 540}, "{\"Catch\":{\"x\":-1200,\"y\":540}}\n"},
      {Lift{10, 20, {}, std::nullopt}, "{\"Lift\":{\"x\":10,\"y\":20,\"paths\":[],\"thumb\":null}}\n"},
      {Lift{10, 20, {}, px}, "{\"Lift\":{\"x\":10,\"y\":20,\"paths\":[],\"thumb\":{\"w\":1,\"h\":1,\"bgra\":[0,128,255,255]}}}\n"},
      {Lift{1, 2, {u"C:\\Temp\\a.txt", u"b"}, std::nullopt, 7},
       "{\"Lift\":{\"x\":1,\"y\":2,\"paths\":[\"C:\\\\Temp\\\\a.txt\",\"b\"],\"thumb\":null,\"drag\":7}}\n"},
      {Text{10, 20, ""}, "{\"Text\":{\"x\":10,\"y\":20,\"text\":\"\"}}\n"},
      {Text{0, 0, "a\nb\""}, "{\"Text\":{\"x\":0,\"y\":0,\"text\":\"a\\nb\\\"\"}}\n"},
      {Ready{true}, "{\"Ready\":{\"ok\":true}}\n"},
      {Ready{false, 7}, "{\"Ready\":{\"ok\":false,\"drag\":7}}\n"},
      {Cancel{}, "\"Cancel\"\n"},
      {Recycle{3, {u"C:\\a.txt", u"D:\\b"}}, "{\"Recycle\":{\"job\":3,\"paths\":[\"C:\\\\a.txt\",\"D:\\\\b\"]}}\n"},
      {MakeThumb{18446744073709551615u, u"C:\\\u00e9.png"},
       "{\"MakeThumb\":{\"job\":18446744073709551615,\"path\":\"C:\\\\\xC3\xA9.png\"}}\n"},
  };
  for (const auto& c : cases) {
    auto line = helper_line(c.message);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    // Every line reads back as the message it came from.
    auto back = parse_to_helper(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(back) << *line << back.error().text();
    EXPECT_EQ(*back, c.message);
  }
  EXPECT_EQ(helper_line(FromHelper(Caught{})), "{\"Caught\":{\"paths\":[]}}\n");
  EXPECT_EQ(helper_line(FromHelper(Ended{true, false})), "{\"Ended\":{\"dropped\":true,\"moved\":false}}\n");
  // A Lift whose path no UTF-8 text can carry is not written at all, nor is such a job.
  EXPECT_FALSE(helper_line(ToHelper(Lift{0, 0, {u"\xD800"}, std::nullopt})));
  EXPECT_FALSE(helper_line(ToHelper(Recycle{1, {u"C:\\a", u"C:\\\xD800"}})));
  EXPECT_FALSE(helper_line(ToHelper(MakeThumb{1, u"C:\\\xDC00"})));
}

TEST(HelperLineTest, TheHelpersAnswersAreWrittenAsTheirExactLinesAndReadBack) {
  struct Case {
    FromHelper message;
    std::string line;
  };
  const Case cases[] = {
      {Recycled{4, std::nullopt}, "{\"Recycled\":{\"job\":4,\"error\":null}}\n"},
      {Recycled{5, "the Recycle Bin cannot take \"C:\\x\""},
       "{\"Recycled\":{\"job\":5,\"error\":\"the Recycle Bin cannot take \\\"C:\\\\x\\\"\"}}\n"},
      {Thumb{6, std::nullopt}, "{\"Thumb\":{\"job\":6,\"thumb\":null}}\n"},
      {Thumb{7, FileThumb{1, 1, {0, 128, 255, 255}}},
       "{\"Thumb\":{\"job\":7,\"thumb\":{\"w\":1,\"h\":1,\"bgra\":[0,128,255,255]}}}\n"},
  };
  for (const auto& c : cases) {
    const std::string line = helper_line(c.message);
    EXPECT_EQ(line, c.line);
    auto back = parse_from_helper(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line << back.error().text();
    EXPECT_EQ(*back, c.message);
  }
  // An error text that is not UTF-8 still makes a line that reads.
  const std::string odd = helper_line(FromHelper(Recycled{8, std::string("bad \xFF")}));
  EXPECT_EQ(parse_from_helper(std::string_view(odd).substr(0, odd.size() - 1)),
            FromHelper(Recycled{8, std::string("bad \xEF\xBF\xBD")}));
  // A job must be numbered; the other direction's orders are not answers.
  struct Bad {
    std::string_view line;
    std::string_view error;
  };
  const Bad bads[] = {
      {"{\"Recycled\":{\"error\":null}}", "missing field `job`"},
      {"{\"Recycled\":{\"job\":-1,\"error\":null}}", "u64"},
      {"{\"Recycled\":{\"job\":1,\"error\":7}}", "a string"},
      {"{\"Thumb\":{\"job\":1}}", "missing field `thumb`"},
      {"{\"Thumb\":{\"job\":1,\"thumb\":{\"w\":1,\"h\":1,\"bgra\":[256]}}}", "u8"},
      {"{\"Recycle\":{\"job\":1,\"paths\":[]}}", "unknown variant"},
  };
  for (const auto& c : bads) {
    auto m = parse_from_helper(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_NE(m.error().text().find(c.error), std::string::npos) << c.line << ": " << m.error().text();
  }
  EXPECT_FALSE(parse_to_helper("{\"MakeThumb\":{\"job\":1}}"));
  EXPECT_FALSE(parse_to_helper("{\"Recycle\":{\"paths\":[]}}"));
  EXPECT_EQ(parse_to_helper("{\"Recycle\":[2,[\"C:\\\\a\"]]}"), ToHelper(Recycle{2, {u"C:\\a"}}));
}

TEST(HelperLineTest, CaughtLeavesOutOnlyTheNameThatCannotBeWritten) {
  std::vector<std::u16string> left_out;
  const std::string line = helper_line(FromHelper(Caught{{u"C:\\a", u"C:\\b\xDC00", u"C:\\c"}}), &left_out);
  EXPECT_EQ(line, "{\"Caught\":{\"paths\":[\"C:\\\\a\",\"C:\\\\c\"]}}\n");
  EXPECT_EQ(left_out, std::vector<std::u16string>{u"C:\\b\xDC00"});
}

TEST(HelperLineTest, ReaderTakesTheForgivingFormsAndSkipsTheRest) {
  struct Ok {
    std::string_view line;
    ToHelper message;
  };
  const Ok oks[] = {
      {"\"Cancel\"", Cancel{}},
      {" {\"Catch\" : [5,-7]} ", Catch{5, -7}},
      {"{\"Lift\":{\"y\":2,\"x\":1,\"paths\":[]}}", Lift{1, 2, {}, std::nullopt}},
      {"{\"Lift\":{\"x\":1,\"y\":2,\"paths\":[],\"extra\":{\"a\":1}}}", Lift{1, 2, {}, std::nullopt}},
      {"{\"Catch\":{\"x\":-2147483648,\"y\":2147483647}}", Catch{INT32_MIN, INT32_MAX}},
      {"{\"Ready\":[true]}", Ready{true}},
      {"{\"Lift\":[1,2,[\"a\"],{\"w\":1,\"h\":1,\"bgra\":[1,2,3,4]}]}", Lift{1, 2, {u"a"}, FileThumb{1, 1, {1, 2, 3, 4}}}},
  };
  for (const auto& c : oks) {
    auto m = parse_to_helper(c.line);
    ASSERT_TRUE(m) << c.line << ": " << m.error().text();
    EXPECT_EQ(*m, c.message) << c.line;
  }
  struct Bad {
    std::string_view line;
    std::string_view error;  // a part of the error's text
  };
  const Bad bads[] = {
      {"", ""},
      {"{\"Lift\":{\"x\":1,\"y\":2,\"thumb\":null}}", "missing field `paths`"},
      {"{\"Catch\":{\"x\":1,\"x\":2,\"y\":3}}", "duplicate field `x`"},
      {"{\"Catch\":{\"x\":1,\"y\":2}} x", ""},
      {"{\"Catch\":{\"x\":2147483648,\"y\":0}}", "i32"},
      {"{\"Catch\":{\"x\":1.5,\"y\":0}}", "i32"},
      {"{\"Catch\":[1]}", "struct variant ToHelper::Catch with 2 elements"},
      {"\"Catch\"", "struct variant ToHelper::Catch"},
      {"{\"Jump\":{}}", "unknown variant"},
      {"{\"Lift\":[1,2,[],{\"w\":1,\"h\":1,\"bgra\":[256]}]}", "u8"},
      {"{\"Lift\":[1,2,[],{\"w\":1,\"h\":1,\"bgra\":[-1]}]}", "u8"},
      {"{\"Lift\":[1,2,[],{\"w\":65536,\"h\":1,\"bgra\":[]}]}", "u16"},
      {"{\"Lift\":[1,2,[],[1,1]]}", "struct FileThumb with 3 elements"},
      {"[\"Cancel\"]", "variant identifier"},
      {"{\"Catch\":{\"x\":1,\"y\":2},\"Ready\":{\"ok\":true}}", "variant identifier"},
  };
  for (const auto& c : bads) {
    auto m = parse_to_helper(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_NE(m.error().text().find(c.error), std::string::npos) << c.line << ": " << m.error().text();
  }
  // Nesting deeper than 128 levels is refused before anything else is looked at.
  const std::string deep = "{\"Lift\":{\"x\":1,\"y\":2,\"paths\":[],\"extra\":" + std::string(200, '[') +
                           std::string(200, ']') + "}}";
  EXPECT_FALSE(parse_to_helper(deep));
  const std::string shallow = "{\"Lift\":{\"x\":1,\"y\":2,\"paths\":[],\"extra\":" + std::string(100, '[') +
                              std::string(100, ']') + "}}";
  EXPECT_TRUE(parse_to_helper(shallow));
}

TEST(HelperLineTest, EndedReadsMovedAsFalseWhenLeftOff) {
  EXPECT_EQ(parse_from_helper("{\"Ended\":{\"dropped\":true}}"), FromHelper(Ended{true, false}));
  EXPECT_EQ(parse_from_helper("{\"Ended\":[true]}"), FromHelper(Ended{true, false}));
  EXPECT_FALSE(parse_from_helper("{\"Ended\":{\"moved\":true}}"));
  EXPECT_FALSE(parse_from_helper("{\"Ended\":[]}"));
  EXPECT_EQ(parse_from_helper("{\"Caught\":{\"paths\":[\"C:\\\\Temp\\\\a.txt\"]}}"),
            FromHelper(Caught{{u"C:\\Temp\\a.txt"}}));
  // A message of the other direction is not one of these.
  EXPECT_FALSE(parse_from_helper("\"Cancel\""));
}

TEST(LineReaderTest, LinesLoseTheirEndsAndBadUtf8IsAnError) {
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(listener);
  auto addr = listener->local_addr();
  ASSERT_TRUE(addr);
  auto client = Socket::tcp_connect(*addr, std::chrono::seconds(5));
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  // A line longer than the reader's buffer, lines ending "\r\n" and "\n", an empty line, and
  // bytes that are not UTF-8.
  const std::string longline(20000, 'x');
  const std::string sent = "one\r\n" + longline + "\n\r\n\nlast\xFF\n";
  std::thread writer([&] {
    (void)client->send_all(std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()));
    client->close();
  });
  LineReader reader(server->first);
  std::vector<std::string> got;
  while (true) {
    auto line = reader.read_line();
    if (!line) {
      EXPECT_EQ(line.error().text(), "stream did not contain valid UTF-8");
      break;
    }
    ASSERT_TRUE(*line);
    got.push_back(**line);
  }
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one", longline, "", ""}));
}

TEST(LineReaderTest, AnUnprovenLineIsBoundInLengthAndInTime) {
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(listener);
  auto addr = listener->local_addr();
  ASSERT_TRUE(addr);
  const auto connect = [&] {
    auto client = Socket::tcp_connect(*addr, std::chrono::seconds(5));
    auto server = listener->accept();
    EXPECT_TRUE(client && server);
    return std::pair{std::move(*client), std::move(server->first)};
  };
  const auto send = [](const Socket& s, std::string_view text) {
    return s.send_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };

  {  // A line of the most bytes taken, its "\r\n" not counted; one byte more is refused.
    auto [client, server] = connect();
    ASSERT_TRUE(send(client, std::string(8, 'a') + "\r\n" + std::string(9, 'b') + "\n"));
    LineReader reader(server);
    auto first = reader.read_line_by(8, soon());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, std::string(8, 'a'));
    auto second = reader.read_line_by(8, soon());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "line too long");
  }
  {  // A peer that never ends its line is cut off once it sent too much, without waiting for it.
    auto [client, server] = connect();
    ASSERT_TRUE(send(client, std::string(100000, 'x')));
    LineReader reader(server);
    auto line = reader.read_line_by(256, soon());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().text(), "line too long");
  }
  {  // A byte now and then keeps every receive short of its timeout, not the line of its deadline.
    auto pair = connect();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done.load() && send(pair.first, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    LineReader reader(pair.second);
    auto line = reader.read_line_by(256, std::chrono::steady_clock::now() + std::chrono::milliseconds(400));
    done.store(true);
    trickle.join();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), ErrorKind::TimedOut);
  }
}

TEST(LatestLiftTest, ReadySettlesOnlyTheLiftItNames) {
  LatestLift latest;
  EXPECT_FALSE(latest.ready(Ready{true, 1}));  // no Lift yet: nothing to settle
  auto first = latest.lift(1);
  auto second = latest.lift(2);
  // The first drag's late Ready reaches neither drag.
  EXPECT_FALSE(latest.ready(Ready{true, 1}));
  EXPECT_EQ(first->state(), DragReady::State::Pending);
  EXPECT_EQ(second->state(), DragReady::State::Pending);
  EXPECT_TRUE(latest.ready(Ready{false, 2}));
  EXPECT_EQ(second->state(), DragReady::State::Failed);
  // A Ready without a number settles the latest Lift.
  auto third = latest.lift(0);
  EXPECT_TRUE(latest.ready(Ready{true}));
  EXPECT_EQ(third->state(), DragReady::State::Ready);
}

TEST(QuoteArgumentTest, EveryArgumentIsQuotedAndBackslashesSurviveTheParser) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"--screen", R"("--screen")"},
      {"a b", R"("a b")"},
      {R"(C:\dir\)", R"("C:\dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b)", R"("a\\b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.out) << c.in;
  const std::vector<std::string> args{"--screen", "my pc"};
  EXPECT_EQ(join_quoted_arguments(args), R"("--screen" "my pc")");
}

TEST(HelperSecretTest, SecretIsThirtyTwoDigitsAndTheLineIsTrimmedBeforeComparing) {
  const std::uint32_t words[4] = {0x1, 0xDEADBEEF, 0, 0xFFFFFFFF};
  const std::string secret = helper_secret(std::span<const std::uint32_t, 4>(words));
  EXPECT_EQ(secret, "00000001deadbeef00000000ffffffff");
  EXPECT_TRUE(secret_line_matches(secret, secret));
  EXPECT_TRUE(secret_line_matches("  " + secret + "\r", secret));
  EXPECT_FALSE(secret_line_matches(secret.substr(0, 31), secret));
  EXPECT_FALSE(secret_line_matches(secret + "0", secret));
  EXPECT_FALSE(secret_line_matches("10000001deadbeef00000000ffffffff", secret));
  EXPECT_FALSE(secret_line_matches("", ""));
}

TEST(CaughtPathTest, OnlyPlainFullPathsAreHandedOn) {
  struct Case {
    std::u16string path;
    bool ok;
  };
  const Case cases[] = {
      {u"C:\\Users\\a.txt", true},    {u"d:\\", true},
      {u"\\\\server\\share\\f", true}, {u"\\\\server\\share", true},
      {u"a.txt", false},             {u"C:a.txt", false},
      {u"\\a", false},               {u"\\\\?\\C:\\x", false},
      {u"\\\\.\\pipe\\x", false},       {u"\\\\server\\", false},
      {u"\\\\server", false},         {u"C:\\a\nb", false},
      {std::u16string(u"C:\\a\0b", 6), false}, {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(caught_path_acceptable(c.path), c.ok) << string_from_wide(c.path);
  EXPECT_FALSE(caught_path_acceptable(u"C:\\" + std::u16string(32765, u'a')));
}

// The shell's work runs only where the process's own rights are the user's: never in an elevated
// app, whether or not a helper is there to take it.
TEST(ShellWorkTest, AnElevatedAppNeverDoesTheShellsWorkItself) {
  struct Case {
    bool elevated;
    bool linked;
    ShellWorkPlace place;
  };
  const Case cases[] = {
      {false, false, ShellWorkPlace::here},
      {false, true, ShellWorkPlace::here},
      {true, true, ShellWorkPlace::helper},
      {true, false, ShellWorkPlace::nowhere},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_work_place(c.elevated, c.linked), c.place) << c.elevated << c.linked;
  }
}

TEST(ShellWorkTest, OnlyAPictureOfTheShellsShapeIsTakenFromTheHelper) {
  struct Case {
    FileThumb thumb;
    bool fits;
  };
  const Case cases[] = {
      {{1, 1, Bytes(4)}, true},
      {{256, 256, Bytes(256 * 256 * 4)}, true},
      {{96, 40, Bytes(96 * 40 * 4)}, true},
      {{0, 1, Bytes{}}, false},
      {{1, 0, Bytes{}}, false},
      {{257, 1, Bytes(257 * 4)}, false},
      {{1, 257, Bytes(257 * 4)}, false},
      {{2, 2, Bytes(15)}, false},
      {{2, 2, Bytes(17)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumb_fits(c.thumb), c.fits) << c.thumb.width << "x" << c.thumb.height << " " << c.thumb.bgra.size();
  }
}

TEST(CatchNudgeTest, CursorStepsAwayFromTheEdgeItStandsOn) {
  EXPECT_EQ(catch_nudge_point(7, 500), (Point{7, 499}));
  EXPECT_EQ(catch_nudge_point(7, 0), (Point{7, 1}));
  EXPECT_EQ(catch_nudge_point(-5, -300), (Point{-5, -299}));
}

}  // namespace
}  // namespace tndl::win
