// The agent's copy of the settings: what it holds, when it is written again, and when it is
// removed. Sealing is a stand-in here (a scope prefix before the bytes), the files are real.
// Runs natively and under Wine.

#include <gtest/gtest.h>

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/agent/portable/settings_copy.hpp"

namespace tndl::win {
namespace {

using testing::LogCapture;
using testing::ScratchDir;

constexpr const char* kWritten = "agent: settings kept up to date (it stands in for this PC at the sign-in screen)";
constexpr const char* kMainLine = "agent: this is the main PC, the agent does not stand in for it";

// "U" seals for the user (what the app's settings hold), "M" for the machine. Unsealing opens
// both, as Windows does for the user who sealed; a blob starting with "X" never opens.
Bytes seal_as(char scope, std::span<const std::uint8_t> secret) {
  Bytes out(secret.size() + 1);
  out[0] = static_cast<std::uint8_t>(scope);
  std::copy(secret.begin(), secret.end(), out.begin() + 1);
  return out;
}
std::string user_sealed(std::string_view text) {
  return hex_string(seal_as('U', {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}
std::optional<std::string> opened(const std::optional<std::string>& sealed_hex, char scope) {
  if (!sealed_hex) return std::nullopt;
  auto bytes = hex_decode(*sealed_hex);
  if (!bytes || bytes->empty() || (*bytes)[0] != scope) return std::nullopt;
  return std::string(bytes->begin() + 1, bytes->end());
}

struct SettingsCopyTest : ::testing::Test {
  SettingsCopyTest() {
    crypt.seal_machine = [this](std::span<const std::uint8_t> s) -> std::optional<Bytes> {
      ++seals;
      if (machine_refuses) return std::nullopt;
      return seal_as('M', s);
    };
    crypt.unseal = [](std::span<const std::uint8_t> s) -> std::optional<Bytes> {
      if (s.empty() || (s[0] != 'U' && s[0] != 'M')) return std::nullopt;
      return Bytes(s.begin() + 1, s.end());
    };
    files.copy_path = dir / "agent" / "config.json";
    files.exists = [](const std::filesystem::path& p) { return std::filesystem::exists(p); };
    files.remove = [](const std::filesystem::path& p) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      return !std::filesystem::exists(p);
    };
    files.ensure_folder = [this]() -> Status {
      std::error_code ec;
      std::filesystem::create_directories(dir / "agent" / "logs", ec);
      if (ec) return fail(ec.message());
      return {};
    };
    files.write = [this](const Config& c, const std::filesystem::path& p) -> Status {
      ++writes;
      return write_json_atomic(c, p);
    };

    settings.node_id = NodeId{0x1234};
    settings.name = "Front desk";
    settings.key_sealed = user_sealed("ABCD-EFGH-JKMN-PQRS");
    settings.role = Role::Client;
    settings.main_epoch = 9;
    settings.layout = Layout{};
    settings.options.clipboard_text = false;
    settings.options.corner_guard_px = 33;
    settings.options.switch_delay_ms = 400;
    settings.options.manual_peers = {"10.0.0.9"};
    settings.options.receive_dir = std::filesystem::path("elsewhere");
    settings.options.share_screen_preview = false;
    settings.options.remote.enabled = true;
    settings.options.remote.relay = "relay.example:443";
    settings.macs = {{NodeId{5}, {MacAddress{1, 2, 3, 4, 5, 6}}}};
    settings.phones = {PhoneConfig{1, "Anna's phone", user_sealed("phone-key-1")},
                       PhoneConfig{2, "Old phone", hex_string(Bytes{'X', 1, 2})},
                       PhoneConfig{3, "Ben's phone", user_sealed("phone-key-3")}};
    settings.remote_key_sealed = hex_string(seal_as('U', Bytes(64, 0x42)));
    settings.remote_password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    settings.off_desk = {NodeId{77}};
  }

  void sync() { keeper.sync(settings, crypt, files); }
  Config copy() const { return config_from_json(read_file(files.copy_path).value()).value(); }

  ScratchDir dir;
  AgentKeyCrypt crypt;
  AgentCopyFiles files;
  AgentCopyKeeper keeper;
  Config settings;
  int writes = 0;
  int seals = 0;
  bool machine_refuses = false;
};

TEST_F(SettingsCopyTest, TheCopyHoldsIdentityAndKeysSealedForTheMachineAndNothingElse) {
  LogCapture log;
  sync();
  ASSERT_EQ(writes, 1);
  EXPECT_EQ(log.count(Level::Info, kWritten), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "agent" / "logs"));
  const Config c = copy();
  EXPECT_EQ(c.node_id, settings.node_id);
  EXPECT_EQ(c.name, "Front desk");
  EXPECT_EQ(opened(c.key_sealed, 'M'), "ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(c.role, Role::Client);
  EXPECT_EQ(c.main_epoch, 0u);
  EXPECT_FALSE(c.layout.has_value());
  Options expected_options;
  expected_options.share_screen_preview = false;
  expected_options.remote = settings.options.remote;
  EXPECT_EQ(c.options, expected_options);
  EXPECT_EQ(c.macs, settings.macs);
  // The phone whose key does not open here is left out; the others keep their order.
  ASSERT_EQ(c.phones.size(), 2u);
  EXPECT_EQ(c.phones[0].id, 1u);
  EXPECT_EQ(c.phones[0].name, "Anna's phone");
  EXPECT_EQ(opened(c.phones[0].key_sealed, 'M'), "phone-key-1");
  EXPECT_EQ(c.phones[1].id, 3u);
  EXPECT_EQ(opened(c.phones[1].key_sealed, 'M'), "phone-key-3");
  EXPECT_EQ(opened(c.remote_key_sealed, 'M'), std::string(64, 0x42));
  EXPECT_EQ(c.remote_password, settings.remote_password);
  EXPECT_TRUE(c.off_desk.empty());
  // The role and desk are the copy's own whatever the settings hold.
  settings.main_epoch = 12;
  settings.name = "Front desk 2";
  sync();
  EXPECT_EQ(copy().main_epoch, 0u);
}

TEST_F(SettingsCopyTest, OnlyFingerprintedChangesWriteTheCopyAgain) {
  sync();
  ASSERT_EQ(writes, 1);
  struct Change {
    const char* what;
    std::function<void(Config&)> apply;
    bool rewrites;
  };
  const Change changes[] = {
      {"the desk", [](Config& c) { c.layout.reset(); }, false},
      {"the network card list", [](Config& c) { c.macs.push_back({NodeId{6}, {}}); }, false},
      {"another option", [](Config& c) { c.options.corner_guard_px = 2; }, false},
      {"the main epoch", [](Config& c) { c.main_epoch = 40; }, false},
      {"the name", [](Config& c) { c.name = "Reception"; }, true},
      {"a phone's name", [](Config& c) { c.phones[0].name = "Anna"; }, true},
      {"a phone removed", [](Config& c) { c.phones.pop_back(); }, true},
      {"the password", [](Config& c) { c.remote_password.reset(); }, true},
      {"remote enabled", [](Config& c) { c.options.remote.enabled = false; }, true},
      {"remote ask", [](Config& c) { c.options.remote.ask = !c.options.remote.ask; }, true},
      {"remote full control", [](Config& c) { c.options.remote.full_control = !c.options.remote.full_control; }, true},
      {"the relay", [](Config& c) { c.options.remote.relay = "other:1"; }, true},
      {"the relay key", [](Config& c) { c.options.remote.relay_key = std::string(64, 'a'); }, true},
      {"the screen previews", [](Config& c) { c.options.share_screen_preview = true; }, true},
      {"the remote key", [](Config& c) { c.remote_key_sealed = hex_string(seal_as('U', Bytes(64, 1))); }, true},
      {"the office key", [](Config& c) { c.key_sealed = user_sealed("QRST-VWXY-Z012-3456"); }, true},
      {"the node id", [](Config& c) { c.node_id = NodeId{99}; }, true},
  };
  for (const Change& change : changes) {
    const int before = writes;
    const int sealed_before = seals;
    change.apply(settings);
    sync();
    EXPECT_EQ(writes - before, change.rewrites ? 1 : 0) << change.what;
    // A copy that is current costs no sealing.
    if (!change.rewrites) {
      EXPECT_EQ(seals, sealed_before) << change.what;
    }
  }
  // The network card list goes along with any copy that is written.
  EXPECT_EQ(copy().macs, settings.macs);
}

TEST_F(SettingsCopyTest, ACopyDeletedByHandIsWrittenAgain) {
  sync();
  std::filesystem::remove(files.copy_path);
  sync();
  EXPECT_EQ(writes, 2);
  EXPECT_TRUE(std::filesystem::exists(files.copy_path));
}

TEST_F(SettingsCopyTest, TheMainPCHasNoCopy) {
  LogCapture log;
  settings.role = Role::Main;
  sync();  // no copy yet: nothing removed, no line
  EXPECT_EQ(log.count(Level::Info, kMainLine), 0);
  settings.role = Role::Client;
  sync();
  ASSERT_TRUE(std::filesystem::exists(files.copy_path));
  settings.role = Role::Main;
  sync();
  sync();
  EXPECT_FALSE(std::filesystem::exists(files.copy_path));
  EXPECT_EQ(log.count(Level::Info, kMainLine), 1);
  EXPECT_EQ(keeper.remembered(), std::nullopt);
  // A client again: written at the next save, since the fingerprint was forgotten.
  settings.role = Role::Client;
  sync();
  EXPECT_EQ(writes, 2);
}

TEST_F(SettingsCopyTest, NoOfficeKeyRemovesTheCopyAndAKeyThatDoesNotOpenKeepsIt) {
  // A PC without an office key gets no copy.
  const auto key = settings.key_sealed;
  settings.key_sealed.reset();
  sync();
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(std::filesystem::exists(files.copy_path));

  settings.key_sealed = key;
  sync();
  ASSERT_EQ(writes, 1);
  // A key this user cannot open: nothing written, nothing removed, nothing logged.
  settings.key_sealed = hex_string(Bytes{'X', 9});
  {
    LogCapture log;
    sync();
    EXPECT_TRUE(log.records().empty());
  }
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(std::filesystem::exists(files.copy_path));
  // The office key removed (the PC left its office): the copy with the old key goes.
  settings.key_sealed.reset();
  LogCapture log;
  sync();
  EXPECT_FALSE(std::filesystem::exists(files.copy_path));
  EXPECT_EQ(log.count(Level::Info, "agent: this PC has no office key, the agent does not stand in for it"), 1);
}

TEST_F(SettingsCopyTest, FailuresWriteNothingAndAreTriedAgain) {
  // The machine scope refuses: no copy, and nothing remembered.
  machine_refuses = true;
  sync();
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(keeper.remembered(), std::nullopt);
  machine_refuses = false;

  // The file cannot be written: a DEBUG line, and the next call tries again.
  std::filesystem::create_directories(files.copy_path.parent_path());
  std::filesystem::create_directories(files.copy_path);  // a folder in the file's place
  {
    LogCapture log;
    sync();
    EXPECT_TRUE(log.contains(Level::Debug, "agent: settings not written ("));
    EXPECT_EQ(log.count(Level::Info, kWritten), 0);
  }
  EXPECT_EQ(keeper.remembered(), std::nullopt);
  std::filesystem::remove(files.copy_path);
  sync();
  EXPECT_TRUE(std::filesystem::is_regular_file(files.copy_path));
  EXPECT_TRUE(keeper.remembered().has_value());
}

TEST(AgentCopyFingerprintTest, SecretsThatUnsealAlikeGiveOneFingerprint) {
  // Sealing is randomised on Windows: the fingerprint is of the opened keys, not of their
  // sealed texts.
  AgentKeyCrypt crypt;
  crypt.unseal = [](std::span<const std::uint8_t> s) -> std::optional<Bytes> { return Bytes(s.begin() + 1, s.end()); };
  Config a;
  a.key_sealed = hex_string(Bytes{'1', 'K'});
  Config b = a;
  b.key_sealed = hex_string(Bytes{'2', 'K'});
  auto sa = unseal_agent_secrets(a, crypt);
  auto sb = unseal_agent_secrets(b, crypt);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(agent_copy_fingerprint(a, *sa), agent_copy_fingerprint(b, *sb));
  // A text that is not UTF-8 or hexadecimal does not open.
  EXPECT_EQ(unseal_key_text(hex_string(Bytes{'1', 0xFF}), crypt), std::nullopt);
  EXPECT_EQ(unseal_key_text("zz", crypt), std::nullopt);
}

}  // namespace
}  // namespace tndl::win
