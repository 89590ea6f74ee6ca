#include "tndl/core/remote/remote.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/testing/loopback.hpp"

namespace tndl {
namespace {

TEST(RemoteDefaultsTest, RemoteAccessOffAskFirstFullControlAndTheDefaultRelay) {
  const RemoteOptions r = remote_options_default();
  EXPECT_FALSE(r.enabled);
  EXPECT_TRUE(r.ask);
  EXPECT_TRUE(r.full_control);
  EXPECT_TRUE(std::regex_match(r.relay, std::regex(R"([a-z0-9.-]+\.[a-z]+:47400)"))) << r.relay;
  EXPECT_TRUE(std::regex_match(r.relay_key, std::regex("[0-9a-f]{64}"))) << r.relay_key;
  EXPECT_TRUE(parse_relay_key(r.relay_key).has_value());
  EXPECT_EQ(remote_options_default(), r);
  EXPECT_EQ(Options{}.remote, r);
}

TEST(RelayKeyTest, SixtyFourHexDigitsGiveTheKeyBytes) {
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += fmt::format("{:02x}", i * 8 + 1);
  std::array<std::uint8_t, 32> expected{};
  for (int i = 0; i < 32; ++i) expected[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 8 + 1);

  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = digits;
  mixed[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[1])));
  mixed[63] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[63])));

  for (const std::string& text : {digits, upper, mixed, "  " + digits + "\n", "\t\r\n" + digits + " \r\n",
                                  "\xC2\xA0" + digits + "\xE3\x80\x80",  // no-break and ideographic space
                                  "\xE2\x80\xA8" + digits + "\xC2\x85"}) {
    EXPECT_EQ(parse_relay_key(text), expected) << text;
  }
}

TEST(RelayKeyTest, AnythingElseGivesNone) {
  const std::string digits(64, 'a');
  const std::string rejected[] = {
      "",
      "   ",
      digits.substr(1),                          // 63 digits
      digits + "a",                              // 65 digits
      digits.substr(2) + "0g",                   // not hexadecimal
      digits.substr(2) + "-1",
      digits.substr(0, 32) + " " + digits.substr(33),  // space inside
      digits.substr(4) + "\xC3\xA9\xC3\xA9",     // 64 bytes, not all ASCII
      digits.substr(3) + "\xEF\xBC\x91",         // a full-width digit (64 bytes)
      "0x" + digits.substr(2),
      digits.substr(1) + "\xFF",                 // not UTF-8
      "\x0B\x0C" + digits + "\xE2\x80\x8B",       // a zero-width space is no white space
  };
  for (const std::string& text : rejected) EXPECT_FALSE(parse_relay_key(text).has_value()) << text;
}

TEST(RemoteIdTest, NineDigitsInThreeGroupsWithLeadingZeros) {
  EXPECT_EQ(format_remote_id(0), "000 000 000");
  EXPECT_EQ(format_remote_id(12345678), "012 345 678");
  EXPECT_EQ(format_remote_id(999999999), "999 999 999");
  // Beyond nine digits nothing is cut off.
  EXPECT_EQ(format_remote_id(4294967295u), "429 496 7295");
}

TEST(PasswordHashTest, Argon2idPhcStringWithFreshSalt) {
  const std::regex phc(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  auto a = hash_remote_password("correct horse");
  auto b = hash_remote_password("correct horse");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_TRUE(std::regex_match(*a, phc)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(crypto_pwhash_str_verify(a->c_str(), "correct horse", 13), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(b->c_str(), "correct horse", 13), 0);
  EXPECT_NE(crypto_pwhash_str_verify(a->c_str(), "correct horsf", 13), 0);
  EXPECT_NE(crypto_pwhash_str_verify(a->c_str(), "correct hors", 12), 0);
}

TEST(PasswordHashTest, AnyTextHashesAndVerifies) {
  const std::string passwords[] = {"", std::string("a\0b", 3), "p\xC3\xA4sswort \xF0\x9F\x94\x91",
                                   std::string(1000, 'x')};
  for (const std::string& password : passwords) {
    auto h = hash_remote_password(password);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(crypto_pwhash_str_verify(h->c_str(), password.data(), password.size()), 0);
  }
}

TEST(PasswordHashTest, HashesFromManyThreadsAtOnce) {
  // The crypto library is started once, whichever thread comes first.
  std::vector<std::string> hashes(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    threads.emplace_back([&hashes, i] {
      auto h = hash_remote_password("pw");
      if (h) hashes[i] = *h;
    });
  }
  for (auto& t : threads) t.join();
  const std::set<std::string> distinct(hashes.begin(), hashes.end());
  EXPECT_EQ(distinct.size(), hashes.size());
  for (const std::string& h : hashes) EXPECT_EQ(crypto_pwhash_str_verify(h.c_str(), "pw", 2), 0) << h;
}

// ----- The viewer's way to a PC far away ------------------------------------------------------

std::array<std::uint8_t, 64> numbered_pair() {
  std::array<std::uint8_t, 64> pair{};
  for (std::size_t i = 0; i < pair.size(); ++i) pair[i] = static_cast<std::uint8_t>(i + 1);
  return pair;
}

TEST(KeyPairTest, TheSecretKeyIsTheFirstHalfAndThePublicKeyTheSecond) {
  RemoteConfig config;
  put_key_pair(config, numbered_pair());
  ASSERT_TRUE(config.secret_key && config.public_key);
  EXPECT_EQ(config.secret_key->front(), 1);
  EXPECT_EQ(config.secret_key->back(), 32);
  EXPECT_EQ(config.public_key->front(), 33);
  EXPECT_EQ(config.public_key->back(), 64);
}

TEST(ConnectRemoteTest, WithoutATargetOrKeysNothingIsTried) {
  auto pc = testing::make_test_pc("Viewer", std::nullopt);
  Shared& shared = *pc.shared;
  const auto error_text = [&] {
    auto link = connect_remote(shared);
    return link ? std::string("(a link)") : link.error().text();
  };
  EXPECT_EQ(error_text(), "no remote PC");

  ASSERT_TRUE(shared.remote_target.set(RemoteTarget{123456789, std::string("pw")}));
  // The target is set once: a later one is dropped.
  EXPECT_FALSE(shared.remote_target.set(RemoteTarget{42, std::nullopt}));
  EXPECT_EQ(shared.remote_target.get()->id, 123456789u);
  EXPECT_EQ(shared.remote_target.get()->password, "pw");

  RemoteConfig config;
  config.relay = "relay.example:47400";
  EXPECT_EQ(error_text(), "remote access is not set up on this PC");
  config.relay_key = parse_relay_key(std::string(64, 'a'));
  set_remote_config(shared.remote, config);
  EXPECT_EQ(error_text(), "remote access is not set up on this PC");  // no key pair
  config.relay_key.reset();
  put_key_pair(config, numbered_pair());
  set_remote_config(shared.remote, config);
  EXPECT_EQ(error_text(), "remote access is not set up on this PC");  // no relay key
}

TEST(RemoteSharedTest, SettingsCountGenerationsAndQuestionsKeepTheirAnswers) {
  RemoteShared remote;
  RemoteConfig config;
  config.relay = "r:1";
  set_remote_config(remote, config);
  set_remote_config(remote, config);
  EXPECT_EQ(remote.generation.load(), 2u);
  EXPECT_EQ(remote_config_snapshot(remote), config);

  ASSERT_TRUE(remote.questions.ask(RemoteQuestion{"A", "0000-0001", 1, 2, true}, 2));
  ASSERT_TRUE(remote.questions.ask(RemoteQuestion{"B", "0000-0002", 2, 2, false}, 2));
  EXPECT_FALSE(remote.questions.ask(RemoteQuestion{"C", "0000-0003", 3, 2, false}, 2));
  answer_remote_request(remote, 1, true);
  // An answered question is no longer pending, even before its session took it away.
  auto pending = pending_remote_questions(remote);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].name, "B");
  EXPECT_FALSE(pending[0].full_control);
  // A second answer does not change the first.
  answer_remote_request(remote, 1, false);
  EXPECT_EQ(remote.questions.wait_and_remove(1, std::chrono::steady_clock::now()), 1);
  // A question no longer listed is not made again by an answer.
  answer_remote_request(remote, 1, true);
  EXPECT_EQ(remote.questions.wait_and_remove(1, std::chrono::steady_clock::now()), 2);
  // No answer by the deadline.
  EXPECT_EQ(remote.questions.wait_and_remove(2, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), 2);
  EXPECT_TRUE(pending_remote_questions(remote).empty());
}

// Switching to view only ends the sessions given full control, and a new password those that
// came in with the old one; the others go on. A session decided on settings that changed
// meanwhile is not given what they no longer give.
TEST(RemoteSharedTest, ViewOnlyOrANewPasswordEndsTheSessionsThatHadWhatIsTakenAway) {
  using namespace std::chrono_literals;
  RemoteShared remote;
  RemoteConfig config;
  config.enabled = true;
  config.full_control = true;
  config.password_hash = "the first password's hash";
  set_remote_config(remote, config);

  struct Viewer {
    const char* name;
    bool full_control;
    bool with_password;
    testing::SocketPair pair = testing::tcp_pair();
    std::uint64_t number = 0;
  };
  Viewer viewers[] = {{"full control, password", true, true},
                      {"full control, asked", true, false},
                      {"view only, password", false, true},
                      {"view only, asked", false, false}};
  for (Viewer& v : viewers) {
    const LetInEras since = let_in_eras(remote);
    auto socket = std::make_shared<const Socket>(std::move(v.pair.server));
    auto number = enter_remote_session(remote, socket, since);
    ASSERT_TRUE(number);
    v.number = *number;
    ASSERT_TRUE(grant_remote_session(remote, v.number, v.full_control, v.with_password, since));
  }
  // Ended: the session is no longer listed, and its viewer's connection was shut down.
  const auto ended = [&](const Viewer& v) {
    if (remote.let_in.get().sessions.contains(v.number)) return false;
    (void)v.pair.client.set_recv_timeout(5000ms);
    std::uint8_t b = 0;
    auto n = v.pair.client.recv(std::span(&b, 1));
    return n ? *n == 0 : n.error().kind() != ErrorKind::TimedOut;
  };
  const auto going_on = [&](const Viewer& v) { return remote.let_in.get().sessions.contains(v.number); };

  config.full_control = false;
  set_remote_config(remote, config);
  EXPECT_TRUE(ended(viewers[0]));
  EXPECT_TRUE(ended(viewers[1]));
  EXPECT_TRUE(going_on(viewers[2]));
  EXPECT_TRUE(going_on(viewers[3]));

  config.password_hash = "the second password's hash";
  set_remote_config(remote, config);
  EXPECT_TRUE(ended(viewers[2]));
  EXPECT_TRUE(going_on(viewers[3]));

  // Full control is given again, a session begins, and full control is taken away while it
  // is decided: it may have view only, not full control.
  config.full_control = true;
  set_remote_config(remote, config);
  const LetInEras since = let_in_eras(remote);
  auto late = enter_remote_session(remote, nullptr, since);
  ASSERT_TRUE(late);
  config.full_control = false;
  set_remote_config(remote, config);
  EXPECT_FALSE(grant_remote_session(remote, *late, true, false, since));
  EXPECT_TRUE(grant_remote_session(remote, *late, false, false, since));
  // Likewise one that came in with a password that changed while it was decided.
  const LetInEras before_change = let_in_eras(remote);
  auto with_old = enter_remote_session(remote, nullptr, before_change);
  ASSERT_TRUE(with_old);
  config.password_hash = "the third password's hash";
  set_remote_config(remote, config);
  EXPECT_FALSE(grant_remote_session(remote, *with_old, false, true, before_change));
  for (auto n : {*late, *with_old}) leave_remote_session(remote, n);
  leave_remote_session(remote, viewers[3].number);
}

TEST(RemoteNameTest, ControlAndDirectionCharactersGoThenTheNameIsCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"Front desk", "Front desk"},
      {"a\tb\r\nc\x7f\xC2\x85" "d", "abcd"},
      {"\xE2\x80\xAEgnp.exe\xE2\x80\xAC", "gnp.exe"},                     // right-to-left override
      {"x\xE2\x81\xA6y\xE2\x81\xA9z\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "xyz"},  // isolates and marks
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {"\xC3\xA9" + std::string(70, 'e'), "\xC3\xA9" + std::string(59, 'e')},  // characters, not bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_remote_name(in, 60), out) << in;
}

TEST(PasswordHashTest, TheStoredHashVerifiesOnlyTheRightPassword) {
  auto h = hash_remote_password("correct horse");
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify_remote_password(*h, "correct horse"));
  EXPECT_FALSE(verify_remote_password(*h, "correct horsf"));
  EXPECT_FALSE(verify_remote_password("not a hash", "correct horse"));
}

}  // namespace
}  // namespace tndl
