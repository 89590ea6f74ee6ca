// The diagnostics text: its sections and lines, and the masking that keeps keys and the
// remote-access ID out of it. Runs natively and under Wine.

#include <gtest/gtest.h>

#include <fstream>

#include "tndl/app/portable/diag.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl::app {
namespace {

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

EngineStatus office() {
  EngineStatus st;
  st.name = "Desk PC";
  st.node = NodeId{7};
  st.client = false;
  st.office_key = kKey;
  st.fingerprint = "Q1W2-E3R4";
  st.tcp_port = 47332;
  st.cursor_node = NodeId{9};
  PcView self;
  self.name = "Desk PC";
  self.node = NodeId{7};
  self.status = PcStatus::ThisPc;
  self.client = false;
  self.screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  PcView other;
  other.name = "Laptop";
  other.node = NodeId{9};
  other.status = PcStatus::Connected;
  other.version = "0.9.4";
  other.address = "192.168.1.20";
  other.delay_ms = 3;
  other.screens = {{0, 0, 1366, 768}};
  PcView refusing;
  refusing.name = "Old";
  refusing.node = NodeId{11};
  refusing.status = PcStatus::DifferentKey;
  refusing.refused = std::pair<std::uint32_t, std::string>{4, "wrong key"};
  st.pcs = {self, other, refusing};
  st.layout.cells = {Cell{NodeId{7}, "a", {}, {}}, Cell{NodeId{9}, "b", {}, {}}, Cell{NodeId{7}, "a2", {}, {}}};
  return st;
}

DiagnosticsInfo info() {
  DiagnosticsInfo i;
  i.windows_version = "Windows 11 (build 22631)";
  i.program_path = "C:\\Program Files\\Tandrel\\tandrel.exe";
  i.installed = "yes, for all users";
  i.agent_service = "running";
  i.elevated = true;
  i.network = PublicNetworks{};
  return i;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

TEST(DiagnosticsTest, TheWholeTextOfAMainPc) {
  const std::string text = build_diagnostics(office(), info(), LogTail{"C:\\logs\\tndl.log", {"first", "second"}},
                                             LogTail{"C:\\agent\\logs\\agent.log", {}}, "2024-03-05 07:08:09.045");
  const std::string expected =
      "Tandrel diagnostics, made 2024-03-05 07:08:09.045\n"
      "Keys and passwords are not in this file.\n"
      "\n== Program\n"
      "Version: 0.9.4 (protocol 13)\n"
      "Program: C:\\Program Files\\Tandrel\\tandrel.exe (as administrator)\n"
      "Installed: yes, for all users\n"
      "Agent service: running\n"
      "Windows: Windows 11 (build 22631)\n"
      "\n== This PC\n"
      "Name: Desk PC (id 7)\n"
      "Role: main PC\n"
      "Office key: set (fingerprint Q1W2-E3R4)\n"
      "TCP port: 47332\n"
      "Screens: 2 monitors, 3200x1080\n"
      "\n== Network\n"
      "No Public network: the other PCs can reach this PC.\n"
      "\n== PCs\n"
      "- Laptop (id 9): connected, version 0.9.4, 192.168.1.20, delay 3 ms, screens 1366x768\n"
      "- Old (id 11): DIFFERENT office key; DOES NOT ACCEPT THE LINK: 4 tries, last: wrong key\n"
      "Desk: 2 PCs; the cursor is on Laptop\n"
      "\n== Settings\n"
      "Clipboard: text yes, files yes (up to 2048 MB)\n"
      "Switching: corner dead zone 10 px, push 0 ms, not while a button is held: yes\n"
      "Live preview of this screen: yes\n"
      "Phones with their own key: 0\n"
      "Remote access: off\n"
      "\n== Now\n"
      "Window streams: 0, transfers: 0\n"
      "\n== Log (last 2 lines of C:\\logs\\tndl.log)\n"
      "first\n"
      "second\n"
      "\n== Agent log (last 0 lines of C:\\agent\\logs\\agent.log)\n";
  EXPECT_EQ(text, expected);
}

TEST(DiagnosticsTest, LinesThatDependOnTheState) {
  EngineStatus st = office();
  st.client = true;
  st.fingerprint.reset();
  st.dry_run = true;
  st.locked = true;
  st.cursor_node = NodeId{99};  // on no PC of the list
  st.pcs.resize(1);
  st.options.manual_peers = {"10.0.0.5", "10.0.0.6"};
  st.options.remote.enabled = true;
  st.options.remote.ask = false;
  st.options.remote.relay = "relay.example:47400";
  st.remote_password_set = true;
  st.remote_status = "registered";
  st.phones = {{1, "a"}, {2, "b"}};
  DiagnosticsInfo i = info();
  i.elevated = false;
  i.network = PublicNetworks{{"Cafe", "Hotel"}, true, {"rule A blocks", "rule B"}};
  const auto lines = lines_of(build_diagnostics(st, i, {}, {}, "t"));
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Program: C:\\Program Files\\Tandrel\\tandrel.exe"));
  EXPECT_TRUE(has("Role: client, no main PC connected"));
  EXPECT_TRUE(has("Office key: set"));
  EXPECT_TRUE(has("Dry run: yes (never types or moves anything)"));
  EXPECT_TRUE(has("Public networks: Cafe, Hotel: the firewall keeps the other PCs OUT of this program there (make the "
                  "network Private)"));
  EXPECT_TRUE(has("  rule A blocks"));
  EXPECT_TRUE(has("No other PC seen."));
  EXPECT_TRUE(has("Desk: 2 PCs; the cursor is on ? (locked there)"));
  EXPECT_TRUE(has("PCs added by address: 10.0.0.5, 10.0.0.6"));
  EXPECT_TRUE(has("Phones with their own key: 2"));
  EXPECT_TRUE(has("Remote access: on (ask first: no, full control: yes, password set: yes, relay "
                  "relay.example:47400): registered"));

  st.main_pc = "Boss";
  st.office_key.reset();
  i.network = std::string("the firewall service is stopped");
  const auto more = lines_of(build_diagnostics(st, i, {}, {}, "t"));
  EXPECT_NE(std::find(more.begin(), more.end(), "Role: client, controlled by Boss"), more.end());
  EXPECT_NE(std::find(more.begin(), more.end(), "Office key: NOT SET"), more.end());
  EXPECT_NE(std::find(more.begin(), more.end(), "Could not check: the firewall service is stopped"), more.end());
  i.network = PublicNetworks{{"Cafe"}, false, {}};
  EXPECT_NE(build_diagnostics(st, i, {}, {}, "t").find("Public networks: Cafe: the firewall lets the other PCs in\n"),
            std::string::npos);
}

TEST(DiagnosticsTest, TheOfficeKeyIsHiddenInEveryWriting) {
  EngineStatus st = office();
  st.office_key = "ABCD-EFGH-JKMN-PQR1";
  const std::vector<std::string> log{
      "joined with ABCD-EFGH-JKMN-PQR1.",   "lower abcd-efgh-jkmn-pqr1!",
      "bare ABCDEFGHJKMNPQR1 and abcdefghjkmnpqr1", "spaced ABCD EFGH JKMN PQR1 or abcd efgh jkmn pqr1",
      "mixed AbCd-EfGh-JkMn-PqR1 by shape",
  };
  const std::string text = build_diagnostics(st, info(), LogTail{"log", log}, {}, "t");
  EXPECT_EQ(text.find("ABCD"), std::string::npos);
  EXPECT_EQ(text.find("abcd"), std::string::npos);
  EXPECT_EQ(text.find("AbCd"), std::string::npos);
  EXPECT_NE(text.find("joined with [key hidden]."), std::string::npos);
  EXPECT_NE(text.find("bare [key hidden] and [key hidden]"), std::string::npos);
  EXPECT_NE(text.find("spaced [key hidden] or [key hidden]"), std::string::npos);
}

TEST(DiagnosticsTest, APhoneKeyShownOnceAndTheRemoteIdAreHiddenToo) {
  EngineStatus st = office();
  st.office_key.reset();
  st.phone_key = std::pair<std::string, std::string>{"Phone", "WXYZ-1234-5678-9ABC"};
  st.remote_id = 12345678;
  const std::string text =
      build_diagnostics(st, info(), LogTail{"log", {"phone wxyz 1234 5678 9abc", "id 012 345 678 / 012345678"}}, {}, "t");
  EXPECT_NE(text.find("phone [key hidden]"), std::string::npos);
  EXPECT_NE(text.find("id [key hidden] / [key hidden]"), std::string::npos);
  // Without a remote ID nothing is hidden for it; secrets under 8 bytes are never hidden.
  st.remote_id = 0;
  st.phone_key.reset();
  const std::string plain = build_diagnostics(st, info(), LogTail{"log", {"id 000 000 000 / 000000000"}}, {}, "t");
  EXPECT_NE(plain.find("id 000 000 000 / 000000000"), std::string::npos);
  EXPECT_EQ(mask_keys("abc abcdefg", {"abc", "abcdefg"}), "abc abcdefg");
}

TEST(DiagnosticsTest, KeyShapesAreHiddenUnlessGluedToALetterDigitOrHyphen) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"other 1111-2222-3333-4444 key", "other [key hidden] key"},
      {"1111-2222-3333-4444", "[key hidden]"},
      {"(aaaa-BBBB-cccc-DDDD)", "([key hidden])"},
      {"x1111-2222-3333-4444", "x1111-2222-3333-4444"},
      {"1111-2222-3333-4444-", "1111-2222-3333-4444-"},
      {"-1111-2222-3333-4444", "-1111-2222-3333-4444"},
      {"11112-2222-3333-4444", "11112-2222-3333-4444"},
      {"1111-2222-3333-444", "1111-2222-3333-444"},
      {"1111-2222-3333-4444 5555-6666-7777-8888", "[key hidden] [key hidden]"},
      {"\xC3\xA9" "1111-2222-3333-4444\xC3\xA9", "\xC3\xA9[key hidden]\xC3\xA9"},  // not ASCII: not glued
      {"1111_2222-3333-4444", "1111_2222-3333-4444"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_keys(c.in, {}), c.out) << c.in;
}

TEST(DiagnosticsTest, TheNetworkSectionComesFromTheCheckAndTheFirewallLines) {
  using Check = std::variant<std::string, win::PublicNetworks>;
  using Lines = std::variant<std::string, std::vector<std::string>>;
  const std::vector<std::string> lines{"Public profile: firewall on, block all inbound no, default inbound block"};
  const win::PublicNetworks cafe{{"Cafe"}, {{1}}, true};

  auto as_text = [](const std::variant<std::string, PublicNetworks>& network) {
    DiagnosticsInfo i;
    i.network = network;
    const std::string t = build_diagnostics(EngineStatus{}, i, {}, {}, "now");
    const std::string header = "== Network\n";
    const auto from = t.find(header) + header.size();
    return t.substr(from, t.find("\n== PCs") - from);
  };
  EXPECT_EQ(as_text(network_findings(Check{std::string("Class not registered")}, Lines{lines})),
            "Could not check: Class not registered\n");
  EXPECT_EQ(as_text(network_findings(Check{win::PublicNetworks{}}, Lines{std::string("unused")})),
            "No Public network: the other PCs can reach this PC.\n");
  EXPECT_EQ(as_text(network_findings(Check{cafe}, Lines{lines})),
            "Public networks: Cafe: the firewall keeps the other PCs OUT of this program there (make the network "
            "Private)\n  Public profile: firewall on, block all inbound no, default inbound block\n");
  EXPECT_EQ(as_text(network_findings(Check{cafe}, Lines{std::string("Access is denied.")})),
            "Could not check: Access is denied.\n");
}

TEST(LogTailTest, LastLinesOldestFirst) {
  testing::ScratchDir dir;
  const auto path = dir / "tndl.log";
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 1; i <= 50; ++i) f << "line " << i << (i % 2 ? "\r\n" : "\n");
  }
  const auto all = read_log_tail(path, 400);
  ASSERT_EQ(all.size(), 50u);  // a final line break gives no empty last line
  EXPECT_EQ(all.front(), "line 1");
  EXPECT_EQ(all.back(), "line 50");
  const auto last = read_log_tail(path, 3);
  EXPECT_EQ(last, (std::vector<std::string>{"line 48", "line 49", "line 50"}));

  {
    std::ofstream f(path, std::ios::binary);
    f << "a\xFF" "b\r\r\n\nend";
  }
  EXPECT_EQ(read_log_tail(path, 10), (std::vector<std::string>{"a\xEF\xBF\xBD" "b\r", "", "end"}));
  EXPECT_TRUE(read_log_tail(dir / "missing.log", 10).empty());
}

void write_numbered_lines(const std::filesystem::path& path, int count) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  for (int i = 1; i <= count; ++i) f << "line " << i << "\n";
}

TEST(LogTailTest, TheDiagnosticsTakeTheLast400AppLinesAndThe120LastAgentLines) {
  testing::ScratchDir dir;
  const auto app_log = dir / "logs" / "tndl.log";
  write_numbered_lines(app_log, 450);
  write_numbered_lines(dir / "agent" / "logs" / "agent.log", 150);
  const auto ring = [] { return std::vector<std::string>{"from the ring"}; };

  const LogTail app = app_log_tail(app_log, ring);
  EXPECT_EQ(app.path, path_display(app_log));
  ASSERT_EQ(app.lines.size(), 400u);
  EXPECT_EQ(app.lines.front(), "line 51");
  EXPECT_EQ(app.lines.back(), "line 450");

  const LogTail agent = agent_log_tail(dir / "agent");
  EXPECT_EQ(agent.path, path_display(dir / "agent" / "logs" / "agent.log"));
  ASSERT_EQ(agent.lines.size(), 120u);
  EXPECT_EQ(agent.lines.front(), "line 31");
  EXPECT_EQ(agent.lines.back(), "line 150");

  // No log file, or one that gives no line: the in-memory lines; an agent log that cannot be
  // read gives none.
  const LogTail session = app_log_tail(std::nullopt, ring);
  EXPECT_EQ(session.path, "this session");
  EXPECT_EQ(session.lines, std::vector<std::string>{"from the ring"});
  const LogTail missing = app_log_tail(dir / "logs" / "gone.log", ring);
  EXPECT_EQ(missing.path, path_display(dir / "logs" / "gone.log"));
  EXPECT_EQ(missing.lines, std::vector<std::string>{"from the ring"});
  EXPECT_TRUE(agent_log_tail(dir / "nowhere").lines.empty());
}

TEST(SaveDiagnosticsTest, AFailedWriteShowsTheSystemsErrorAndASavedOneItsPath) {
  testing::ScratchDir dir;
  testing::LogCapture logs;
  // A folder that does not exist: the card shows what the system said, as the file layer has it.
  const auto nowhere = dir / "no such folder" / "Tandrel-diagnostics.txt";
  const auto expected = write_user_file(nowhere, "x", false);
  ASSERT_FALSE(expected);
  ASSERT_NE(expected.error().os_code(), 0);
  const DiagnosticsSaved failed = save_diagnostics_file(nowhere, "the text");
  EXPECT_FALSE(failed.saved);
  EXPECT_EQ(failed.text, expected.error().text());
  EXPECT_EQ(logs.count(Level::Warn, "diagnostics not saved: " + expected.error().text()), 1);

  // A file of that name is replaced whole.
  const auto file = dir / "Tandrel-diagnostics.txt";
  ASSERT_TRUE(write_file(file, "an older and much longer text than the new one"));
  const DiagnosticsSaved saved = save_diagnostics_file(file, "the text");
  EXPECT_TRUE(saved.saved);
  EXPECT_EQ(saved.text, path_display(file));
  const auto content = read_file(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "the text");
  EXPECT_EQ(logs.count(Level::Info, "diagnostics saved to " + path_display(file)), 1);
}

}  // namespace
}  // namespace tndl::app
