// The decisions of the viewing tools: the window a title part picks, the probe's rounds, the
// view test's outcome from its stream's reports, when a full-screen view ended well, and what
// the far-away viewer takes from its settings and its environment.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "tndl/app/portable/tool_logic.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl::app {
namespace {

TEST(ToolLogicTest, ATitlePartPicksTheFirstWindowWhateverTheCase) {
  const std::vector<WindowEntry> windows = {
      {11, "Notes", "notes.exe", 640, 480},
      {22, "Budget 2027 - EXCEL", "excel.exe", 1280, 720},
      {33, "Excel help", "excel.exe", 300, 200},
  };
  EXPECT_EQ(find_window_by_title(windows, "excel")->window, 22u);
  EXPECT_EQ(find_window_by_title(windows, "HELP")->window, 33u);
  EXPECT_EQ(find_window_by_title(windows, "")->window, 11u);
  EXPECT_EQ(find_window_by_title(windows, "mail"), std::nullopt);
  EXPECT_EQ(window_list_line(windows[1]), "          22  1280x720  Budget 2027 - EXCEL  [excel.exe]");
}

TEST(ToolLogicTest, TheProbeCountsAnExplicitTwentyAsGiven) {
  EXPECT_EQ(probe_count(std::nullopt, true), 5u);
  EXPECT_EQ(probe_count(std::nullopt, false), 20u);
  EXPECT_EQ(probe_count(20u, true), 20u);
  EXPECT_EQ(probe_count(3u, true), 3u);
  EXPECT_EQ(probe_count(0u, false), 0u);
}

TEST(ToolLogicTest, TheViewTestSucceedsOnlyWhenTheStreamRunsAtTheDeadline) {
  ViewWatch none;
  EXPECT_EQ(none.at_deadline(), "the stream never ran (last state None)");

  ViewWatch starting;
  EXPECT_EQ(starting.report(StreamState::Starting{}), std::nullopt);
  EXPECT_EQ(starting.at_deadline(), "the stream never ran (last state Some(Starting))");

  ViewWatch running;
  running.report(StreamState::Starting{});
  EXPECT_EQ(running.report(StreamState::Live{}), std::nullopt);
  EXPECT_EQ(running.at_deadline(), std::nullopt);
  // A stream that ran and then ended fails at once with its end text.
  EXPECT_EQ(running.report(StreamState::Ended{"the window was closed (gone)"}),
            "the stream ended: the window was closed (gone)");
  EXPECT_EQ(stream_state_text(StreamState::Ended{"x"}), "Ended(\"x\")");
}

TEST(ToolLogicTest, AFullScreenViewEndsWellOnlyWhenClosedHere) {
  EXPECT_EQ(screen_view_end(StreamState::Live{}), std::nullopt);
  EXPECT_EQ(screen_view_end(StreamState::Starting{}), std::nullopt);
  const auto closed = screen_view_end(StreamState::Ended{"closed"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::nullopt);
  // End texts of the other PC or of a broken link say "closed" too; they are errors.
  for (const char* text : {"the window was closed (gone)", "link closed (reset)", "the viewer was closed", "refused"}) {
    SCOPED_TRACE(text);
    const auto end = screen_view_end(StreamState::Ended{text});
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, std::optional<std::string>(text));
  }
}

// ----- The far-away viewer ---------------------------------------------------------------------

EngineEvent transfer_report(std::string label, TransferState state) {
  TransferStatus st;
  st.peer = "Desk";
  st.label = std::move(label);
  st.state = std::move(state);
  st.outgoing = 1;
  return EngineEvent::TransferProgress{std::move(st)};
}

TEST(DroppedFilesTest, TheReportsQueuedWhenTheLastTransferEndsAreReadBeforeTheViewerEnds) {
  testing::LogCapture logs;
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  std::atomic<std::uint64_t> running{0};
  // Both transfers ended, as their reports say, before the view's process looked.
  tx.send(transfer_report("a.txt", TransferState::Done{}));
  tx.send(transfer_report("b.txt", TransferState::Failed{"the disk is full"}));
  std::vector<std::string> failed;
  wait_for_dropped_files(rx, running, [&](const TransferStatus& st) {
    failed.push_back(st.label + ": " + std::get<TransferState::Failed>(st.state).text);
  });
  EXPECT_EQ(failed, std::vector<std::string>{"b.txt: the disk is full"});
  EXPECT_EQ(logs.count(Level::Info, "sent a.txt to Desk"), 1);
  EXPECT_EQ(logs.messages(Level::Info, "tandrel").size(), 1u);  // no count line: none ran
}

TEST(DroppedFilesTest, TheCountIsLoggedAsItChangesUntilTheLastTransferEnds) {
  testing::LogCapture logs;
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  std::atomic<std::uint64_t> running{2};
  // Each transfer ends once the count it leaves behind was logged, however late the wait
  // looks.
  const auto logged = [&](std::uint64_t count) {
    const std::string line = fmt::format("the view is closed: {} file transfer(s) still on their way", count);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logs.count(Level::Info, line) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::thread transfers([&, tx = std::move(tx)] {
    logged(2);
    tx.send(transfer_report("a.txt", TransferState::Done{}));
    running -= 1;
    logged(1);
    tx.send(transfer_report("b.txt", TransferState::Failed{"refused"}));
    running -= 1;
  });
  int failures = 0;
  wait_for_dropped_files(rx, running, [&](const TransferStatus&) { ++failures; });
  transfers.join();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(logs.count(Level::Info, "the view is closed: 2 file transfer(s) still on their way"), 1);
  EXPECT_EQ(logs.count(Level::Info, "the view is closed: 1 file transfer(s) still on their way"), 1);
  EXPECT_EQ(logs.count(Level::Info, "sent a.txt to Desk"), 1);
}

TEST(ToolLogicTest, TheUpdatePushSucceedsOnlyWhenThePcTookTheProgram) {
  const struct {
    std::variant<std::string, Error> outcome;
    PushToolEnd end;
  } cases[] = {
      {std::string("ok"), {false, "update to 10.0.0.7: ok", "ok\n", 0}},
      // A refusal is no success: it fails with the answer.
      {std::string("same version"), {true, "update to 10.0.0.7 failed: same version", "update failed: same version\n", 1}},
      {std::string("this PC has 0.9.4, newer"),
       {true, "update to 10.0.0.7 failed: this PC has 0.9.4, newer", "update failed: this PC has 0.9.4, newer\n", 1}},
      {std::string("OK"), {true, "update to 10.0.0.7 failed: OK", "update failed: OK\n", 1}},
      {Error("no office key: pass --join KEY or set it in the app first"),
       {true, "update to 10.0.0.7 failed: no office key: pass --join KEY or set it in the app first",
        "update failed: no office key: pass --join KEY or set it in the app first\n", 1}},
  };
  for (const auto& c : cases) {
    const PushToolEnd end = push_tool_end("10.0.0.7", c.outcome);
    EXPECT_EQ(end.failed, c.end.failed) << end.log_line;
    EXPECT_EQ(end.log_line, c.end.log_line);
    EXPECT_EQ(end.stderr_text, c.end.stderr_text);
    EXPECT_EQ(end.exit_code, c.end.exit_code) << end.log_line;
  }
}

TEST(RemoteViewerTest, ThePasswordIsOfferedOnlyWhenSetNotEmptyAndValidUnicode) {
  struct Case {
    std::optional<std::u16string> value;
    std::optional<std::string> offered;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {u"", std::nullopt},
      {u"secret", "secret"},
      {u" ", " "},  // offered as typed
      {u"p\u00e4ss w=rd \"x\" %PATH%", "p\xC3\xA4ss w=rd \"x\" %PATH%"},
      {u"key \U0001F511", "key \xF0\x9F\x94\x91"},  // a surrogate pair
      {std::u16string(u"ab") + char16_t(0xD800), std::nullopt},  // a high surrogate alone at the end
      {std::u16string(u"a") + char16_t(0xD83D) + u"b", std::nullopt},
      {std::u16string(1, char16_t(0xDC00)) + u"b", std::nullopt},  // a low surrogate alone
  };
  for (const auto& c : cases) {
    const std::optional<std::u16string_view> value =
        c.value ? std::optional<std::u16string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(offered_remote_password(value), c.offered) << (c.offered ? *c.offered : std::string("(none)"));
  }
}

TEST(RemoteViewerTest, ThePasswordOnTheInputIsItsBytesWithoutOneLineEnd) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\n\n", "secret\n"},  // only one line end goes
      {" p\xC3\xA4ss ", " p\xC3\xA4ss "},
      {"bad \xFF", std::nullopt},
  };
  for (const auto& [input, offered] : cases) {
    std::string bytes = input;
    EXPECT_EQ(offered_remote_password_from_input(bytes), offered) << input;
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(RemoteViewerTest, TheKeyPairIsTheSixtyFourUnsealedBytesOfTheSettings) {
  // Sealing here: a marker byte in front of the secret; anything else does not unseal.
  const UnsealKey unseal = [](std::span<const std::uint8_t> sealed) -> std::optional<std::vector<std::uint8_t>> {
    if (sealed.empty() || sealed[0] != 0x5E) return std::nullopt;
    return std::vector<std::uint8_t>(sealed.begin() + 1, sealed.end());
  };
  std::array<std::uint8_t, 64> pair{};
  for (std::size_t i = 0; i < pair.size(); ++i) pair[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string sealed = "5e" + hex_string(pair);
  EXPECT_EQ(remote_key_pair(sealed, unseal), pair);

  struct Case {
    std::optional<std::string> sealed;
    const char* why;
  };
  const Case refused[] = {
      {std::nullopt, "no sealed key"},
      {"", "empty"},
      {sealed.substr(0, sealed.size() - 1), "an odd number of digits"},
      {sealed.substr(0, sealed.size() - 2) + "zz", "not hexadecimal"},
      {sealed.substr(2), "does not unseal"},
      {sealed.substr(0, sealed.size() - 2), "63 bytes"},
      {sealed + "00", "65 bytes"},
      {"5e", "no bytes"},
  };
  for (const auto& c : refused) EXPECT_EQ(remote_key_pair(c.sealed, unseal), std::nullopt) << c.why;
}

TEST(RemoteViewerTest, TheRemoteSettingsComeFromTheSettingsFileWithEveryIncomingSwitchOff) {
  RemoteOptions options;
  options.enabled = false;
  options.ask = true;
  options.full_control = true;
  options.relay = "relay.example:47400";
  options.relay_key = " " + std::string(62, '0') + "Ff\n";
  std::array<std::uint8_t, 64> pair{};
  for (std::size_t i = 0; i < pair.size(); ++i) pair[i] = static_cast<std::uint8_t>(i);

  const RemoteConfig config = remote_viewer_config(options, pair);
  EXPECT_EQ(config.relay, "relay.example:47400");
  EXPECT_EQ(config.password_hash, std::nullopt);
  EXPECT_FALSE(config.enabled);
  EXPECT_FALSE(config.ask);
  EXPECT_FALSE(config.full_control);
  ASSERT_TRUE(config.relay_key);
  EXPECT_EQ(config.relay_key->back(), 0xFF);
  ASSERT_TRUE(config.secret_key && config.public_key);
  EXPECT_EQ(config.secret_key->front(), 0);
  EXPECT_EQ(config.secret_key->back(), 31);
  EXPECT_EQ(config.public_key->front(), 32);
  EXPECT_EQ(config.public_key->back(), 63);

  // A relay key that is not 64 hexadecimal digits gives none.
  options.relay_key = std::string(63, 'a');
  EXPECT_EQ(remote_viewer_config(options, pair).relay_key, std::nullopt);
}

TEST(RemoteViewerTest, TitleAndNameOfTheFarAwayViewer) {
  EXPECT_EQ(remote_window_title(12345678), "Remote PC 012 345 678");
  EXPECT_EQ(remote_window_title(0), "Remote PC 000 000 000");
  EXPECT_EQ(remote_viewer_name("Front desk", "PC-7"), "Front desk");
  EXPECT_EQ(remote_viewer_name(" Front desk ", "PC-7"), " Front desk ");
  for (const char* blank : {"", " \t", "\xE3\x80\x80"}) EXPECT_EQ(remote_viewer_name(blank, "PC-7"), "PC-7") << blank;
}

}  // namespace
}  // namespace tndl::app
