// The Settings page's editing of the options, its fields' limits and enable rules, the pairing
// and display-mode countdowns, the diagnostics file's name and facts, and the dialogs' rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "tndl/app/gui/portable/settings_logic.hpp"

namespace tndl::app::gui {
namespace {

TEST(OptionsEditTest, AtMostOneWholeSetOptionsPerChangedFrame) {
  Options edited;
  // A frame without a change sends nothing.
  EXPECT_FALSE(OptionsEdit(edited).finish(edited));

  // Changes in two cards of one frame go out together, whole.
  OptionsEdit frame(edited);
  frame.working.clipboard_text = false;
  frame.working.corner_guard_px = 42;
  const auto sent = frame.finish(edited);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->clipboard_text);
  EXPECT_EQ(sent->corner_guard_px, 42);
  EXPECT_EQ(sent->remote, Options{}.remote);
  EXPECT_EQ(edited, *sent);
  // The next frame starts from what was sent.
  EXPECT_FALSE(OptionsEdit(edited).finish(edited));

  // A value dragged through ten frames sends ten times.
  int sends = 0;
  for (std::uint64_t v = 1; v <= 10; ++v) {
    OptionsEdit f(edited);
    f.working.switch_delay_ms = v * 10;
    if (f.finish(edited)) ++sends;
  }
  EXPECT_EQ(sends, 10);

  // Folders and address lists: another folder, and the same addresses in another order, count.
  const std::pair<const char*, std::function<void(Options&)>> changes[] = {
      {"folder set", [](Options& o) { o.receive_dir = std::filesystem::path("D:/in"); }},
      {"address order", [](Options& o) { o.manual_peers = {"10.0.0.3", "10.0.0.2"}; }},
      {"relay key", [](Options& o) { o.remote.relay_key = "ab"; }},
      {"full control", [](Options& o) { o.remote.full_control = !o.remote.full_control; }},
  };
  edited.receive_dir = std::filesystem::path("C:/in");
  edited.manual_peers = {"10.0.0.2", "10.0.0.3"};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Options before = edited;
    OptionsEdit f(before);
    change(f.working);
    EXPECT_TRUE(f.finish(before));
  }
}

TEST(OptionsEditTest, NumberFieldsHoldTheirRanges) {
  const std::tuple<NumberField, std::int64_t, std::int64_t> cases[] = {
      {kMaxFilesMbField, 0, 1},      {kMaxFilesMbField, 100001, 100000}, {kMaxFilesMbField, 2048, 2048},
      {kCornerField, -3, 0},         {kCornerField, 500, 200},           {kSwitchDelayField, 0, 0},
      {kSwitchDelayField, 2000, 2000}, {kSwitchDelayField, 2001, 2000},
  };
  for (const auto& [field, typed, kept] : cases) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(clamp_number(field, typed), kept);
  }
  EXPECT_STREQ(kSwitchDelayField.suffix, " ms");
}

TEST(SettingsCardsTest, EveryCardOpensWithItsIconTitleAndExplanation) {
  const std::tuple<SettingsCard, char32_t, std::string_view, std::string_view> cases[] = {
      {SettingsCard::OfficeKey, U'\uE192', "Office key", "Every PC of the office uses the same key."},
      {SettingsCard::Phones, U'\uE8EA', "Phones",
       "Each phone gets its own key: a lost phone is removed alone, the office key stays."},
      {SettingsCard::ThisPc, U'\uE7F4', "This PC", "How this PC is called on the other PCs."},
      {SettingsCard::RemoteAccess, U'\uE839', "Remote access",
       "People far away connect to this PC by its ID: when you accept, or with the password."},
      {SettingsCard::Diagnostics, U'\uE946', "Diagnostics",
       "When something does not work: one text file to send to whoever helps you. No keys or passwords in it."},
      {SettingsCard::Quit, U'\uE7E8', "Quit",
       "Closing the window only minimizes it, so the PCs keep working. This stops the program here."},
      {SettingsCard::Clipboard, U'\uE77F', "Clipboard", "What follows the cursor to the next PC."},
      {SettingsCard::Switching, U'\uE7C9', "Switching between PCs", "When the cursor crosses a screen edge."},
      {SettingsCard::LivePreview, U'\uE7F4', "Live screen preview",
       "A small moving picture of every PC's screen on the Office page."},
      {SettingsCard::ReceivedFiles, U'\uE8B7', "Received files", "Where files sent to this PC are saved."},
      {SettingsCard::ManualPeers, U'\uE839', "PCs on another network",
       "Only needed when a PC does not show up by itself: add its IP address."},
  };
  for (const auto& [card, icon, title, subtitle] : cases) {
    SCOPED_TRACE(title);
    const CardHeader h = card_header(card);
    EXPECT_EQ(h.icon, icon);
    EXPECT_EQ(h.title, title);
    EXPECT_EQ(h.subtitle, subtitle);
  }
}

TEST(SettingsCardsTest, EnableRules) {
  EXPECT_FALSE(phone_key_enabled(""));
  EXPECT_FALSE(phone_key_enabled("   "));
  EXPECT_TRUE(phone_key_enabled(" Anna "));

  EXPECT_FALSE(password_settable("1234567"));
  EXPECT_TRUE(password_settable("12345678"));
  EXPECT_TRUE(password_settable("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"));  // 8 characters of 2 bytes
  EXPECT_FALSE(password_settable("\u00e4\u00e4\u00e4\u00e4"));  // 8 bytes, 4 characters
  EXPECT_TRUE(password_settable("        "));

  const std::pair<std::string_view, std::optional<std::string>> addresses[] = {
      {"192.168.1.50", "192.168.1.50"}, {"  10.0.0.5 ", "10.0.0.5"}, {"fe80::1", "fe80::1"},
      {"10.0.0.5:47322", std::nullopt}, {"[fe80::1]", std::nullopt}, {"pc-name", std::nullopt},
      {"10.0.0", std::nullopt},         {"", std::nullopt},          {"256.1.1.1", std::nullopt},
  };
  for (const auto& [typed, added] : addresses) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(address_to_add(typed), added);
  }

  EXPECT_EQ(remote_id_digits(7), "000000007");
  EXPECT_EQ(remote_id_digits(123456789), "123456789");
}

TEST(SettingsCardsTest, PairingCountdown) {
  EngineStatus st;
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_FALSE(pairing_countdown(st, false, now));
  st.code = ShownCode{"012345", now + 600'000, 3};
  EXPECT_EQ(pairing_countdown(st, false, now), "10:00 left  \u00b7  3 tries left  \u00b7  used once");
  st.code->expires_ms = now + 61'000;
  st.code->tries = 1;
  EXPECT_EQ(pairing_countdown(st, false, now), "1:01 left  \u00b7  1 try left  \u00b7  used once");
  st.code->expires_ms = now + 999;
  st.code->tries = 0;
  EXPECT_EQ(pairing_countdown(st, false, now), "0:00 left  \u00b7  0 tries left  \u00b7  used once");
  st.code->expires_ms = now;
  EXPECT_FALSE(pairing_countdown(st, false, now));
  // A phone's code shows on the Phones card only, and a PC's code on the Office key card only.
  st.code->expires_ms = now + 5000;
  st.code_phone = "";
  EXPECT_FALSE(pairing_countdown(st, false, now));
  EXPECT_TRUE(pairing_countdown(st, true, now));
  st.code_phone.reset();
  EXPECT_FALSE(pairing_countdown(st, true, now));
}

TEST(SettingsCardsTest, DisplayModeSecondsLeft) {
  const std::uint64_t deadline = 1'000'000;
  EXPECT_EQ(seconds_left(deadline, deadline - 200), 1u);
  EXPECT_EQ(seconds_left(deadline, deadline - 1), 1u);
  EXPECT_EQ(seconds_left(deadline, deadline - 1000), 1u);
  EXPECT_EQ(seconds_left(deadline, deadline - 1001), 2u);
  EXPECT_EQ(seconds_left(deadline, deadline - 15'000), 15u);
  EXPECT_EQ(seconds_left(deadline, deadline), 0u);
  EXPECT_EQ(seconds_left(deadline, deadline + 5), 0u);
  EXPECT_EQ(seconds_left(deadline, std::nullopt), 0u);
}

TEST(DiagnosticsTest, FileNameAndFacts) {
  EXPECT_EQ(diagnostics_file_stamp("2025-03-01 09:41:07.123"), "2025-03-01-0941");
  const std::pair<std::string_view, std::string_view> names[] = {
      {"B\u00fcro PC 2", "BroPC2"}, {"\u00c4\u00d6\u00dc", "PC"}, {"", "PC"}, {"front-desk_2", "front-desk_2"},
      {"..\\x/y", "xy"},
  };
  for (const auto& [name, part] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(diagnostics_pc_part(name), part);
  }
  EXPECT_EQ(diagnostics_file_name("B\u00fcro PC 2", "2025-03-01 09:41:07.123"), "Tandrel-diagnostics-BroPC2-2025-03-01-0941.txt");

  EXPECT_EQ(installed_text(std::nullopt), "no (this program runs from its own folder)");
  EXPECT_EQ(installed_text(InstallRecord{"C:\\Program Files\\Tandrel", "0.9.4"}), "C:\\Program Files\\Tandrel (version 0.9.4)");
  EXPECT_EQ(installed_text(InstallRecord{"C:\\T", std::nullopt}), "C:\\T (version not on record: installed with install.ps1)");
  EXPECT_EQ(agent_service_text(std::nullopt), "not installed (no lock screen or UAC from the main PC)");
  EXPECT_EQ(agent_service_text("running"), "installed (running)");
}

TEST(DialogsTest, SendTargetsAndHeading) {
  EngineStatus st;
  const PcStatus states[] = {PcStatus::ThisPc,       PcStatus::Connected,    PcStatus::Connecting, PcStatus::Online,
                             PcStatus::DifferentKey, PcStatus::OtherVersion, PcStatus::Offline};
  std::uint64_t n = 0;
  for (PcStatus s : states) {
    PcView v;
    v.node = NodeId{++n};
    v.status = s;
    st.pcs.push_back(v);
  }
  std::vector<std::uint64_t> nodes;
  for (const PcView& pc : send_targets(st)) nodes.push_back(pc.node.value);
  EXPECT_EQ(nodes, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(send_heading(1), "Send 1 item");
  EXPECT_EQ(send_heading(3), "Send 3 items");
}

TEST(DialogsTest, TypedRemoteIds) {
  struct Case {
    std::string_view typed;
    std::size_t digits;
    std::optional<std::uint32_t> id;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"123-456-789", 9, 123456789, std::nullopt},
      {"123 456 789", 9, 123456789, std::nullopt},
      {"000 000 042", 9, 42, std::nullopt},
      {"12345678", 8, std::nullopt, "8 of 9 digits"},
      {"1234567890", 10, std::nullopt, "10 of 9 digits"},
      {"", 0, std::nullopt, std::nullopt},
      {"abc", 0, std::nullopt, std::nullopt},
      {"999 999 999", 9, 999999999, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const TypedRemoteId t = typed_remote_id(c.typed);
    EXPECT_EQ(t.digits, c.digits);
    EXPECT_EQ(t.id, c.id);
    EXPECT_EQ(remote_id_hint(t), c.hint);
  }
}

}  // namespace
}  // namespace tndl::app::gui
