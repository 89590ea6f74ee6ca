// Program versions and the checks of a received program file, from tables, with readers that
// stand in for Windows' signer and version readers.

#include <gtest/gtest.h>

#include <map>

#include "tndl/core/update/checks.hpp"
#include "tndl/core/update/hooks.hpp"
#include "tndl/proto/testing/log_capture.hpp"

namespace tndl {
namespace {

using testing::LogCapture;
using Numbers = std::vector<std::uint64_t>;

TEST(VersionTest, TextsBecomeNumbers) {
  const struct {
    std::string_view text;
    Numbers numbers;
  } cases[] = {
      {"0.9.4", {0, 9, 4}},
      {"0.9.4-beta.2", {0, 9, 4}},
      {"1..2", {1, 0, 2}},
      {"", {0}},
      {"+7.+8", {7, 8}},
      {"++7", {0}},
      {"1.x", {1, 0}},
      {" 1", {0}},
      {"18446744073709551615", {18446744073709551615u}},
      {"18446744073709551616", {0}},
      {"-", {0}},
      {"3.", {3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.numbers) << "\"" << c.text << "\"";
}

TEST(VersionTest, NewerIsDecidedByNumbersThenLength) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool newer;
  } cases[] = {
      {"0.9.10", "0.9.4", true},  // numbers, not text
      {"0.9.4", "0.9.10", false},
      {"0.9.4", "0.9.4", false},
      {"0.9.4.0", "0.9.4", true},  // the longer list
      {"0.9.4", "0.9.4.0", false},
      {"0.9.4-beta", "0.9.4", false},  // the suffix is dropped
      {"1.x", "0.9.4", true},
      {"", "0.0", false},
      {"0.0", "", true},
      {"0.9.5", "0.9.4", true},
      {"0.9.3", "0.9.4", false},
      {"0.9.4.1", "0.9.4", true},
      {"1", "0.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.newer) << c.a << " against " << c.b;
}

ProgramSigner signer(std::string text, std::uint8_t cert) {
  ProgramSigner s;
  s.text = std::move(text);
  s.certificate.fill(cert);
  return s;
}

// Readers that answer per file.
struct FakeReaders {
  std::map<std::filesystem::path, SignerResult> signers;
  std::map<std::filesystem::path, Result<std::string>> versions;
  SignerReader signer_reader() const {
    return [this](const std::filesystem::path& p) { return signers.at(p); };
  }
  VersionReader version_reader() const {
    return [this](const std::filesystem::path& p) { return versions.at(p); };
  }
};

const std::filesystem::path kRunning = "C:/Program Files/Tandrel/tandrel.exe";
const std::filesystem::path kReceived = "C:/Program Files/Tandrel/tandrel.update.exe";
constexpr const char* kPublisher = "CN=Office Tools, O=Office Tools, C=DE / root CN=Root CA, O=Root, C=US";

TEST(UpdateSignatureTest, TheReceivedFileMustCarryTheRunningProgramsCertificate) {
  const SignerResult mine = signer(kPublisher, 1);
  const struct {
    const char* what;
    SignerResult own;
    SignerResult received;
    bool allow_unsigned;
    std::optional<std::string> refusal;
  } cases[] = {
      {"same certificate", mine, mine, false, std::nullopt},
      {"not signed", mine, NotSigned{}, false, "not signed by this program's publisher"},
      {"other publisher", mine, signer("CN=Someone / root CN=Root CA, O=Root, C=US", 1), false,
       "signed by someone else (CN=Someone / root CN=Root CA, O=Root, C=US)"},
      {"same leaf under another root", mine, signer("CN=Office Tools, O=Office Tools, C=DE / root CN=Other", 1), false,
       "signed by someone else (CN=Office Tools, O=Office Tools, C=DE / root CN=Other)"},
      {"same names, another certificate", mine, signer(kPublisher, 2), false,
       std::string("signed by someone else (") + kPublisher + ", with another certificate)"},
      {"bad signature", mine, std::string("0x80096010"), false, "its signature is not valid here (0x80096010)"},
      {"own signature unreadable", std::string("its signer cannot be read"), mine, false,
       "this PC cannot check its own program's signature (its signer cannot be read): run the new Setup on it"},
      {"unsigned here, not allowed", NotSigned{}, mine, false,
       "this PC runs a program that is not signed: it takes no update from another PC unless its settings allow "
       "unsigned updates"},
      {"unsigned here, not allowed, unsigned file", NotSigned{}, NotSigned{}, false,
       "this PC runs a program that is not signed: it takes no update from another PC unless its settings allow "
       "unsigned updates"},
      {"unsigned here, allowed, unsigned file", NotSigned{}, NotSigned{}, true, std::nullopt},
      {"unsigned here, allowed, signed file", NotSigned{}, mine, true, std::nullopt},
      {"allowed changes nothing for a signed program", mine, NotSigned{}, true, "not signed by this program's publisher"},
  };
  for (const auto& c : cases) {
    FakeReaders readers;
    readers.signers = {{kRunning, c.own}, {kReceived, c.received}};
    EXPECT_EQ(check_update_signature(kRunning, kReceived, readers.signer_reader(), c.allow_unsigned), c.refusal)
        << c.what;
  }
}

TEST(UpdateSignatureTest, AnUnsignedProgramSaysSoEachTimeItTakesAFile) {
  FakeReaders readers;
  readers.signers = {{kRunning, NotSigned{}}, {kReceived, NotSigned{}}};
  LogCapture log;
  EXPECT_EQ(check_update_signature(kRunning, kReceived, readers.signer_reader(), true), std::nullopt);
  EXPECT_EQ(check_update_signature(kRunning, kReceived, readers.signer_reader(), true), std::nullopt);
  EXPECT_EQ(log.count(Level::Warn, "this program is not signed: an update is taken on the office key alone"), 2);
}

TEST(UpdateSignatureTest, WithoutASignerReaderNothingIsTaken) {
  EXPECT_EQ(check_update_signature(kRunning, kReceived, SignerReader{}, true),
            "this PC cannot check who signed the new program: run the new Setup on it");
}

TEST(UpdateVersionTest, TheReceivedFileMustBeNewerThanThisProgram) {
  const struct {
    Result<std::string> version;
    std::optional<std::string> refusal;
  } cases[] = {
      {std::string("0.9.5"), std::nullopt},
      {std::string("1.0.0"), std::nullopt},
      {std::string("0.9.4"), "it is version 0.9.4, not newer than this PC's 0.9.4"},
      {std::string("0.9.3"), "it is version 0.9.3, not newer than this PC's 0.9.4"},
      {fail("no version in it (WIN32_ERROR(1813))"),
       "cannot read the version in it (no version in it (WIN32_ERROR(1813)))"},
  };
  for (const auto& c : cases) {
    FakeReaders readers;
    readers.versions = {{kReceived, c.version}};
    EXPECT_EQ(check_update_version(kReceived, readers.version_reader(), "0.9.4"), c.refusal);
  }
  EXPECT_EQ(check_update_version(kReceived, VersionReader{}, "0.9.4"), std::nullopt) << "no version reader";
}

TEST(UpdateReadersTest, EachIsSetOnceAndTheFirstStays) {
  // The program's entry sets them; nothing in the test processes of the core does.
  EXPECT_FALSE(signer_reader());
  EXPECT_FALSE(version_reader());
  EXPECT_FALSE(system_update_hooks()->read_signer);
  EXPECT_TRUE(set_version_reader([](const std::filesystem::path&) -> Result<std::string> { return std::string("1.0.0"); }));
  EXPECT_FALSE(set_version_reader([](const std::filesystem::path&) -> Result<std::string> { return std::string("2.0.0"); }));
  EXPECT_EQ(*version_reader()(kReceived), "1.0.0");
  EXPECT_TRUE(set_signer_reader([](const std::filesystem::path&) -> SignerResult { return NotSigned{}; }));
  EXPECT_TRUE(std::holds_alternative<NotSigned>(system_update_hooks()->read_signer(kReceived)));
  EXPECT_EQ(*system_update_hooks()->read_version(kReceived), "1.0.0");
}

TEST(ProgramVersionTest, IsThisBuildsVersion) { EXPECT_EQ(program_version(), kProgramVersion); }

}  // namespace
}  // namespace tndl
