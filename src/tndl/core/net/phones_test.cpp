#include <gtest/gtest.h>

#include <thread>

#include "tndl/core/net/pairing.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/testing/fake_platform.hpp"
#include "tndl/core/testing/listening_pc.hpp"
#include "tndl/core/testing/printers.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/spake2.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/loopback.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::ListeningPc;
using testing::LogCapture;
using testing::TestListener;
using testing::wait_event;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr NodeId kDesk{42};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string show_pc_code(ListeningPc& main, std::string main_name = "Main PC") {
  return show_pairing_code(main.shared(), PairingKind::Pc{kKey}, std::move(main_name));
}

// A main PC that pairs with `code` and then answers the request as `answer` says (nothing
// when it gives none, waiting until the joiner hangs up).
class ScriptedMain {
 public:
  ScriptedMain(std::string code, std::function<std::optional<Msg>(const Msg&)> answer)
      : listener_([code = std::move(code), answer = std::move(answer)](Socket s, SocketAddr) {
          if (!peek_pairing_hello(s)) return;
          const std::uint8_t go[] = {1};
          if (!s.send_all(go)) return;
          auto theirs = read_pairing_message(s);
          auto mine = spake2_start(bytes_of(code));
          if (!theirs || !mine || !write_pairing_message(s, mine->message())) return;
          auto secret = mine->finish(*theirs);
          if (!secret) return;
          auto channel = link_handshake(std::move(s), keyset_from_pairing_secret(*secret), false);
          if (!channel || !set_socket_timeout(*channel, 20000ms)) return;
          auto request = recv_msg(*channel);
          if (!request) return;
          if (auto reply = answer(*request)) {
            (void)send_msg(*channel, *reply);
          }
          (void)recv_msg(*channel);  // until the joiner hangs up
        }) {}
  SocketAddr address() const { return listener_.address(); }

 private:
  TestListener listener_;
};

// A port where nobody listens.
SocketAddr closed_port() {
  auto s = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  EXPECT_TRUE(s);
  return *s->local_addr();  // closed when `s` goes
}

// ----- Joining ----------------------------------------------------------------------------

TEST(JoinTest, APcJoinsWithTheCodeTheMainPcShows) {
  ListeningPc main;
  const std::string code = show_pc_code(main);
  auto joined = join_office_with_code(main.address(), code, kDesk, "Desk 2");
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_EQ(*joined, (JoinSuccess{kKey, "Main PC"}));
  EXPECT_TRUE(main.served());
  EXPECT_EQ(wait_event<EngineEvent::PcJoined>(main.pc.events)->name, "Desk 2");
}

TEST(JoinTest, TheMainPcsNameIsCleaned) {
  struct Case {
    std::string sent;
    std::string shown;
  };
  const Case cases[] = {{std::string(100, 'm'), std::string(64, 'm')}, {"   ", "a new PC"}, {"", "a new PC"},
                        {"Main\x1b[2J PC", "Main[2J PC"}};
  for (const auto& c : cases) {
    ListeningPc main;
    const std::string code = show_pc_code(main, c.sent);
    auto joined = join_office_with_code(main.address(), code, kDesk, "Desk 2");
    ASSERT_TRUE(joined) << joined.error().text;
    EXPECT_EQ(joined->main_name, c.shown);
    EXPECT_EQ(joined->key, kKey) << "the key text arrives unchanged";
  }
}

TEST(JoinTest, EveryFailureHasItsSentence) {
  using Kind = PairError::Kind;
  struct Case {
    PairError error;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::NoCode, {}}, "The main PC shows no code now: click \"Add a PC with a code\" there (Settings)."},
      {{Kind::Busy, {}}, "Another PC is joining right now: try again in a few seconds."},
      {{Kind::WrongCode, {}}, "Wrong code, or it has run out: check the 6 digits, or make a new code on the main PC."},
      {{Kind::OlderProgram, {}}, "The main PC runs an older Tandrel: update it, or type the office key instead."},
      {{Kind::Failed, "connection timed out"}, "Could not reach the main PC: connection timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_failure_text(c.error), c.text);
}

// Runs one join on a "tndl-join" thread and gives the event it sends.
std::variant<JoinSuccess, std::string> join_on_thread(const SocketAddr& main, std::string code) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  JoinRequest request{main, std::move(code), kDesk, "Desk 2", tx};
  auto t = spawn_thread("tndl-join", [r = std::move(request)]() mutable { join_with_code_thread(std::move(r)); });
  EXPECT_TRUE(t);
  t->join();
  tx = Sender<EngineEvent>();
  auto result = wait_event<EngineEvent::JoinResult>(rx, 1000ms);
  EXPECT_TRUE(result);
  bool closed = false;
  EXPECT_FALSE(rx.try_recv(&closed)) << "exactly one event";
  return result ? result->result : std::variant<JoinSuccess, std::string>(std::string());
}

TEST(JoinTest, TheJoinThreadSendsOneResult) {
  {
    ListeningPc main;
    const std::string code = show_pc_code(main);
    EXPECT_EQ(join_on_thread(main.address(), code),
              (std::variant<JoinSuccess, std::string>(JoinSuccess{kKey, "Main PC"})));
  }
  {  // no code shown
    ListeningPc main;
    EXPECT_EQ(std::get<std::string>(join_on_thread(main.address(), "123456")),
              "The main PC shows no code now: click \"Add a PC with a code\" there (Settings).");
  }
  {  // one wrong digit
    ListeningPc main;
    std::string code = show_pc_code(main);
    code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    EXPECT_EQ(std::get<std::string>(join_on_thread(main.address(), code)),
              "Wrong code, or it has run out: check the 6 digits, or make a new code on the main PC.");
  }
  {  // the main PC shows a phone code: its refusal is shown
    ListeningPc main;
    const std::string code = show_phone_code(main.shared(), "Anna", "Main PC");
    EXPECT_EQ(std::get<std::string>(join_on_thread(main.address(), code)),
              "Could not reach the main PC: This code is for adding a phone. For a PC, click \"Add a PC with a "
              "code\" on the main PC (Settings).");
  }
  {  // the main PC is switched off
    const std::string text = std::get<std::string>(join_on_thread(closed_port(), "123456"));
    EXPECT_EQ(text.rfind("Could not reach the main PC: ", 0), 0u) << text;
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
  }
}

TEST(JoinTest, AnotherJoinerRunningMeansBusy) {
  ListeningPc main;
  const std::string code = show_pc_code(main);
  auto first = Socket::tcp_connect(main.address(), 2000ms);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->send_all(kPairingHello));
  std::uint8_t status[1];
  ASSERT_TRUE(first->set_recv_timeout(10000ms));
  ASSERT_TRUE(first->recv_exact(status));
  ASSERT_EQ(status[0], 1);
  // Its SPAKE2 message takes the turn: the main PC's own comes back once it holds it.
  auto mine = spake2_start(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  ASSERT_TRUE(mine);
  ASSERT_TRUE(write_pairing_message(*first, mine->message()));
  ASSERT_TRUE(read_pairing_message(*first));
  EXPECT_EQ(std::get<std::string>(join_on_thread(main.address(), code)),
            "Another PC is joining right now: try again in a few seconds.");
}

TEST(JoinTest, AMainPcThatHangsUpRunsAnOlderProgram) {
  TestListener old([](Socket s, SocketAddr) {
    std::uint8_t opening[11];
    (void)s.set_recv_timeout(10000ms);
    (void)s.recv_exact(opening);  // an older program reads a frame it does not know and hangs up
  });
  auto joined = join_office_with_code(old.address(), "123456", kDesk, "Desk 2");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, PairError::Kind::OlderProgram);
}

TEST(JoinTest, TheMainPcsByeReasonArrivesWithoutControlCharacters) {
  // The reason is shown to the user and logged by the engine: a line break or an escape
  // sequence from the other PC must not forge a log line or garble the window.
  ScriptedMain main("123456",
                    [](const Msg&) { return std::optional<Msg>(Msg::Bye{"no\x1b[2J\r\nentry\x07\xc2\x9b"}); });
  auto joined = join_office_with_code(main.address(), "123456", kDesk, "Desk 2");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), (PairError{PairError::Kind::Failed, "no[2Jentry"}));
  EXPECT_EQ(join_failure_text(joined.error()), "Could not reach the main PC: no[2Jentry");
}

TEST(JoinTest, AnswersOtherThanWelcomeOrByeAreUnexpected) {
  ScriptedMain main("123456", [](const Msg& request) {
    EXPECT_EQ(request, Msg(Msg::PairRequest{kDesk, "Desk 2"}));
    return std::optional<Msg>(Msg::Ping{3});
  });
  auto joined = join_office_with_code(main.address(), "123456", kDesk, "Desk 2");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), (PairError{PairError::Kind::Failed, "unexpected answer Ping"}));
}

TEST(JoinTest, TheDeadlineEndsAJoinTheMainPcNeverAnswers) {
  ScriptedMain main("123456", [](const Msg&) { return std::optional<Msg>(); });
  // The deadline must leave room for the pairing itself on a loaded machine: cut short
  // before the main PC's first answer, the join would read as an older program's hang-up.
  auto joined = join_office_with_code(main.address(), "123456", kDesk, "Desk 2", 3000ms);
  ASSERT_FALSE(joined);
  // Cut off by the deadline (the socket shut down), before the 5 s wait for the answer ends
  // with a timeout.
  EXPECT_EQ(joined.error(), (PairError{PairError::Kind::Failed, "failed to fill whole buffer"}));
}

// ----- The phone list ---------------------------------------------------------------------

std::string sealed_hex(const Platform& platform, std::string_view key) {
  return hex_string(*platform.seal_key(bytes_of(key)));
}

TEST(PhoneListTest, PhonesWhoseKeysCannotBeReadAreLeftOut) {
  LogCapture log;
  FakePlatform here("user");
  FakePlatform elsewhere("someone else");
  const std::string a = generate_office_key();
  const std::string e = generate_office_key();
  const std::vector<PhoneConfig> settings = {
      {1, "A", sealed_hex(here, a)},
      {2, "B", "not hex"},
      {3, "C", sealed_hex(elsewhere, generate_office_key())},
      {4, "D", sealed_hex(here, "\xff\xfe")},  // unsealed, but not UTF-8
      {5, "E", sealed_hex(here, e)},
  };
  auto phones = phone_entries(settings, here);
  EXPECT_EQ(phones, (std::vector<PhoneEntry>{{1, "A", a}, {5, "E", e}}));
  EXPECT_EQ(log.messages(Level::Warn, "tndl_core::phones"),
            (std::vector<std::string>{
                "the key of phone \"B\" cannot be read on this PC: add the phone again",
                "the key of phone \"C\" cannot be read on this PC: add the phone again",
                "the key of phone \"D\" cannot be read on this PC: add the phone again",
            }));
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find(a), std::string::npos);
    EXPECT_EQ(r.message.find(e), std::string::npos);
  }
}

TEST(PhoneListTest, SettingsCopiedFromAnotherUserGiveNoPhones) {
  LogCapture log;
  FakePlatform other("other user");
  const std::vector<PhoneConfig> settings = {{1, "A", sealed_hex(other, generate_office_key())},
                                             {2, "B", sealed_hex(other, generate_office_key())}};
  EXPECT_TRUE(phone_entries(settings, FakePlatform("user")).empty());
  EXPECT_EQ(log.messages(Level::Warn, "tndl_core::phones").size(), 2u);
}

TEST(PhoneListTest, NormalizingKeepsTheRules) {
  const std::string k1 = generate_office_key();
  const std::string k2 = generate_office_key();
  // A key typed loosely is valid and becomes canonical.
  std::string loose = k2;
  std::erase(loose, '-');
  std::transform(loose.begin(), loose.end(), loose.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  const std::vector<PhoneEntry> given = {
      {1, "  Anna \xe3\x80\x80", k1},      // trimmed of Unicode white space
      {2, "Ben", "not a key"},             // dropped
      {1, "Anna again", k2},               // id taken: dropped
      {3, std::string(45, 'c'), loose},    // cut to 40, key canonical
      {4, " \t ", k1},                     // empty name
      {5, "", k1},
  };
  const std::vector<PhoneEntry> expected = {
      {1, "Anna", k1}, {3, std::string(40, 'c'), k2}, {4, "Phone", k1}, {5, "Phone", k1}};
  EXPECT_EQ(normalize_phone_list(given), expected);

  std::vector<PhoneEntry> many;
  for (std::uint64_t i = 1; i <= 40; ++i) many.push_back({i, fmt::format("P{}", i), k1});
  auto kept = normalize_phone_list(many);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.back().id, 32u);
}

TEST(PhoneListTest, KeySetsFollowTheListsOrder) {
  const std::string k1 = generate_office_key();
  const std::string k2 = generate_office_key();
  auto keys = collect_phone_keys({{7, "A", k1}, {8, "B", "nope"}, {9, "C", k2}});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, 7u);
  EXPECT_EQ(keys[0].name, "A");
  EXPECT_EQ(keys[0].keys, *keyset_from_key_text(k1));
  EXPECT_EQ(keys[1].id, 9u);
  EXPECT_EQ(keys[1].keys, *keyset_from_key_text(k2));
}

// A phone's data link as the table holds it: the served side and a second handle of it.
struct TableLink {
  testing::SocketPair pair = testing::tcp_pair();
  PhoneLink link(std::uint64_t phone, std::uint64_t id) {
    return PhoneLink{phone, id, std::make_shared<const Socket>(std::move(*pair.server.try_clone()))};
  }
  bool open() {
    const std::uint8_t b[1] = {1};
    if (!pair.server.send_all(b)) return false;
    std::uint8_t r[1];
    (void)pair.client.set_recv_timeout(5000ms);
    auto n = pair.client.recv(r);
    return n && *n == 1;
  }
};

TEST(PhoneListTest, NewEntriesEndTheLinksOfRemovedPhones) {
  auto pc = testing::make_test_pc("Main PC", std::string(kKey));
  Shared& s = *pc.shared;
  const std::string ka = generate_office_key();
  const std::string kb = generate_office_key();
  set_phone_entries(s, collect_phone_keys({{1, "A", ka}, {2, "B", kb}}));
  TableLink a;
  TableLink b;
  s.phone_links.set({a.link(1, 10), b.link(2, 11)});

  EXPECT_TRUE(find_phone_entry(s, 2, keyset_from_key_text(kb)->psk));
  EXPECT_FALSE(find_phone_entry(s, 2, keyset_from_key_text(ka)->psk)) << "id and key must both match";

  set_phone_entries(s, collect_phone_keys({{1, "A", ka}}));
  EXPECT_FALSE(find_phone_entry(s, 2, keyset_from_key_text(kb)->psk));
  ASSERT_EQ(s.phone_links.get().size(), 1u);
  EXPECT_EQ(s.phone_links.get()[0].link_id, 10u);
  EXPECT_TRUE(a.open());
  EXPECT_FALSE(b.open()) << "the removed phone's link is shut down";

  // When the link ends, its entry goes and the table's handle is closed; the link's own
  // handle still works until its owner closes it.
  lock_and_close(s, 10);
  EXPECT_TRUE(s.phone_links.get().empty());
  EXPECT_TRUE(a.open());
  a.pair.server.close();
  std::uint8_t r[1];
  auto n = a.pair.client.recv(r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "no second handle keeps the connection open";
}

}  // namespace
}  // namespace tndl
