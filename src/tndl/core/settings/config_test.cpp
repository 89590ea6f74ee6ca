#include "tndl/core/settings/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "tndl/core/remote/remote.hpp"
#include "tndl/core/testing/fake_platform.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

constexpr std::string_view kTarget = "tndl_core::config";

Config parse_ok(std::string_view text) {
  auto c = config_from_json(text);
  EXPECT_TRUE(c.has_value()) << text << "\n-> " << (c ? "" : c.error().text());
  return c ? *c : Config{};
}

std::string write_ok(const Config& c) {
  auto text = config_to_json(c);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

// A path that is not valid Unicode: a lone surrogate where paths are UTF-16, a byte that
// cannot start a UTF-8 sequence elsewhere.
fs::path not_unicode_path(std::string_view prefix) {
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    std::wstring w(prefix.begin(), prefix.end());
    w += static_cast<wchar_t>(0xD800);
    return fs::path(w);
  } else {
    return fs::path(std::string(prefix) + "\xFF");
  }
}

// Local hex helpers: the settings keep sealed values as lower-case hex.
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}
Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The whole text of fresh settings, as the file must hold it.
std::string fresh_text(std::uint64_t node_id) {
  const RemoteOptions r = remote_options_default();
  return "{\n"
         "  \"node_id\": " + std::to_string(node_id) + ",\n"
         "  \"name\": \"\",\n"
         "  \"key_sealed\": null,\n"
         "  \"role\": \"Client\",\n"
         "  \"main_epoch\": 0,\n"
         "  \"layout\": null,\n"
         "  \"options\": {\n"
         "    \"clipboard_text\": true,\n"
         "    \"clipboard_files\": true,\n"
         "    \"clipboard_files_max_mb\": 2048,\n"
         "    \"corner_guard_px\": 10,\n"
         "    \"switch_delay_ms\": 0,\n"
         "    \"block_switch_while_button_down\": true,\n"
         "    \"receive_dir\": null,\n"
         "    \"manual_peers\": [],\n"
         "    \"share_screen_preview\": true,\n"
         "    \"remote\": {\n"
         "      \"enabled\": false,\n"
         "      \"ask\": true,\n"
         "      \"full_control\": true,\n"
         "      \"relay\": \"" + r.relay + "\",\n"
         "      \"relay_key\": \"" + r.relay_key + "\"\n"
         "    },\n"
         "    \"allow_unsigned_updates\": false\n"
         "  },\n"
         "  \"macs\": [],\n"
         "  \"phones\": [],\n"
         "  \"remote_key_sealed\": null,\n"
         "  \"remote_password\": null,\n"
         "  \"off_desk\": []\n"
         "}";
}

// Two PCs with one monitor each, the main PC's on the left; this PC knows the main PC's
// network card.
Config two_pc_client() {
  Config c = Config::fresh();
  c.node_id = NodeId{222};
  c.layout = Layout{{Cell{NodeId{111}, "MAIN", {Rect{0, 0, 2560, 1440}}, {Point{0, 0}}},
                     Cell{NodeId{222}, "PC-02", {Rect{0, 0, 1920, 1080}}, {Point{2560, 0}}}},
                    NodeId{111},
                    7};
  c.macs = {{NodeId{111}, {MacAddress{0, 17, 50, 171, 205, 239}}}};
  return c;
}

// A Config with every key away from its default.
Config everything_set() {
  Config c;
  c.node_id = NodeId{18446744073709551615u};
  c.name = "Büro \"3\"\t\\";
  c.key_sealed = "0a0b0c";
  c.role = Role::Main;
  c.main_epoch = 9007199254740993u;
  c.layout = Layout{{Cell{NodeId{5}, "A", {Rect{-1920, -5, 1920, 1080}, Rect{0, 0, 800, 600}},
                          {Point{-2147483647 - 1, 2147483647}, Point{3, -4}}}},
                    NodeId{5},
                    18446744073709551615u};
  c.options.clipboard_text = false;
  c.options.clipboard_files = false;
  c.options.clipboard_files_max_mb = 18446744073709551615u;
  c.options.corner_guard_px = -2147483647 - 1;
  c.options.switch_delay_ms = 250;
  c.options.block_switch_while_button_down = false;
  c.options.receive_dir = path_from_utf8("D:\\Eingang\\Dateien ü");
  c.options.manual_peers = {"192.168.1.20", "pc-7.local:47322", ""};
  c.options.share_screen_preview = false;
  c.options.remote = RemoteOptions{true, false, false, "relay.example:1", "00ff"};
  c.options.allow_unsigned_updates = true;
  c.macs = {{NodeId{1}, {}}, {NodeId{2}, {MacAddress{0, 0, 0, 0, 0, 0}, MacAddress{255, 255, 255, 255, 255, 255}}}};
  c.phones = {PhoneConfig{3, "Phone \u00e9", "abcd"}, PhoneConfig{18446744073709551615u, "", ""}};
  c.remote_key_sealed = "";
  c.remote_password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  c.off_desk = {NodeId{0}, NodeId{42}};
  return c;
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(ConfigWriteTest, FreshSettingsAreWrittenExactly) {
  Config c = Config::fresh();
  EXPECT_NE(c.node_id.value, 0u);
  EXPECT_EQ(write_ok(c), fresh_text(c.node_id.value));
}

TEST(ConfigWriteTest, LayoutAndMacsPutEveryNumberOnItsOwnLine) {
  const std::string text = write_ok(two_pc_client());
  const std::string layout =
      "  \"layout\": {\n"
      "    \"cells\": [\n"
      "      {\n"
      "        \"node\": 111,\n"
      "        \"name\": \"MAIN\",\n"
      "        \"screens\": [\n"
      "          {\n"
      "            \"x\": 0,\n"
      "            \"y\": 0,\n"
      "            \"w\": 2560,\n"
      "            \"h\": 1440\n"
      "          }\n"
      "        ],\n"
      "        \"places\": [\n"
      "          [\n"
      "            0,\n"
      "            0\n"
      "          ]\n"
      "        ]\n"
      "      },\n"
      "      {\n"
      "        \"node\": 222,\n"
      "        \"name\": \"PC-02\",\n"
      "        \"screens\": [\n"
      "          {\n"
      "            \"x\": 0,\n"
      "            \"y\": 0,\n"
      "            \"w\": 1920,\n"
      "            \"h\": 1080\n"
      "          }\n"
      "        ],\n"
      "        \"places\": [\n"
      "          [\n"
      "            2560,\n"
      "            0\n"
      "          ]\n"
      "        ]\n"
      "      }\n"
      "    ],\n"
      "    \"main\": 111,\n"
      "    \"epoch\": 7\n"
      "  },\n";
  const std::string macs =
      "  \"macs\": [\n"
      "    [\n"
      "      111,\n"
      "      [\n"
      "        [\n"
      "          0,\n"
      "          17,\n"
      "          50,\n"
      "          171,\n"
      "          205,\n"
      "          239\n"
      "        ]\n"
      "      ]\n"
      "    ]\n"
      "  ],\n";
  EXPECT_NE(text.find("  \"main_epoch\": 0,\n" + layout + "  \"options\": {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  },\n" + macs + "  \"phones\": [],\n"), std::string::npos) << text;
}

TEST(ConfigWriteTest, TextsAreEscapedAsSpecified) {
  Config c = Config::fresh();
  c.name = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9 \xF0\x9F\x98\x80 ") + '\0' + "end";
  const std::string text = write_ok(c);
  EXPECT_NE(text.find("\"name\": \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9 \xF0\x9F\x98\x80 \\u0000end\",\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_ok(text), c);
}

TEST(ConfigWriteTest, NegativeNumbersAndEveryKeyRoundTrip) {
  const Config c = everything_set();
  const std::string text = write_ok(c);
  EXPECT_NE(text.find("\"corner_guard_px\": -2147483648,"), std::string::npos);
  EXPECT_NE(text.find("\"node_id\": 18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"phones\": [\n    {\n      \"id\": 3,\n      \"name\": \"Phone \xC3\xA9\",\n"
                      "      \"key_sealed\": \"abcd\"\n    },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"off_desk\": [\n    0,\n    42\n  ]\n}"), std::string::npos);
  EXPECT_NE(text.find("\"receive_dir\": \"D:\\\\Eingang\\\\Dateien \xC3\xBC\","), std::string::npos);
  const Config back = parse_ok(text);
  EXPECT_EQ(back, c);
  EXPECT_EQ(write_ok(back), text);
  EXPECT_NE(text.back(), '\n');
}

TEST(ConfigWriteTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Such a text could never be read back; it is written so that the file stays readable.
  Config c = Config::fresh();
  c.name = "a\xFF" "b\xC3";
  c.options.manual_peers = {"\xED\xA0\x80"};  // an encoded surrogate
  const std::string text = write_ok(c);
  const Config back = parse_ok(text);
  EXPECT_EQ(back.name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(back.options.manual_peers, std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"});
}

TEST(ConfigWriteTest, ReceiveDirThatIsNotUnicodeStopsTheWrite) {
  Config c = Config::fresh();
  c.options.receive_dir = not_unicode_path("/srv/in");
  auto text = config_to_json(c);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(ConfigReadTest, EmptyObjectGivesEveryDefaultAndANewId) {
  const Config a = parse_ok("{}");
  const Config b = parse_ok("{}");
  EXPECT_NE(a.node_id.value, 0u);
  EXPECT_NE(a.node_id, b.node_id);
  EXPECT_EQ(a, [&] {
    Config d;
    d.node_id = a.node_id;
    return d;
  }());
  EXPECT_EQ(a.options, Options{});
  EXPECT_EQ(a.options.remote, remote_options_default());
  EXPECT_EQ(a.role, Role::Client);
  EXPECT_EQ(write_ok(a), fresh_text(a.node_id.value));
}

TEST(ConfigReadTest, IdsAreReadExactlyNeverThroughADouble) {
  for (std::string digits : {"18446744073709551615", "9007199254740993", "0", "1"}) {
    const std::string text = "{\"node_id\": " + digits + ", \"main_epoch\": " + digits + ", \"off_desk\": [" +
                             digits + "], \"phones\": [{\"id\": " + digits +
                             ", \"name\": \"p\", \"key_sealed\": \"k\"}], \"options\": {\"switch_delay_ms\": " +
                             digits + "}}";
    const Config c = parse_ok(text);
    EXPECT_EQ(std::to_string(c.node_id.value), digits);
    EXPECT_EQ(std::to_string(c.main_epoch), digits);
    EXPECT_EQ(std::to_string(c.off_desk.at(0).value), digits);
    EXPECT_EQ(std::to_string(c.phones.at(0).id), digits);
    EXPECT_EQ(std::to_string(c.options.switch_delay_ms), digits);
    EXPECT_NE(write_ok(c).find("\"node_id\": " + digits + ",\n"), std::string::npos);
  }
}

TEST(ConfigReadTest, ValuesWithinTheirWidths) {
  EXPECT_EQ(parse_ok(R"({"options": {"corner_guard_px": -5}})").options.corner_guard_px, -5);
  EXPECT_EQ(parse_ok(R"({"options": {"corner_guard_px": -2147483648}})").options.corner_guard_px, -2147483647 - 1);
  EXPECT_EQ(parse_ok(R"({"options": {"corner_guard_px": 2147483647}})").options.corner_guard_px, 2147483647);
  EXPECT_EQ(parse_ok(R"({"node_id": -0})").node_id.value, 0u);
  const Config c = parse_ok(R"({"macs": [[1, [[0, 1, 2, 253, 254, 255]]]]})");
  EXPECT_EQ(c.macs.at(0).second.at(0), (MacAddress{0, 1, 2, 253, 254, 255}));
}

TEST(ConfigReadTest, RoleIsExactlyMainOrClient) {
  EXPECT_EQ(parse_ok(R"({"role": "Main"})").role, Role::Main);
  EXPECT_EQ(parse_ok(R"({"role": "Client"})").role, Role::Client);
  EXPECT_EQ(parse_ok(R"({"name": "x"})").role, Role::Client);
}

TEST(ConfigReadTest, OptionsAndRemoteTakeDefaultsForWhatIsMissing) {
  EXPECT_EQ(parse_ok(R"({"options": {}})").options, Options{});
  EXPECT_EQ(parse_ok(R"({"options": {"remote": {}}})").options, Options{});
  const Config c = parse_ok(R"({"options": {"remote": {"enabled": true}}})");
  RemoteOptions expected = remote_options_default();
  expected.enabled = true;
  EXPECT_EQ(c.options.remote, expected);
  EXPECT_TRUE(c.options.remote.ask);
  EXPECT_TRUE(c.options.remote.full_control);
  // Texts are taken unchanged: nothing checks the relay or its key here.
  const Config d = parse_ok(R"({"options": {"remote": {"relay": "no port", "relay_key": "xyz"}}})");
  EXPECT_EQ(d.options.remote.relay, "no port");
  EXPECT_EQ(d.options.remote.relay_key, "xyz");
}

TEST(ConfigReadTest, ReceiveDirIsAnyTextOrNull) {
  EXPECT_FALSE(parse_ok(R"({"options": {"receive_dir": null}})").options.receive_dir.has_value());
  const Config c = parse_ok(R"({"options": {"receive_dir": "Z:\\does\\not\\exist \u00fc"}})");
  ASSERT_TRUE(c.options.receive_dir.has_value());
  EXPECT_EQ(path_to_utf8(*c.options.receive_dir), "Z:\\does\\not\\exist \xC3\xBC");
  EXPECT_NE(write_ok(parse_ok(R"({"options": {"receive_dir": null}})")).find("\"receive_dir\": null,"),
            std::string::npos);
}

TEST(ConfigReadTest, UnknownKeysOfAnyShapeAreSkippedAndGoneAfterSaving) {
  const std::string text = R"({
    "future": {"deep": [1, 2.5e-3, {"x": null}], "s": "\u00e9"},
    "name": "PC",
    "options": {"shiny": true, "remote": {"also": [[]], "ask": false}, "clipboard_text": false},
    "phones": [{"id": 1, "colour": "red", "name": "P", "key_sealed": "00"}],
    "layout": {"cells": [], "main": 1, "epoch": 2, "extra": {"a": 1}},
    "last": -1.5E+7
  })";
  const Config c = parse_ok(text);
  EXPECT_EQ(c.name, "PC");
  EXPECT_FALSE(c.options.clipboard_text);
  EXPECT_FALSE(c.options.remote.ask);
  EXPECT_EQ(c.phones, (std::vector<PhoneConfig>{{1, "P", "00"}}));
  EXPECT_EQ(c.layout, (Layout{{}, NodeId{1}, 2}));
  const std::string again = write_ok(c);
  for (const char* gone : {"future", "shiny", "also", "colour", "extra", "last"}) {
    EXPECT_EQ(again.find(gone), std::string::npos) << gone;
  }
}

TEST(ConfigReadTest, ArrayFormOfRecords) {
  EXPECT_EQ(parse_ok("[5]").node_id.value, 5u);
  {
    Config expected;
    expected.node_id = NodeId{5};
    EXPECT_EQ(parse_ok("[5]"), expected);
  }
  EXPECT_NE(parse_ok("[]").node_id.value, 0u);
  const Config c = parse_ok(R"([7, "N", "aa", "Main", 3, null, [false, true, 9, -1, 4, false, "d", ["p"], false,
                                 [true, false]],
                                [], [[8, "P", "k"]], "rk", "pw", [1]])");
  EXPECT_EQ(c.node_id.value, 7u);
  EXPECT_EQ(c.name, "N");
  EXPECT_EQ(c.key_sealed, "aa");
  EXPECT_EQ(c.role, Role::Main);
  EXPECT_EQ(c.main_epoch, 3u);
  EXPECT_FALSE(c.options.clipboard_text);
  EXPECT_EQ(c.options.clipboard_files_max_mb, 9u);
  EXPECT_EQ(c.options.corner_guard_px, -1);
  EXPECT_EQ(c.options.switch_delay_ms, 4u);
  EXPECT_EQ(path_to_utf8(*c.options.receive_dir), "d");
  EXPECT_EQ(c.options.manual_peers, std::vector<std::string>{"p"});
  EXPECT_TRUE(c.options.remote.enabled);
  EXPECT_FALSE(c.options.remote.ask);
  EXPECT_TRUE(c.options.remote.full_control);  // missing at the end: default
  EXPECT_EQ(c.options.remote.relay, remote_options_default().relay);
  EXPECT_EQ(c.phones, (std::vector<PhoneConfig>{{8, "P", "k"}}));
  EXPECT_EQ(c.remote_key_sealed, "rk");
  EXPECT_EQ(c.remote_password, "pw");
  EXPECT_EQ(c.off_desk, std::vector<NodeId>{NodeId{1}});
}

TEST(ConfigReadTest, LayoutIsReadByItsOwnRule) {
  // Faults inside the layout drop only the layout.
  const char* dropped[] = {
      R"({"cells": [], "main": 1})",                                                           // no epoch
      R"({"cells": [{"node": 1, "name": "A", "screens": [], "places": [[1, 2, 3]]}], "main": 1, "epoch": 0})",
      R"({"cells": [{"node": 1, "name": "A", "screens": [], "places": [[1]]}], "main": 1, "epoch": 0})",
      R"({"cells": [{"node": 1, "name": "A", "screens": [{"x": 0, "y": 0, "w": 2147483648, "h": 1}],
          "places": []}], "main": 1, "epoch": 0})",
      R"({"cells": [{"node": 1, "name": "A", "screens": [{"x": 0, "y": 0, "w": 1.0, "h": 1}],
          "places": []}], "main": 1, "epoch": 0})",
      R"({"cells": [{"node": -1, "name": "A", "screens": [], "places": []}], "main": 1, "epoch": 0})",
      R"({"cells": [{"node": 1, "name": 5, "screens": [], "places": []}], "main": 1, "epoch": 0})",
      R"({"cells": {}, "main": 1, "epoch": 0})",
      R"({"cells": [], "main": 18446744073709551616, "epoch": 0})",
      R"({"cells": [], "main": "1", "epoch": 0})",
      R"([[], 1])",                                                       // array form too short
      R"([[], 1, 2, 3])",                                                 // array form too long
      R"({"cells": [[1, "A", [[0, 0, 1]], []]], "main": 1, "epoch": 0})",  // a Rect of three values
      R"(5)",
      R"("layout")",
      R"([])",
  };
  for (const char* layout : dropped) {
    LogCapture log;
    const Config c = parse_ok(std::string(R"({"name": "before", "layout": )") + layout + R"(, "main_epoch": 4})");
    EXPECT_FALSE(c.layout.has_value()) << layout;
    EXPECT_EQ(c.name, "before");
    EXPECT_EQ(c.main_epoch, 4u);
    EXPECT_TRUE(log.records().empty());
  }
  // A key given twice inside the layout keeps its last value.
  const Config twice = parse_ok(R"({"layout": {"cells": [], "main": 1, "main": 2, "epoch": 3}})");
  EXPECT_EQ(twice.layout, (Layout{{}, NodeId{2}, 3}));
  // The array form of Layout, Cell and Rect.
  const Config arrays = parse_ok(R"({"layout": [[[9, "A", [[1, 2, 3, 4]], [[-5, 6]]]], 9, 1]})");
  EXPECT_EQ(arrays.layout, (Layout{{Cell{NodeId{9}, "A", {Rect{1, 2, 3, 4}}, {Point{-5, 6}}}}, NodeId{9}, 1}));
  // Null is no layout.
  EXPECT_FALSE(parse_ok(R"({"layout": null})").layout.has_value());
}

TEST(ConfigReadTest, StringEscapesAndUnicode) {
  const Config c = parse_ok(R"({"name": "\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00 \u0000|", "kéy": 1})");
  EXPECT_EQ(c.name, std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80 ") + '\0' + "|");
  // Keys are compared after unescaping.
  EXPECT_EQ(parse_ok(R"({"node\u005fid": 12})").node_id.value, 12u);
}

TEST(ConfigReadTest, WhitespaceAroundTheDocument) {
  EXPECT_EQ(parse_ok(" \t\r\n{\"node_id\": 3} \r\n\t ").node_id.value, 3u);
  EXPECT_EQ(parse_ok("{\"name\"\n:\r\"x\"\t,\"node_id\" : 1 }").name, "x");
}

TEST(ConfigReadTest, NestingUpToTheLimitIsSkipped) {
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  EXPECT_EQ(parse_ok("{\"deep\": " + deep + ", \"name\": \"n\"}").name, "n");
}

TEST(ConfigReadTest, ObjectsWithVeryManyKeys) {
  std::string keys;
  for (int i = 0; i < 20000; ++i) keys += fmt::format("\"k{}\": {}, ", i, i);
  EXPECT_EQ(parse_ok("{" + keys + "\"name\": \"n\"}").name, "n");
  auto twice = config_from_json("{" + keys + "\"k7\": 0}");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().text().find("duplicate field \"k7\""), std::string::npos);
  const Config layout = parse_ok("{\"layout\": {" + keys + "\"cells\": [], \"main\": 1, \"epoch\": 2, \"k0\": 5}}");
  EXPECT_EQ(layout.layout, (Layout{{}, NodeId{1}, 2}));
}

struct Damaged {
  std::string text;
  std::vector<std::string> parts;  // all must appear in the error text
};

class ConfigFaultTest : public ::testing::TestWithParam<Damaged> {};

TEST_P(ConfigFaultTest, IsAnErrorNamingTheFault) {
  const Damaged& d = GetParam();
  auto c = config_from_json(d.text);
  ASSERT_FALSE(c.has_value()) << d.text;
  for (const std::string& part : d.parts) {
    EXPECT_NE(c.error().text().find(part), std::string::npos) << "error: " << c.error().text() << "\nwant: " << part;
  }
  EXPECT_NE(c.error().text().find(" at line "), std::string::npos) << c.error().text();
}

const Damaged kDamaged[] = {
    // around the document
    {"", {"EOF while parsing a value at line 1 column 0"}},
    {"  \n\t ", {"EOF while parsing a value at line 2 column"}},
    {"null", {"invalid type: null, expected struct Config at line 1 column 4"}},
    {"\"x\"", {"expected struct Config"}},
    {"5", {"invalid type: integer `5`, expected struct Config"}},
    {"true", {"expected struct Config"}},
    {"\xEF\xBB\xBF{}", {"expected value at line 1 column 1"}},
    {"{} x", {"trailing characters at line 1 column 4"}},
    {"{}\n{}", {"trailing characters at line 2 column 1"}},
    {std::string("{}\0", 3), {"trailing characters at line 1 column 3"}},
    {"{\"name\": \"a\"", {"EOF while parsing an object"}},
    {"{\"name\" \"a\"}", {"expected `:`"}},
    {"{\"name\": \"a\",}", {"trailing comma"}},
    {"{name: 1}", {"key must be a string"}},
    {"{\"name\": \"a\" \"role\": 1}", {"expected `,` or `}`"}},
    {"{\"x\": [1 2]}", {"expected `,` or `]`"}},
    {"{\"x\": tru}", {"invalid literal"}},
    {"{\"x\": 01}", {"expected `,` or `}`"}},
    {"{\"x\": -}", {"invalid number"}},
    {"{\"x\": 1.}", {"invalid number"}},
    {"{\"x\": 1e}", {"invalid number"}},
    {"{\"x\": +1}", {"expected value"}},
    {"{\"x\": NaN}", {"expected value"}},
    {"{\"x\": \"a\nb\"}", {"control character"}},
    {"{\"x\": \"\\q\"}", {"invalid escape"}},
    {"{\"x\": \"\\u12G4\"}", {"invalid escape"}},
    {"{\"x\": \"\\ud800\"}", {"lone leading surrogate"}},
    {"{\"x\": \"\\ud800\\u0041\"}", {"lone leading surrogate"}},
    {"{\"x\": \"\\udc00\"}", {"lone trailing surrogate"}},
    {"{\"x\": \"\xFF\"}", {"invalid unicode code point"}},
    {"{\"x\": \"\xC3\"}", {"invalid unicode code point"}},
    {"{\"x\": \"\xED\xA0\x80\"}", {"invalid unicode code point"}},
    {"{\"deep\": " + std::string(200, '[') + std::string(200, ']') + "}", {"recursion limit exceeded"}},
    {"{\"layout\": " + std::string(200, '[') + std::string(200, ']') + "}", {"recursion limit exceeded"}},
    {"{\"layout\": {\"cells\": [}}", {"layout"}},  // not JSON inside the layout: the whole document
    // keys given twice
    {"{\"name\": \"a\", \"name\": \"b\"}", {"duplicate field `name`"}},
    {"{\"layout\": null, \"layout\": null}", {"duplicate field `layout`"}},
    {"{\"options\": {\"ask\": 1, \"ask\": 2}}", {"options: duplicate field \"ask\""}},
    {"{\"options\": {\"remote\": {\"ask\": true, \"ask\": true}}}", {"options.remote: duplicate field `ask`"}},
    {"{\"phones\": [{\"id\": 1, \"id\": 1, \"name\": \"\", \"key_sealed\": \"\"}]}", {"duplicate field `id`"}},
    // node_id
    {"{\"node_id\": -1}", {"node_id: invalid value: integer `-1`, expected u64"}},
    {"{\"node_id\": 1.0}", {"node_id: invalid type: floating point `1.0`, expected u64"}},
    {"{\"node_id\": \"5\"}", {"node_id: invalid type: string \"5\", expected u64"}},
    {"{\"node_id\": null}", {"invalid type: null, expected u64"}},
    {"{\"node_id\": 18446744073709551616}", {"invalid value: integer `18446744073709551616`, expected u64"}},
    {"{\"node_id\": 99999999999999999999999}", {"expected u64"}},
    // role
    {"{\"role\": \"main\"}", {"role: unknown variant \"main\", expected `Main` or `Client`"}},
    {"{\"role\": \"CLIENT\"}", {"`Main` or `Client`"}},
    {"{\"role\": null}", {"role: invalid type: null, expected `Main` or `Client`"}},
    {"{\"role\": 0}", {"`Main` or `Client`"}},
    // other top-level keys
    {"{\"name\": null}", {"name: invalid type: null, expected a string"}},
    {"{\"name\": 5}", {"expected a string"}},
    {"{\"key_sealed\": 5}", {"key_sealed: invalid type: integer `5`, expected a string"}},
    {"{\"remote_password\": true}", {"remote_password", "expected a string"}},
    {"{\"remote_key_sealed\": []}", {"remote_key_sealed: invalid type: array, expected a string"}},
    {"{\"main_epoch\": 2.048e3}", {"main_epoch: invalid type: floating point `2.048e3`, expected u64"}},
    {"{\"off_desk\": null}", {"off_desk: invalid type: null, expected a sequence"}},
    {"{\"off_desk\": [1, -2]}", {"off_desk[1]: invalid value: integer `-2`, expected u64"}},
    {"{\"off_desk\": {}}", {"expected a sequence"}},
    // options
    {"{\"options\": null}", {"options: invalid type: null, expected struct Options"}},
    {"{\"options\": 3}", {"expected struct Options"}},
    {"{\"options\": {\"clipboard_files_max_mb\": 2048.0}}", {"floating point `2048.0`, expected u64"}},
    {"{\"options\": {\"clipboard_files_max_mb\": 2.048e3}}", {"floating point `2.048e3`, expected u64"}},
    {"{\"options\": {\"corner_guard_px\": 2147483648}}",
     {"options.corner_guard_px: invalid value: integer `2147483648`, expected i32"}},
    {"{\"options\": {\"corner_guard_px\": -2147483649}}", {"expected i32"}},
    {"{\"options\": {\"corner_guard_px\": 1e1}}", {"floating point `1e1`, expected i32"}},
    {"{\"options\": {\"switch_delay_ms\": -1}}", {"options.switch_delay_ms: invalid value: integer `-1`, expected u64"}},
    {"{\"options\": {\"clipboard_text\": 1}}", {"options.clipboard_text: invalid type: integer `1`, expected a boolean"}},
    {"{\"options\": {\"clipboard_text\": \"true\"}}", {"expected a boolean"}},
    {"{\"options\": {\"clipboard_text\": null}}", {"invalid type: null, expected a boolean"}},
    {"{\"options\": {\"receive_dir\": 5}}", {"options.receive_dir: invalid type: integer `5`, expected path string"}},
    {"{\"options\": {\"manual_peers\": \"a\"}}", {"options.manual_peers: invalid type: string \"a\", expected a sequence"}},
    {"{\"options\": {\"manual_peers\": [\"a\", 1]}}", {"options.manual_peers[1]: invalid type: integer `1`, expected a string"}},
    {"{\"options\": {\"manual_peers\": null}}", {"expected a sequence"}},
    {"{\"options\": {\"remote\": null}}", {"options.remote: invalid type: null, expected struct RemoteOptions"}},
    {"{\"options\": {\"remote\": {\"relay\": null}}}", {"options.remote.relay: invalid type: null, expected a string"}},
    {"{\"options\": {\"remote\": {\"enabled\": 0}}}", {"expected a boolean"}},
    {"{\"options\": {\"remote\": [true, true, true, \"r\", \"k\", 6]}}",
     {"options.remote: invalid length: more than 5 elements, expected struct RemoteOptions"}},
    {"{\"options\": [true, true, 1, 1, 1, true, null, [], true, {}, false, 0]}", {"more than 11 elements, expected struct Options"}},
    // macs
    {"{\"macs\": {}}", {"macs: invalid type: object, expected a sequence"}},
    {"{\"macs\": [[1, [[0, 1, 2, 3, 4, 5, 6]]]]}", {"more than 6 elements, expected an array of length 6"}},
    {"{\"macs\": [[1, [[0, 1, 2, 3, 4]]]]}", {"macs[0][1][0]: invalid length 5, expected an array of length 6"}},
    {"{\"macs\": [[1, [[0, 1, 2, 3, 4, 256]]]]}", {"macs[0][1][0][5]: invalid value: integer `256`, expected u8"}},
    {"{\"macs\": [[1, [[0, 1, 2, 3, 4, -1]]]]}", {"expected u8"}},
    {"{\"macs\": [[1]]}", {"macs[0]: invalid length 1, expected a tuple of size 2"}},
    {"{\"macs\": [[1, [], 3]]}", {"expected a tuple of size 2"}},
    {"{\"macs\": [{\"a\": 1}]}", {"invalid type: object, expected a tuple of size 2"}},
    {"{\"macs\": [[1, null]]}", {"macs[0][1]: invalid type: null, expected a sequence"}},
    {"{\"macs\": [[1, [\"00:11\"]]]}", {"expected an array of length 6"}},
    // phones
    {"{\"phones\": [{\"id\": 1, \"name\": \"P\"}]}", {"phones[0]: missing field `key_sealed`"}},
    {"{\"phones\": [{\"id\": 1, \"name\": \"P\", \"key_sealed\": null}]}",
     {"phones[0].key_sealed: invalid type: null, expected a string"}},
    {"{\"phones\": [{}]}", {"missing field `id`"}},
    {"{\"phones\": [[1, \"P\"]]}", {"phones[0]: invalid length 2, expected struct PhoneConfig with 3 elements"}},
    {"{\"phones\": [[1, \"P\", \"k\", 4]]}", {"more than 3 elements, expected struct PhoneConfig"}},
    {"{\"phones\": [5]}", {"phones[0]: invalid type: integer `5`, expected struct PhoneConfig"}},
    {"{\"phones\": null}", {"expected a sequence"}},
    // the array form of the whole document
    {"[1, 2]", {"name: invalid type: integer `2`, expected a string"}},
    {"[1, \"\", null, \"Client\", 0, null, {}, [], [], null, null, [], 13]",
     {"invalid length: more than 12 elements, expected struct Config"}},
};

INSTANTIATE_TEST_SUITE_P(Documents, ConfigFaultTest, ::testing::ValuesIn(kDamaged));

TEST(ConfigReadTest, ErrorNamesLineAndColumnOfTheFault) {
  const std::string text = "{\n  \"name\": \"PC\",\n  \"main_epoch\": -7,\n  \"role\": \"Client\"\n}";
  auto c = config_from_json(text);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "main_epoch: invalid value: integer `-7`, expected u64 at line 3 column 18");
  auto dup = config_from_json("{\n\"name\": \"a\",\n   \"name\": \"b\"}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate field `name` at line 3 column 10");
  // Columns count characters, not bytes.
  auto wide = config_from_json("{\"x\": \"\xC3\xA9\xC3\xA9\", \"role\": 1}");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().text(), "role: invalid type: integer `1`, expected `Main` or `Client` at line 1 column 21");
  // Long texts are cut in the error.
  auto long_text = config_from_json("{\"role\": \"" + std::string(500, 'M') + "\"}");
  ASSERT_FALSE(long_text.has_value());
  EXPECT_LT(long_text.error().text().size(), 160u);
}

// ---------------------------------------------------------------------------------------
// Loading and saving

// A fresh folder per test, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tndl-config-test-{:016x}", random_u64());
    fs::create_directories(dir_);
    path_ = dir_ / "data" / "config.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& p) {
    auto bytes = read_file(p);
    EXPECT_TRUE(bytes.has_value()) << p;
    return bytes ? *bytes : std::string();
  }
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, bytes).has_value());
  }
  fs::path bad() const { return dir_ / "data" / "config.json.bad"; }
  fs::path tmp() const { return dir_ / "data" / "config.json.tmp"; }

  // Reads the file with a scripted number of failures first; pauses are only counted.
  config_detail::LoadIo scripted(int failures, std::vector<std::chrono::milliseconds>* pauses,
                                 int* reads, ErrorKind kind = ErrorKind::PermissionDenied) {
    return config_detail::LoadIo{
        [failures, reads, kind](const fs::path& p) -> Result<std::string> {
          if ((*reads)++ < failures) return fail(Error(kind, "The file is in use (os error 32)"));
          return read_file(p);
        },
        [pauses](std::chrono::milliseconds ms) { pauses->push_back(ms); },
    };
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(ConfigFileTest, MissingFolderAndFileGiveFreshSettingsWritten) {
  LogCapture log;
  auto c = Config::try_load(path_);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_NE(c->node_id.value, 0u);
  EXPECT_EQ(*c, [&] {
    Config fresh;
    fresh.node_id = c->node_id;
    return fresh;
  }());
  EXPECT_EQ(read(path_), fresh_text(c->node_id.value));
  EXPECT_EQ(parse_ok(read(path_)), *c);
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigFileTest, ParsedFileIsNeverRewritten) {
  put(path_, "{}");
  const Config a = Config::load(path_);
  const Config b = Config::load(path_);
  EXPECT_NE(a.node_id, b.node_id);
  EXPECT_EQ(read(path_), "{}");

  // A faulty layout is no damage: nothing logged, nothing written.
  LogCapture log;
  const std::string text = R"({"node_id": 4, "layout": {"cells": [], "main": 1}})";
  put(path_, text);
  auto c = Config::try_load(path_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->node_id.value, 4u);
  EXPECT_FALSE(c->layout.has_value());
  EXPECT_EQ(read(path_), text);
  EXPECT_FALSE(fs::exists(bad()));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigFileTest, DamagedFilesAreSetAsideAndReplacedByFreshSettings) {
  const std::string damaged[] = {
      "",
      "null",
      "\xEF\xBB\xBF{\"node_id\": 5}",
      "{\"node_id\": 5}x",
      std::string("{\"node_id\": 5}\0", 15),
      "[]]",
      "{\"role\": \"main\"}",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    put(path_, text);
    LogCapture log;
    auto c = Config::try_load(path_);
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->node_id.value, 5u);
    EXPECT_EQ(c->role, Role::Client);
    EXPECT_EQ(read(bad()), text);
    EXPECT_EQ(read(path_), fresh_text(c->node_id.value));
    const auto errors = log.messages(Level::Error, kTarget);
    ASSERT_EQ(errors.size(), 1u);
    auto parse_error = config_from_json(text);
    ASSERT_FALSE(parse_error.has_value());
    EXPECT_EQ(errors[0], "settings file is damaged (" + parse_error.error().text() + "); starting with fresh settings");
    EXPECT_NE(errors[0].find(" at line "), std::string::npos);
  }
}

TEST_F(ConfigFileTest, NewerDamagedFileReplacesTheOlderBadFile) {
  put(bad(), "older damage");
  put(path_, "newer damage");
  ASSERT_TRUE(Config::try_load(path_).has_value());
  EXPECT_EQ(read(bad()), "newer damage");
}

TEST_F(ConfigFileTest, DamagedFileThatCannotBeSetAsideIsKept) {
  // Writing fresh settings over it would lose the only copy.
  fs::create_directories(bad() / "in-the-way");
  put(path_, "{\"node_id\": 4242, \"name\": \"mine\",");
  LogCapture log;
  bool kept = false;
  auto c = Config::try_load(path_, &kept);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(kept);
  EXPECT_EQ(c->node_id.value, 4242u) << "the id still readable in the damaged text";
  EXPECT_EQ(c->name, "");
  EXPECT_EQ(read(path_), "{\"node_id\": 4242, \"name\": \"mine\",");
  EXPECT_FALSE(fs::exists(tmp()));
  const auto errors = log.messages(Level::Error, kTarget);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("settings file is damaged"), std::string::npos);
  EXPECT_NE(errors[1].find("cannot move the damaged settings file to "), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("config.json.bad"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("(os error "), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("it is kept"), std::string::npos) << errors[1];

  // Config::load tells the same; a load that keeps nothing says so.
  kept = false;
  EXPECT_EQ(Config::load(path_, &kept).node_id.value, 4242u);
  EXPECT_TRUE(kept);
  put(path_, "{\"node_id\": 5}");
  ASSERT_TRUE(Config::try_load(path_, &kept).has_value());
  EXPECT_FALSE(kept);
}

TEST_F(ConfigFileTest, KeptDamagedFileGivesTheSameIdAtEveryStart) {
  fs::create_directories(bad() / "in-the-way");
  put(path_, std::string("\0\x01 no id in here {", 18));
  bool kept = false;
  auto first = Config::try_load(path_, &kept);
  auto second = Config::try_load(path_, &kept);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(kept);
  EXPECT_NE(first->node_id.value, 0u);
  EXPECT_EQ(first->node_id, second->node_id);
  put(path_, "another damaged file {");
  auto other = Config::try_load(path_, &kept);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->node_id, first->node_id);
}

TEST(DamagedSettingsIdTest, SalvagesTheNodeIdElseDerivesOneFromTheBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t id;  // 0: derived from the bytes
  };
  const Case cases[] = {
      {"cut after the id", "{\"node_id\": 77, \"name\": \"PC", 77},
      {"white space around the colon", "{\"node_id\" \r\n:\t 88}", 88},
      {"at the very end", "{\"node_id\":99", 99},
      {"largest id", "{\"node_id\": 18446744073709551615,", 18446744073709551615u},
      {"first key without a number, a later one with it", "{\"node_id\": \"x\", \"node_id\": 9", 9},
      {"nested deeper still found", "{\"x\": {\"node_id\": 31}", 31},
      {"zero is no id", "{\"node_id\": 0,", 0},
      {"too large for 64 bits", "{\"node_id\": 18446744073709551616,", 0},
      {"negative", "{\"node_id\": -5,", 0},
      {"quoted number", "{\"node_id\": \"12\",", 0},
      {"fraction", "{\"node_id\": 12.5,", 0},
      {"exponent", "{\"node_id\": 1e3,", 0},
      {"no colon", "{\"node_id\" 12,", 0},
      {"another key ending in node_id", "{\"my_node_id\": 12,", 0},
      {"escaped quotes inside a text", "{\"name\": \"\\\"node_id\\\": 12\",", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    const NodeId id = config_detail::node_id_of_damaged(c.text);
    if (c.id != 0) {
      EXPECT_EQ(id.value, c.id) << c.name;
    } else {
      EXPECT_NE(id.value, 0u) << c.name;
      EXPECT_EQ(id, config_detail::node_id_of_damaged(c.text)) << c.name << ": the same bytes give the same id";
      EXPECT_NE(id, config_detail::node_id_of_damaged(c.text + " ")) << c.name << ": other bytes, another id";
    }
  }
}

TEST_F(ConfigFileTest, SavingWaitsUntilTheKeptDamagedFileCanBeSetAside) {
  fs::create_directories(bad() / "in-the-way");
  const std::string damaged = "{\"node_id\": 606, \"role\": \"Ma";
  put(path_, damaged);
  bool kept = false;
  auto c = Config::try_load(path_, &kept);
  ASSERT_TRUE(c && kept);

  // Still in the way: no saving, and the damaged file stays where it is.
  EXPECT_FALSE(set_damaged_settings_aside(path_));
  EXPECT_EQ(read(path_), damaged);

  // Once the way is free, the damaged file goes aside and the settings can be saved.
  fs::remove_all(bad());
  LogCapture log;
  EXPECT_TRUE(set_damaged_settings_aside(path_));
  EXPECT_EQ(read(bad()), damaged);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(log.messages(Level::Info, kTarget).size(), 1u);
  c->name = "saved at last";
  ASSERT_TRUE(write_json_atomic(*c, path_).has_value());
  auto again = Config::try_load(path_, &kept);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(kept);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(again->node_id.value, 606u);

  // Nothing at the path any more: nothing to keep.
  fs::remove(path_);
  EXPECT_TRUE(set_damaged_settings_aside(path_));
}

TEST_F(ConfigFileTest, DamagedFileGoneBeforeItIsSetAsideNeedsNoKeeping) {
  LogCapture log;
  config_detail::LoadIo io{
      [](const fs::path&) -> Result<std::string> { return std::string("{"); },
      [](std::chrono::milliseconds) {},
  };
  auto c = config_detail::try_load(path_, io);  // nothing on disk to move
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(read(path_), fresh_text(c->node_id.value));
  EXPECT_EQ(log.messages(Level::Error, kTarget).size(), 1u);
}

TEST_F(ConfigFileTest, ReadThatSucceedsOnTheFourthTryWarnsOnce) {
  put(path_, R"({"node_id": 77})");
  LogCapture log;
  std::vector<std::chrono::milliseconds> pauses;
  int reads = 0;
  auto c = config_detail::try_load(path_, scripted(3, &pauses, &reads));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->node_id.value, 77u);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250)));
  EXPECT_EQ(log.messages(Level::Warn, kTarget),
            std::vector<std::string>{"cannot read settings yet (The file is in use (os error 32)); trying again"});
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

TEST_F(ConfigFileTest, FileThatStaysUnreadableIsAnErrorAndIsLeftAlone) {
  put(path_, "{\"name\": \"keep me\"}");
  {
    LogCapture log;
    std::vector<std::chrono::milliseconds> pauses;
    int reads = 0;
    auto c = config_detail::try_load(path_, scripted(1000, &pauses, &reads));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), "The file is in use (os error 32)");
    EXPECT_EQ(c.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(reads, 20);
    EXPECT_EQ(pauses.size(), 19u);
    EXPECT_EQ(log.messages(Level::Warn, kTarget).size(), 1u);
    EXPECT_TRUE(log.messages(Level::Error).empty());
  }
  {
    LogCapture log;
    std::vector<std::chrono::milliseconds> pauses;
    int reads = 0;
    const Config c = config_detail::load(path_, scripted(1000, &pauses, &reads));
    EXPECT_NE(c.node_id.value, 0u);
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(reads, 20);
    EXPECT_EQ(log.messages(Level::Error, kTarget),
              std::vector<std::string>{"cannot read settings: The file is in use (os error 32)"});
  }
  EXPECT_EQ(read(path_), "{\"name\": \"keep me\"}");
  EXPECT_FALSE(fs::exists(bad()));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(ConfigFileTest, ExistingPathThatCannotBeReadIsNeverOverwritten) {
  // A folder where the file should be: the system refuses every read.
  fs::create_directories(path_ / "inside");
  LogCapture log;
  std::vector<std::chrono::milliseconds> pauses;
  config_detail::LoadIo io = config_detail::LoadIo::system();
  io.pause = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
  auto c = config_detail::try_load(path_, io);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text().find("(os error "), std::string::npos) << c.error().text();
  EXPECT_EQ(pauses.size(), 19u);
  const Config fresh = config_detail::load(path_, io);
  EXPECT_NE(fresh.node_id.value, 0u);
  EXPECT_TRUE(fs::is_directory(path_ / "inside"));
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(ConfigFileTest, FileGoneDuringTheRetriesGivesFreshSettings) {
  std::vector<std::chrono::milliseconds> pauses;
  int reads = 0;
  config_detail::LoadIo io{
      [&](const fs::path&) -> Result<std::string> {
        if (reads++ < 2) return fail(Error(ErrorKind::PermissionDenied, "busy"));
        return fail(Error(ErrorKind::NotFound, "gone"));
      },
      [&](std::chrono::milliseconds ms) { pauses.push_back(ms); },
  };
  auto c = config_detail::try_load(path_, io);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(read(path_), fresh_text(c->node_id.value));
}

TEST_F(ConfigFileTest, FreshSettingsThatCannotBeSavedStillServe) {
  put(dir_ / "blocker", "a file where the data folder should be");
  const fs::path path = dir_ / "blocker" / "config.json";
  LogCapture log;
  config_detail::LoadIo io{
      [](const fs::path&) -> Result<std::string> { return fail(Error(ErrorKind::NotFound, "missing")); },
      [](std::chrono::milliseconds) {},
  };
  auto c = config_detail::try_load(path, io);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->node_id.value, 0u);
  const auto errors = log.messages(Level::Error, kTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("cannot save settings: ", 0), 0u) << errors[0];
}

TEST_F(ConfigFileTest, SaveReplacesTheFileWhole) {
  put(path_, std::string(10000, 'x'));
  const Config c = everything_set();
  ASSERT_TRUE(write_json_atomic(c, path_).has_value());
  EXPECT_EQ(read(path_), write_ok(c));
  EXPECT_FALSE(fs::exists(tmp()));
  auto back = Config::try_load(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// Code of the user puts a link at the temporary file's name, at the settings file's name or
// at the data folder below its root: a save writes through none of them, and what they name
// stays as it was.
TEST_F(ConfigFileTest, ASaveWritesThroughNoLinkAtItsNamesOrItsFolder) {
  const fs::path victim = dir_ / "victim.txt";
  put(victim, "victim");
  std::error_code ec;
  fs::create_directories(path_.parent_path());
  fs::create_symlink(victim, tmp(), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const Config c = everything_set();
  ASSERT_TRUE(write_json_atomic(c, path_).has_value());
  EXPECT_EQ(read(victim), "victim");
  EXPECT_EQ(read(path_), write_ok(c));
  fs::remove(path_);
  fs::create_symlink(victim, path_);
  ASSERT_TRUE(write_json_atomic(c, path_).has_value());
  EXPECT_EQ(read(victim), "victim");
  EXPECT_EQ(fs::symlink_status(path_).type(), fs::file_type::regular);
  // The data folder itself, below the root of the user's places.
  set_user_place_roots({dir_});
  struct RootsAfter {
    ~RootsAfter() { set_user_place_roots({}); }
  } roots_after;
  fs::create_directories(dir_ / "elsewhere");
  fs::remove_all(dir_ / "data");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "data");
  const auto refused = write_json_atomic(c, path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied) << refused.error().text();
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(ConfigFileTest, SaveNamesTheTemporaryFileAfterThePath) {
  const fs::path other = dir_ / "agent" / "settings";
  ASSERT_TRUE(write_json_atomic(Config::fresh(), other).has_value());
  EXPECT_TRUE(fs::is_regular_file(other));
  // A failed rename shows where the temporary file went.
  fs::create_directories(dir_ / "x" / "copy.txt" / "in-the-way");
  EXPECT_FALSE(write_json_atomic(Config::fresh(), dir_ / "x" / "copy.txt").has_value());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "x" / "copy.json.tmp"));
}

TEST_F(ConfigFileTest, AGuardThatRefusesKeepsTheFileAndOneThatWritesMakesTheFileItsWay) {
  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  // A copy without elevation finds the file of the elevated app: nothing is written, and the
  // error says why in the guard's words.
  const Config before = everything_set();
  ASSERT_TRUE(write_json_atomic(before, path_).has_value());
  std::vector<fs::path> asked;
  set_settings_file_guard(SettingsFileGuard{[&](const fs::path& p) -> std::optional<std::string> {
                                              asked.push_back(p);
                                              return "only as administrator";
                                            },
                                            {},
                                            {},
                                            {}});
  EXPECT_EQ(settings_save_refusal(path_), std::optional<std::string>("only as administrator"));
  auto refused = write_json_atomic(Config::fresh(), path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().text(), "only as administrator");
  EXPECT_EQ(asked.back(), path_);
  EXPECT_EQ(read(path_), write_ok(before));
  EXPECT_FALSE(fs::exists(tmp()));

  // The elevated app labels the temporary file, made anew (a leftover one goes first) and
  // written, before it replaces the file.
  std::vector<ItemIdentity> made;
  const Config after = Config::fresh();
  set_settings_file_guard(SettingsFileGuard{{}, [&](File& file) -> Status {
                                              auto id = file.identity();
                                              if (id) made.push_back(*id);
                                              EXPECT_EQ(read(tmp()), write_ok(after));
                                              return {};
                                            },
                                            {},
                                            {}});
  put(tmp(), "left by a save that failed");
  ASSERT_TRUE(write_json_atomic(after, path_).has_value());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(item_identity(path_).value_or(ItemIdentity{}), made.front());
  EXPECT_EQ(read(path_), write_ok(after));
  EXPECT_EQ(settings_save_refusal(path_), std::nullopt);

  // Without a guard the file is written as any file.
  set_settings_file_guard({});
  ASSERT_TRUE(write_json_atomic(before, path_).has_value());
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(read(path_), write_ok(before));
}

TEST_F(ConfigFileTest, AFileTheGuardDoesNotTrustGivesNoFarAccessNorKeysOfItsOwnAndStaysAsItIs) {
  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  const Config planted = everything_set();
  ASSERT_TRUE(write_json_atomic(planted, path_).has_value());
  const std::string bytes = read(path_);

  std::vector<std::string> asked;
  bool trusted = false;
  SettingsFileGuard guard;
  guard.far_access_refusal = [&](const fs::path& p, std::string_view b) -> std::optional<std::string> {
    EXPECT_EQ(p, path_);
    asked.emplace_back(b);
    if (trusted) return std::nullopt;
    return "settings: not taken from it";
  };
  // What the guarded process saved last, where code without its rights cannot change it.
  std::optional<Config> saved_last;
  int asked_last = 0;
  guard.saved_last = [&] {
    ++asked_last;
    return saved_last;
  };
  set_settings_file_guard(guard);

  LogCapture log;
  const Config loaded = Config::try_load(path_).value();
  EXPECT_EQ(asked, std::vector<std::string>{bytes});
  EXPECT_EQ(log.count(Level::Warn, "settings: not taken from it"), 1);
  // What gives access from afar is at its defaults, and nothing names an office, a remote-access
  // key or PCs to send beacons to: none was saved before. Everything else is as the file says.
  Config expected = planted;
  expected.phones.clear();
  expected.options.remote.enabled = false;
  expected.options.remote.ask = true;
  expected.options.remote.full_control = true;
  expected.remote_password.reset();
  expected.options.receive_dir.reset();
  expected.options.allow_unsigned_updates = false;
  EXPECT_EQ(without_far_access(planted), expected);
  expected.key_sealed.reset();
  expected.remote_key_sealed.reset();
  expected.options.manual_peers.clear();
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(asked_last, 1);
  EXPECT_EQ(loaded.options.remote.relay, planted.options.remote.relay);
  EXPECT_EQ(loaded.options.remote.relay_key, planted.options.remote.relay_key);
  // The file is left as it is until the settings are saved.
  EXPECT_EQ(read(path_), bytes);

  // Those three come from the settings saved last, and only those.
  Config last = Config::fresh();
  last.key_sealed = "d00d";
  last.remote_key_sealed = "beef";
  last.options.manual_peers = {"10.0.0.5"};
  last.phones = {PhoneConfig{5, "kept", "aa"}};
  last.options.remote.enabled = true;
  saved_last = last;
  expected.key_sealed = "d00d";
  expected.remote_key_sealed = "beef";
  expected.options.manual_peers = {"10.0.0.5"};
  EXPECT_EQ(Config::try_load(path_).value(), expected);
  EXPECT_EQ(untrusted_file_settings(planted, last), expected);

  trusted = true;
  EXPECT_EQ(Config::try_load(path_).value(), planted);
  EXPECT_EQ(log.count(Level::Warn, "settings: not taken from it"), 2);
  EXPECT_EQ(asked_last, 2);
  // A damaged or missing file is not asked about: fresh settings give no far access anyway.
  put(path_, "{ damaged");
  (void)Config::try_load(path_);
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(ConfigFileTest, TheGuardIsToldOfEverySaveThatReplacedTheFileAndOfNoOther) {
  struct NoGuardAfter {
    ~NoGuardAfter() { set_settings_file_guard({}); }
  } no_guard_after;
  std::vector<std::pair<fs::path, std::string>> told;
  SettingsFileGuard guard;
  guard.saved = [&](const fs::path& p, std::string_view bytes) { told.emplace_back(p, std::string(bytes)); };
  set_settings_file_guard(guard);

  const Config c = everything_set();
  ASSERT_TRUE(write_json_atomic(c, path_).has_value());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, path_);
  EXPECT_EQ(told[0].second, read(path_));
  // The fresh settings a load writes for a missing file are a save too.
  fs::remove(path_);
  const Config fresh = Config::try_load(path_).value();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].second, write_ok(fresh));
  // A save whose rename fails did not replace the file.
  const fs::path blocked = dir_ / "blocked" / "config.json";
  fs::create_directories(blocked / "in-the-way");
  EXPECT_FALSE(write_json_atomic(c, blocked).has_value());
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(ConfigFileTest, FailedRenameLeavesTheOldFileAndTheTemporaryFile) {
  fs::create_directories(path_ / "in-the-way");
  const Config c = Config::fresh();
  auto saved = write_json_atomic(c, path_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().text().find("(os error "), std::string::npos) << saved.error().text();
  EXPECT_TRUE(fs::is_directory(path_ / "in-the-way"));
  EXPECT_EQ(read(tmp()), write_ok(c));
}

TEST_F(ConfigFileTest, SaveThatCannotSerialiseWritesNothing) {
  put(path_, "{\"name\": \"old\"}");
  Config c = Config::fresh();
  c.options.receive_dir = not_unicode_path("in");
  auto saved = write_json_atomic(c, path_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read(path_), "{\"name\": \"old\"}");
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(ConfigFileTest, SaveThatCannotCreateTheFolderFails) {
  put(dir_ / "blocker", "file");
  auto saved = write_json_atomic(Config::fresh(), dir_ / "blocker" / "sub" / "config.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().text().find("(os error "), std::string::npos) << saved.error().text();
}

// Sealed values travel through the file unchanged and open again only where they were sealed.
TEST_F(ConfigFileTest, SealedValuesRoundTripThroughTheFile) {
  testing::FakePlatform user("alice");
  const std::string office_key = "ABCD-EFGH-JKMN-PQRS";
  const Bytes clear(office_key.begin(), office_key.end());
  auto sealed = user.seal_key(clear);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_NE(*sealed, clear);

  Config c = Config::fresh();
  c.key_sealed = hex(*sealed);
  c.phones = {PhoneConfig{9, "Phone", hex(*user.seal_key(Bytes{1, 2, 3}))}};
  ASSERT_TRUE(write_json_atomic(c, path_).has_value());
  EXPECT_EQ(read(path_).find(office_key), std::string::npos);

  auto back = Config::try_load(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->key_sealed, c.key_sealed);
  EXPECT_EQ(user.unseal_key(unhex(*back->key_sealed)), clear);
  EXPECT_EQ(user.unseal_key(unhex(back->phones.at(0).key_sealed)), (Bytes{1, 2, 3}));
  EXPECT_FALSE(testing::FakePlatform("bob").unseal_key(unhex(*back->key_sealed)).has_value());
}

TEST(FakePlatformTest, SealsReversiblyRefusesOnDemandAndRecordsCalls) {
  testing::FakePlatform p;
  const Bytes secret{0, 1, 2, 0xFF, 'k'};
  auto sealed = p.seal_key(secret);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_GT(sealed->size(), secret.size());
  const std::size_t head = sealed->size() - secret.size();
  for (std::size_t i = 0; i < secret.size(); ++i) EXPECT_NE((*sealed)[head + i], secret[i]);
  EXPECT_EQ(p.unseal_key(*sealed), secret);
  EXPECT_EQ(p.unseal_key(Bytes{}), std::nullopt);
  Bytes damaged = *sealed;
  damaged[0] ^= 1;
  EXPECT_EQ(p.unseal_key(damaged), std::nullopt);
  EXPECT_EQ(p.seal_key(Bytes{}).has_value(), true);

  p.refuse_seal(true);
  EXPECT_FALSE(p.seal_key(secret).has_value());
  p.refuse_unseal(true);
  EXPECT_FALSE(p.unseal_key(*sealed).has_value());

  p.settings_saved(Config::fresh());
  EXPECT_EQ(p.call_count("seal_key"), 3);
  EXPECT_EQ(p.call_count("unseal_key"), 4);
  EXPECT_EQ(p.calls().back(), "settings_saved");
  EXPECT_EQ(p.saved_settings().size(), 1u);
  EXPECT_EQ(p.sealed_secrets().front(), secret);
}

}  // namespace
}  // namespace tndl
