#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tndl/core/net/holds.hpp"
#include "tndl/core/net/links.hpp"
#include "tndl/core/net/pairing.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/listening_pc.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/spake2.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/loopback.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::make_test_pc;
using testing::TestListener;
using testing::wait_event;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr NodeId kJoinerNode{42};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The same code with its last digit changed.
std::string wrong_digit(std::string code) {
  code[5] = code[5] == '9' ? '0' : static_cast<char>(code[5] + 1);
  return code;
}

// A clock the test moves forward by hand.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> ahead_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<PairingTime()> fn() const {
    return [a = ahead_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(a->load()); };
  }
  void advance(std::chrono::milliseconds d) const { *ahead_ms += d.count(); }
};

// The main PC, with the office key, serving every connection.
class MainPc : public testing::ListeningPc {
 public:
  explicit MainPc(PairingTimes times = {}) : ListeningPc("Main PC", std::string(kKey), std::move(times)) {}
  std::string show_pc_code() { return show_pairing_code(shared(), PairingKind::Pc{kKey}, "Main PC"); }
};

// Pairs with `code`, sends `request` and gives the main PC's answer; from another local
// address when given.
expected<Msg, PairError> pair_and_ask(const SocketAddr& main, std::string_view code, const Msg& request,
                                      std::optional<IpAddr> from = std::nullopt) {
  auto socket = Socket::tcp_connect(main, 2000ms, from);
  if (!socket) return unexpected(PairError::failed(socket.error()));
  auto channel = pair_as_joiner(std::move(*socket), bytes_of(code));
  if (!channel) return unexpected(channel.error());
  if (auto st = send_msg(*channel, request); !st) return unexpected(PairError::failed(st.error()));
  if (auto st = set_socket_timeout(*channel, 5000ms); !st) return unexpected(PairError::failed(st.error()));
  auto answer = recv_msg(*channel);
  if (!answer) return unexpected(PairError::failed(answer.error()));
  return std::move(*answer);
}

// A joiner driven one step at a time.
struct StepJoiner {
  Socket socket;
  explicit StepJoiner(const SocketAddr& main, std::optional<IpAddr> from = std::nullopt) {
    auto s = Socket::tcp_connect(main, 2000ms, from);
    EXPECT_TRUE(s);
    socket = std::move(*s);
    EXPECT_TRUE(socket.set_recv_timeout(10000ms));
    EXPECT_TRUE(socket.send_all(kPairingHello));
  }
  int status() {
    std::array<std::uint8_t, 1> b{};
    auto n = socket.recv(b);
    return n && *n == 1 ? b[0] : -1;
  }
  // After the status byte: tries `code` and takes the main PC's SPAKE2 message, which comes
  // only once this exchange holds the turn; the link handshake is left undone.
  bool try_code(std::string_view code) {
    auto mine = spake2_start(bytes_of(code));
    if (!mine || !write_pairing_message(socket, mine->message())) return false;
    return read_pairing_message(socket).has_value();
  }
  // Whether the main PC ended the connection (end of stream or reset).
  bool ended() {
    std::uint8_t buf[256];
    for (;;) {
      auto n = socket.recv(buf);
      if (!n) return n.error().kind() != ErrorKind::TimedOut;
      if (*n == 0) return true;
    }
  }
};

// Whether the other side ended the connection within `wait` (end of stream or reset).
bool ended_within(const Socket& s, std::chrono::milliseconds wait) {
  (void)s.set_recv_timeout(wait);
  std::uint8_t b = 0;
  auto n = s.recv(std::span(&b, 1));
  return n ? *n == 0 : n.error().kind() != ErrorKind::TimedOut;
}

// Opens a link with `keys` and sends `first`; gives the channel.
Result<Channel> open_link(const SocketAddr& main, const KeySet& keys, const Msg& first) {
  auto socket = Socket::tcp_connect(main, 2000ms);
  if (!socket) return fail(socket.error());
  auto channel = link_handshake(std::move(*socket), keys, true);
  if (!channel) return fail(channel.error());
  if (auto st = send_msg(*channel, first); !st) return fail(st.error());
  if (auto st = set_socket_timeout(*channel, 10000ms); !st) return fail(st.error());
  return channel;
}

Msg::Hello phone_hello(std::uint64_t id, LinkKind kind, std::uint16_t protocol = kProtocolVersion) {
  Msg::Hello h;
  h.protocol = protocol;
  h.node = NodeId{id};
  h.name = "what the phone calls itself";
  h.role = Role::Client;
  h.version = "phone 2";
  h.link_kind = kind;
  return h;
}

// A phone with its own key, known to the main PC.
struct KnownPhone {
  std::uint64_t id = 0x5150;
  std::string name = "Anna";
  std::string key = generate_office_key();
  KeySet keys() const { return *keyset_from_key_text(key); }
  PhoneEntry entry() const { return PhoneEntry{id, name, key}; }
};

void expect_bye(Result<Msg> got, std::string_view reason) {
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->is<Msg::Bye>()) << msg_name(*got);
  EXPECT_EQ(got->get_if<Msg::Bye>()->reason, reason);
}

void expect_no_secret_logged(const LogCapture& log, std::initializer_list<std::string_view> secrets) {
  for (const auto& r : log.records()) {
    for (auto s : secrets) EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
  }
}

// ----- The shown code ---------------------------------------------------------------------

TEST(PairingCodeTest, ANewCodeHasSixDigitsThreeTriesAndTenMinutes) {
  auto pc = make_test_pc("Main PC", std::string(kKey));
  Shared& s = *pc.shared;
  const auto now = std::chrono::steady_clock::now();
  const std::string first = show_pairing_code(s, PairingKind::Pc{kKey}, "Main PC", now);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }));
  auto snap = pairing_session_snapshot(s, now);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->code, first);
  EXPECT_FALSE(snap->phone_name);
  EXPECT_EQ(snap->tries, 3);
  EXPECT_EQ(snap->time_left, std::chrono::seconds(600));
  EXPECT_EQ(s.pairing.get()->generation, 1u);
  EXPECT_EQ(s.pairing.get()->main_name, "Main PC");

  // A new code replaces the shown one with the next generation.
  show_pairing_code(s, PairingKind::Phone{"", "KEY", 9}, "Main PC", now);
  EXPECT_EQ(s.pairing.get()->generation, 2u);
  snap = pairing_session_snapshot(s, now);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->phone_name, std::optional<std::string>(""));

  stop_pairing_code(s);
  EXPECT_FALSE(s.pairing.get());
  EXPECT_FALSE(pairing_session_snapshot(s));
  show_pairing_code(s, PairingKind::Pc{kKey}, "Main PC");
  EXPECT_EQ(s.pairing.get()->generation, 3u) << "generations are never reused";
}

TEST(PairingCodeTest, CodesAreDrawnWithLeadingZerosKept) {
  auto pc = make_test_pc("Main PC", std::string(kKey));
  std::set<std::string> seen;
  bool zero_first = false;
  for (int i = 0; i < 200; ++i) {
    auto code = show_pairing_code(*pc.shared, PairingKind::Pc{kKey}, "Main PC");
    ASSERT_EQ(code.size(), 6u);
    zero_first = zero_first || code[0] == '0';
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 190u);
  EXPECT_TRUE(zero_first) << "one code in ten starts with 0";
}

TEST(PairingCodeTest, TimeUpRemovesTheCodeAndNoTriesHidesIt) {
  auto pc = make_test_pc("Main PC", std::string(kKey));
  Shared& s = *pc.shared;
  const auto t0 = std::chrono::steady_clock::now();
  show_pairing_code(s, PairingKind::Pc{kKey}, "Main PC", t0);
  const auto gen = s.pairing.get()->generation;
  EXPECT_TRUE(code_still_valid(s, gen, t0 + 599s));
  EXPECT_FALSE(code_still_valid(s, gen, t0 + 600s));
  EXPECT_FALSE(code_still_valid(s, gen + 1, t0));
  EXPECT_TRUE(pairing_session_snapshot(s, t0 + 599s));
  EXPECT_FALSE(pairing_session_snapshot(s, t0 + 600s));
  EXPECT_FALSE(s.pairing.get()) << "the snapshot removes a code whose time is up";
  EXPECT_EQ(code_tries_left(s, gen), (TriesLeft{false, 0}));

  show_pairing_code(s, PairingKind::Pc{kKey}, "Main PC", t0);
  const auto gen2 = s.pairing.get()->generation;
  EXPECT_EQ(code_tries_left(s, gen2), (TriesLeft{true, 3}));
  EXPECT_EQ(code_tries_left(s, gen), (TriesLeft{false, 0}));
  s.pairing.with([](std::optional<PairingSession>& p) { p->tries = 0; });
  EXPECT_FALSE(pairing_session_snapshot(s, t0));
  EXPECT_TRUE(s.pairing.get()) << "a code without tries stays stored until it is cleared";
  EXPECT_TRUE(code_still_valid(s, gen2, t0));

  clear_pairing_code_if(s, gen);
  EXPECT_TRUE(s.pairing.get()) << "another generation is not cleared";
  clear_pairing_code_if(s, gen2);
  EXPECT_FALSE(s.pairing.get());
}

TEST(PairingCodeTest, APhoneCodeGetsAnIdAKeyAndTheCleanedName) {
  auto pc = make_test_pc("Main PC", std::string(kKey));
  Shared& s = *pc.shared;
  show_phone_code(s, " \tAnna's phone\x01\x7f ", "Main PC");
  auto first = s.pairing.get();
  ASSERT_TRUE(first);
  const auto* phone = std::get_if<PairingKind::Phone>(&first->kind);
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->name, "Anna's phone");
  EXPECT_NE(phone->id, 0u);
  EXPECT_EQ(parse_office_key(phone->key), std::optional<std::string>(phone->key));
  EXPECT_EQ(pairing_session_snapshot(s)->phone_name, std::optional<std::string>("Anna's phone"));

  show_phone_code(s, std::string(50, 'p'), "Main PC");
  const auto second = *std::get_if<PairingKind::Phone>(&s.pairing.get()->kind);
  EXPECT_EQ(second.name, std::string(40, 'p'));
  EXPECT_NE(second.id, phone->id);
  EXPECT_NE(second.key, phone->key);

  show_phone_code(s, "\x01 ", "Main PC");
  EXPECT_EQ(std::get_if<PairingKind::Phone>(&s.pairing.get()->kind)->name, "");
}

TEST(PairingCodeTest, ThePhoneNameComesFromTheCodeElseFromThePhone) {
  struct Case {
    const char* session;
    const char* requested;
    const char* name;
  };
  const Case cases[] = {
      {"Anna", "Pixel 8", "Anna"},
      {"", "Pixel 8", "Pixel 8"},
      {"", "  Pixel\n8  ", "Pixel8"},
      {"", "", ""},
      {"", " \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_phone_name(c.session, c.requested), c.name) << c.requested;
  EXPECT_EQ(choose_phone_name("", std::string(50, 'x')), std::string(40, 'x'));
}

// ----- Pairing connections ---------------------------------------------------------------

TEST(PairingTest, APcJoinsWithTheShownCode) {
  LogCapture log;
  MainPc main;
  const std::string code = main.show_pc_code();
  auto answer = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 2"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, Msg(Msg::PairWelcome{kKey, "Main PC"}));
  ASSERT_TRUE(main.served());
  EXPECT_FALSE(main.shared().pairing.get()) << "a used code is gone";
  auto joined = wait_event<EngineEvent::PcJoined>(main.pc.events);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->name, "Desk 2");
  EXPECT_EQ(log.count(Level::Info, "Desk 2 (127.0.0.1, id 42) joined the office with the code"), 1);
  expect_no_secret_logged(log, {code, kKey});

  // The used code lets nobody else in.
  auto again = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 3"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PairError::Kind::NoCode);
}

TEST(PairingTest, ThreeWrongCodesUseTheCodeUp) {
  LogCapture log;
  MainPc main;
  const std::string code = main.show_pc_code();
  const char* const warnings[] = {"a PC or phone at 127.0.0.1 typed a wrong code (2 tries left)",
                                  "a PC or phone at 127.0.0.1 typed a wrong code (1 try left)",
                                  "a PC or phone at 127.0.0.1 typed a wrong code (0 tries left)"};
  for (int i = 0; i < 3; ++i) {
    auto answer = pair_and_ask(main.address(), wrong_digit(code), Msg::PairRequest{kJoinerNode, "Desk 2"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, PairError::Kind::WrongCode);
    EXPECT_TRUE(main.served()) << "a failed exchange is logged, not returned";
    EXPECT_EQ(log.count(Level::Warn, warnings[i]), 1) << i;
    EXPECT_TRUE(wait_event<EngineEvent::CodeChanged>(main.pc.events));
    if (i < 2) {
      EXPECT_EQ(pairing_session_snapshot(main.shared())->tries, 2 - i);
    }
  }
  EXPECT_EQ(log.count(Level::Warn, "the code is used up: make a new one to add a PC or phone"), 1);
  EXPECT_FALSE(main.shared().pairing.get());

  // Even the right code is too late now.
  auto fourth = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 2"});
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().kind, PairError::Kind::NoCode);
  EXPECT_TRUE(main.served());
  expect_no_secret_logged(log, {code, wrong_digit(code), kKey});
}

TEST(PairingTest, TheRightCodeOnTheLastTryStillJoins) {
  MainPc main;
  const std::string code = main.show_pc_code();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(pair_and_ask(main.address(), wrong_digit(code), Msg::PairRequest{kJoinerNode, "Desk 2"}));
    EXPECT_TRUE(main.served());
  }
  auto answer = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 2"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->is<Msg::PairWelcome>());
}

TEST(PairingTest, WithoutACodeOrAfterItsTenMinutesTheAnswerIsNoCode) {
  LogCapture log;
  MainPc main;
  auto none = pair_and_ask(main.address(), "123456", Msg::PairRequest{kJoinerNode, "Desk 2"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, PairError::Kind::NoCode);
  EXPECT_TRUE(main.served());

  const std::string code = show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC",
                                             std::chrono::steady_clock::now() - 601s);
  auto late = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 2"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PairError::Kind::NoCode);
  EXPECT_TRUE(main.served());
  EXPECT_FALSE(main.shared().pairing.get()) << "the listener's own snapshot removed the expired code";
  // Said once: the second attempt from the same address within the minute is not logged.
  EXPECT_EQ(log.count(Level::Info, "a PC or phone at 127.0.0.1 wanted to join with a code, but none is shown here"), 1);
}

TEST(PairingTest, ASecondJoinerIsBusyWhileAnExchangeRuns) {
  LogCapture log;
  MainPc main;
  const std::string code = main.show_pc_code();
  StepJoiner first(main.address(), IpAddr::v4(127, 0, 0, 2));
  ASSERT_EQ(first.status(), 1);
  ASSERT_TRUE(first.try_code(code));  // its exchange runs now

  auto second = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 3"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PairError::Kind::Busy);
  EXPECT_TRUE(main.served());
  EXPECT_EQ(log.count(Level::Info, "a PC or phone at 127.0.0.1 wanted to join while another one is joining"), 1);

  first.socket.close();  // gives up in the middle of its exchange: its try was counted
  EXPECT_TRUE(main.served());
  EXPECT_EQ(pairing_session_snapshot(main.shared())->tries, 2);

  // With the first exchange over, the next one (from another address) goes ahead.
  auto third = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 3"});
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(third->is<Msg::PairWelcome>());
}

// A connection that took the status byte and sent nothing holds no turn: a PC with the code
// joins meanwhile, and the silent one costs the code no try.
TEST(PairingTest, AJoinerThatHasSentNothingHoldsNoTurn) {
  LogCapture log;
  MainPc main;
  const std::string code = main.show_pc_code();
  StepJoiner silent(main.address(), IpAddr::v4(127, 0, 0, 2));
  ASSERT_EQ(silent.status(), 1);

  auto joined = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 3"});
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_TRUE(joined->is<Msg::PairWelcome>()) << msg_name(*joined);
  EXPECT_TRUE(main.served());

  silent.socket.close();
  EXPECT_TRUE(main.served());
  EXPECT_TRUE(log.contains(Level::Info, "a PC or phone at 127.0.0.2 began to join but tried no code: "));
  EXPECT_FALSE(log.contains(Level::Warn, "typed a wrong code"));
}

// A message that comes while another exchange holds the turn ends this connection, which its
// joiner hears as a PC it could not reach (never as a wrong code), and costs no try.
TEST(PairingTest, AMessageThatComesWhileAnotherExchangeHoldsTheTurnCostsNoTry) {
  LogCapture log;
  MainPc main;
  const std::string code = main.show_pc_code();
  StepJoiner late(main.address(), IpAddr::v4(127, 0, 0, 3));
  ASSERT_EQ(late.status(), 1);  // told to go while no exchange held the turn
  StepJoiner first(main.address(), IpAddr::v4(127, 0, 0, 2));
  ASSERT_EQ(first.status(), 1);
  ASSERT_TRUE(first.try_code(code));

  EXPECT_FALSE(late.try_code(code));
  EXPECT_TRUE(late.ended());
  EXPECT_TRUE(main.served());
  EXPECT_EQ(log.count(Level::Info, "a PC or phone at 127.0.0.3 wanted to join while another one is joining"), 1);
  EXPECT_EQ(code_tries_left(main.shared(), main.shared().pairing.get()->generation).tries, 2)
      << "only the first exchange's try counted";
  first.socket.close();
  EXPECT_TRUE(main.served());
}

TEST(PairingTest, ACodeThatRunsOutBeforeTheTryIsRefused) {
  LogCapture log;
  TestClock clock;
  MainPc main(PairingTimes{clock.fn(), kPairDeadline});
  const std::string code = show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC", clock.fn()());
  StepJoiner joiner(main.address());
  ASSERT_EQ(joiner.status(), 1);
  clock.advance(601s);
  auto spake = spake2_start(bytes_of(code));
  ASSERT_TRUE(spake);
  ASSERT_TRUE(write_pairing_message(joiner.socket, spake->message()));
  EXPECT_TRUE(joiner.ended());
  EXPECT_TRUE(main.served());
  EXPECT_EQ(log.count(Level::Debug, "pairing from 127.0.0.1 ended early: the code has no tries left"), 1);
  EXPECT_EQ(code_tries_left(main.shared(), main.shared().pairing.get()->generation).tries, 3);
}

TEST(PairingTest, ACodeForTheOtherKindOfDeviceIsRefusedAndCostsATry) {
  struct Case {
    bool phone_code;
    Msg request;
    const char* bye;
    const char* warning;
  };
  const Case cases[] = {
      {true, Msg::PairRequest{kJoinerNode, "Desk\x01 2"},
       "This code is for adding a phone. For a PC, click \"Add a PC with a code\" on the main PC (Settings).",
       "Desk 2 (127.0.0.1) used the code made for a phone: refused"},
      {false, Msg::PhonePairRequest{"Pixel"},
       "This code is for adding a PC. For a phone, click \"Add a phone with a code\" on the main PC (Settings > "
       "Phones).",
       "a phone at 127.0.0.1 used the code made for a PC: refused"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MainPc main;
    const std::string code =
        c.phone_code ? show_phone_code(main.shared(), "Anna", "Main PC") : main.show_pc_code();
    auto answer = pair_and_ask(main.address(), code, c.request);
    ASSERT_TRUE(answer) << answer.error().text;
    ASSERT_TRUE(answer->is<Msg::Bye>());
    EXPECT_EQ(answer->get_if<Msg::Bye>()->reason, c.bye);
    EXPECT_TRUE(main.served());
    EXPECT_EQ(log.count(Level::Warn, c.warning), 1);
    auto snap = pairing_session_snapshot(main.shared());
    ASSERT_TRUE(snap) << "the code stays shown";
    EXPECT_EQ(snap->tries, 2);
  }
}

TEST(PairingTest, ACodeStoppedBeforeTheRequestLetsNobodyIn) {
  for (bool phone : {false, true}) {
    LogCapture log;
    MainPc main;
    const std::string code = phone ? show_phone_code(main.shared(), "Anna", "Main PC") : main.show_pc_code();
    auto socket = Socket::tcp_connect(main.address(), 2000ms);
    ASSERT_TRUE(socket);
    auto channel = pair_as_joiner(std::move(*socket), bytes_of(code));
    ASSERT_TRUE(channel) << channel.error().text;
    stop_pairing_code(main.shared());  // the user stops the code on the main PC
    const Msg request = phone ? Msg(Msg::PhonePairRequest{""}) : Msg(Msg::PairRequest{kJoinerNode, "Desk 2"});
    ASSERT_TRUE(send_msg(*channel, request));
    expect_bye(recv_msg(*channel), "the code was stopped on the main PC");
    EXPECT_TRUE(main.served());
    const char* line = phone ? "Anna (127.0.0.1) proved a code that was stopped meanwhile: not let in"
                             : "Desk 2 (127.0.0.1) proved a code that was stopped meanwhile: not let in";
    EXPECT_EQ(log.count(Level::Info, line), 1);
    EXPECT_FALSE(wait_event<EngineEvent::PcJoined>(main.pc.events, 100ms));
  }
}

TEST(PairingTest, AFirstMessageThatIsNoRequestIsAnError) {
  MainPc main;
  const std::string code = main.show_pc_code();
  auto answer = pair_and_ask(main.address(), code, Msg::Ping{5});
  EXPECT_FALSE(answer);
  auto st = main.served();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "expected PairRequest, got Ping");
}

TEST(PairingTest, NamesFromTheJoinerAreCleanedAndCut) {
  {
    LogCapture log;
    MainPc main;
    const std::string code = main.show_pc_code();
    const std::string name70(70, 'n');
    auto answer = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, name70});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(main.served());
    EXPECT_EQ(wait_event<EngineEvent::PcJoined>(main.pc.events)->name, std::string(64, 'n'));
    EXPECT_EQ(log.count(Level::Info, std::string(64, 'n') + " (127.0.0.1, id 42) joined the office with the code"), 1);
  }
  {
    LogCapture log;
    MainPc main;
    const std::string code = show_phone_code(main.shared(), "", "Main PC");
    auto answer = pair_and_ask(main.address(), code, Msg::PhonePairRequest{std::string(50, 'p')});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(main.served());
    EXPECT_EQ(wait_event<EngineEvent::PhonePaired>(main.pc.events)->name, std::string(40, 'p'));
  }
  {  // a phone that gives no name is a "Phone"
    MainPc main;
    const std::string code = show_phone_code(main.shared(), "", "Main PC");
    ASSERT_TRUE(pair_and_ask(main.address(), code, Msg::PhonePairRequest{" "}));
    EXPECT_TRUE(main.served());
    EXPECT_EQ(wait_event<EngineEvent::PhonePaired>(main.pc.events)->name, "Phone");
  }
}

TEST(PairingTest, TheDeadlineCutsOffASlowJoiner) {
  {  // silent after the status byte
    LogCapture log;
    MainPc main(PairingTimes{PairingTimes{}.now, 300ms});
    main.show_pc_code();
    StepJoiner joiner(main.address());
    ASSERT_EQ(joiner.status(), 1);
    EXPECT_TRUE(joiner.ended());
    EXPECT_TRUE(main.served());
    // The connection was shut down, long before its own wait for the SPAKE2 message ran out.
    EXPECT_EQ(log.count(Level::Info, "a PC or phone at 127.0.0.1 began to join but tried no code: failed to fill "
                                     "whole buffer"),
              1);
  }
  {  // proves the code, then never sends its request
    MainPc main(PairingTimes{PairingTimes{}.now, 300ms});
    const std::string code = main.show_pc_code();
    auto socket = Socket::tcp_connect(main.address(), 2000ms);
    ASSERT_TRUE(socket);
    auto channel = pair_as_joiner(std::move(*socket), bytes_of(code));
    ASSERT_TRUE(channel) << channel.error().text;
    auto st = main.served();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().kind(), ErrorKind::TimedOut) << st.error().text();
    EXPECT_EQ(pairing_session_snapshot(main.shared())->tries, 2) << "the code stays, one try fewer";
  }
}

TEST(PairingTest, AJoinerThatTriesNoCodeHoldsThePairingOnlyBriefly) {
  LogCapture log;
  TestClock clock;
  MainPc main(PairingTimes{clock.fn(), kPairDeadline});
  const std::string code = show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC", clock.fn()());
  // Takes the status byte, then trickles its SPAKE2 frame a byte a second, never long
  // enough apart for a receive timeout; gives how long the main PC let it hold the pairing.
  const auto hold = [&] {
    StepJoiner joiner(main.address());
    EXPECT_EQ(joiner.status(), 1);
    const auto start = std::chrono::steady_clock::now();
    const std::uint8_t frame[] = {0x00, 0x21, 0x53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (std::uint8_t b : frame) {
      if (!joiner.socket.send_all(std::span(&b, 1)) || ended_within(joiner.socket, 1000ms)) break;
    }
    EXPECT_TRUE(main.served());
    return std::chrono::steady_clock::now() - start;
  };
  const char* const line = "a PC or phone at 127.0.0.1 began to join but tried no code: timed out";

  // Cut off at its own short wait, far from the 15 s of the whole exchange; no try is gone.
  EXPECT_LT(hold(), kPairDeadline / 2);
  EXPECT_EQ(log.count(Level::Info, line), 1);
  // Coming back after its wait is not logged again within the minute; a minute later it is.
  clock.advance(kPairingRetryWait);
  hold();
  EXPECT_EQ(log.count(Level::Info, line), 1);
  clock.advance(60s);
  hold();
  EXPECT_EQ(log.count(Level::Info, line), 2);
  EXPECT_EQ(pairing_session_snapshot(main.shared(), clock.fn()())->tries, 3) << "no try was counted";

  // Right after, a PC with the code gets in.
  clock.advance(kPairingRetryWait);
  auto answer = pair_and_ask(main.address(), code, Msg::PairRequest{kJoinerNode, "Desk 2"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->is<Msg::PairWelcome>());
}

TEST(PairingTest, AnAddressThatOpenedWithoutTryingACodeWaitsWhileOthersJoinAndIsToldWhatHolds) {
  LogCapture log;
  TestClock clock;
  MainPc main(PairingTimes{clock.fn(), kPairDeadline});
  const IpAddr holder = IpAddr::v4(127, 0, 0, 2);
  std::string code = show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC", clock.fn()());
  const auto join = [&](NodeId node, std::optional<IpAddr> from) {
    return pair_and_ask(main.address(), code, Msg::PairRequest{node, "Desk"}, from);
  };
  const auto refused = [&](std::optional<IpAddr> from) {
    auto answer = join(NodeId{0x70}, from);
    EXPECT_TRUE(main.served());
    return answer ? std::optional<PairError::Kind>() : answer.error().kind;
  };
  const auto opens_without_trying = [&] {
    {
      StepJoiner opening(main.address(), holder);
      ASSERT_EQ(opening.status(), 1);
    }
    EXPECT_TRUE(main.served());
  };

  // A stranger opens, takes the status byte and goes without a SPAKE2 message.
  opens_without_trying();

  // It comes back at once and would hold the exchange again. No other PC is joining, so it
  // is not told one is: the shown code is not offered to it, and it is closed.
  EXPECT_EQ(refused(holder), PairError::Kind::NoCode);
  EXPECT_EQ(log.count(Level::Info, "a PC or phone at 127.0.0.2 wanted to join again before its wait was over"), 1);
  // While another PC does hold the exchange, that is what it is told.
  {
    StepJoiner other(main.address(), IpAddr::v4(127, 0, 0, 3));
    ASSERT_EQ(other.status(), 1);
    ASSERT_TRUE(other.try_code(code));
    EXPECT_EQ(refused(holder), PairError::Kind::Busy);
  }
  EXPECT_TRUE(main.served());
  // PCs at other addresses join meanwhile.
  auto answer = join(NodeId{0x71}, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->is<Msg::PairWelcome>()) << msg_name(*answer);
  EXPECT_TRUE(main.served());
  // The code was used: no code is what holds for everyone.
  EXPECT_EQ(refused(holder), PairError::Kind::NoCode);

  // A new code, which a joiner told "no code" asks for, is offered to it at once.
  code = show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC", clock.fn()());
  answer = join(NodeId{0x72}, holder);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->is<Msg::PairWelcome>()) << msg_name(*answer);
  EXPECT_TRUE(main.served());

  // Or the code it held is offered again once its wait is over.
  code = show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC", clock.fn()());
  opens_without_trying();
  EXPECT_EQ(refused(holder), PairError::Kind::NoCode);
  clock.advance(kPairingRetryWait);
  answer = join(NodeId{0x73}, holder);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->is<Msg::PairWelcome>()) << msg_name(*answer);
}

TEST(PairingTest, RefusedOpeningsAreLoggedOnceAMinutePerAddress) {
  LogCapture log;
  TestClock clock;
  MainPc main(PairingTimes{clock.fn(), kPairDeadline, 20s});
  const char* const no_code = "a PC or phone at 127.0.0.1 wanted to join with a code, but none is shown here";
  const char* const busy = "a PC or phone at 127.0.0.1 wanted to join while another one is joining";
  const auto ask = [&](PairError::Kind expected) {
    auto refused = pair_and_ask(main.address(), "123456", Msg::PairRequest{kJoinerNode, "Desk 2"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, expected);
    EXPECT_TRUE(main.served());
  };

  for (int i = 0; i < 3; ++i) ask(PairError::Kind::NoCode);
  EXPECT_EQ(log.count(Level::Info, no_code), 1);
  clock.advance(60s);
  ask(PairError::Kind::NoCode);
  EXPECT_EQ(log.count(Level::Info, no_code), 2);

  show_pairing_code(main.shared(), PairingKind::Pc{kKey}, "Main PC", clock.fn()());
  const std::string code = main.shared().pairing.get()->code;
  StepJoiner first(main.address(), IpAddr::v4(127, 0, 0, 2));
  ASSERT_EQ(first.status(), 1);
  ASSERT_TRUE(first.try_code(code));  // holds the exchange
  for (int i = 0; i < 3; ++i) ask(PairError::Kind::Busy);
  EXPECT_EQ(log.count(Level::Info, busy), 1);
  clock.advance(60s);
  ask(PairError::Kind::Busy);
  EXPECT_EQ(log.count(Level::Info, busy), 2);
}

TEST(PairDeadlineTest, ShutsTheConnectionDownUnlessDroppedFirst) {
  {
    auto p = testing::tcp_pair();
    auto deadline = spawn_pair_deadline(p.server, 50ms);
    ASSERT_TRUE(deadline);
    ASSERT_TRUE(p.client.set_recv_timeout(10000ms));
    std::uint8_t b[1];
    auto n = p.client.recv(b);  // the deadline shuts the connection down
    EXPECT_TRUE(!n || *n == 0);
  }
  {
    auto p = testing::tcp_pair();
    auto deadline = spawn_pair_deadline(p.server, 50ms);
    ASSERT_TRUE(deadline);
    deadline.reset();
    std::this_thread::sleep_for(150ms);
    std::uint8_t b[1] = {7};
    ASSERT_TRUE(p.server.send_all(b));  // untouched
    ASSERT_TRUE(p.client.set_recv_timeout(10000ms));
    ASSERT_TRUE(p.client.recv_exact(b));
    // The deadline's own handle is closed too: closing ours ends the connection.
    p.server.close();
    auto n = p.client.recv(b);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0u);
  }
}

// ----- Phones: pairing and their data links ---------------------------------------------

TEST(PhonePairingTest, APhoneGetsItsOwnKeyAndThenLinksWithIt) {
  LogCapture log;
  MainPc main;
  const std::string code = show_phone_code(main.shared(), "Anna", "Main PC");
  auto answer = pair_and_ask(main.address(), code, Msg::PhonePairRequest{"Pixel 8"});
  ASSERT_TRUE(answer) << answer.error().text;
  const auto* welcome = answer->get_if<Msg::PhoneWelcome>();
  ASSERT_NE(welcome, nullptr) << msg_name(*answer);
  EXPECT_EQ(welcome->main_name, "Main PC");
  EXPECT_TRUE(parse_office_key(welcome->key));
  EXPECT_TRUE(main.served());
  auto paired = wait_event<EngineEvent::PhonePaired>(main.pc.events);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->name, "Anna");
  EXPECT_EQ(paired->key, welcome->key);
  EXPECT_EQ(paired->id, welcome->phone_id);
  EXPECT_FALSE(main.shared().pairing.get());
  EXPECT_EQ(log.count(Level::Info, "phone \"Anna\" (127.0.0.1) got its own key with the code"), 1);
  expect_no_secret_logged(log, {code, welcome->key, kKey});

  // The engine adds the phone; the phone links with its own key.
  set_phone_entries(main.shared(), collect_phone_keys({PhoneEntry{paired->id, paired->name, paired->key}}));
  auto link = open_link(main.address(), *keyset_from_key_text(welcome->key),
                        phone_hello(welcome->phone_id, LinkKind::Data));
  ASSERT_TRUE(link) << link.error().text();
  auto hello = recv_msg(*link);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(hello->is<Msg::Hello>());
  EXPECT_EQ(hello->get_if<Msg::Hello>()->link_kind, LinkKind::Data);
  EXPECT_EQ(hello->get_if<Msg::Hello>()->name, "Main PC");
  EXPECT_EQ(main.shared().phone_links.get().size(), 1u) << "the served link is in the table";
  EXPECT_EQ(main.shared().phone_links.get()[0].phone_id, welcome->phone_id);

  // A request only an office PC may make is refused to the phone, which is named as stored.
  ASSERT_TRUE(send_msg(*link, Msg::BecomeMain{}));
  expect_bye(recv_msg(*link), "not allowed from there");
  auto st = main.served();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Anna asked for BecomeMain (not allowed)");
  EXPECT_TRUE(main.shared().phone_links.get().empty()) << "the link left the table when it ended";
}

TEST(PhonePairingTest, APhoneHoldsOnlySoManyLinksAtOnce) {
  MainPc main;
  const KnownPhone phone;
  set_phone_entries(main.shared(), collect_phone_keys({phone.entry()}));
  // Idle links, each held by a thread of the main PC; they claim other ids in their Hello,
  // but the phone is who its key says.
  std::vector<Channel> idle;
  for (std::uint64_t i = 0; i < kMaxLinksPerPhone; ++i) {
    auto link = open_link(main.address(), phone.keys(), phone_hello(1000 + i, LinkKind::Data));
    ASSERT_TRUE(link) << link.error().text();
    auto hello = recv_msg(*link);
    ASSERT_TRUE(hello && hello->is<Msg::Hello>());
    idle.push_back(std::move(*link));
  }
  // Each link takes its place after its Hello: a ninth opened before the last of them has would
  // take that one's place instead.
  const Holder phone_holder{LinkAccess::Phone, phone.id};
  ASSERT_TRUE(testing::eventually(
      [&] { return main.shared().holdings.held(phone_holder, HoldKind::Link) == kMaxLinksPerPhone; }));
  auto more = open_link(main.address(), phone.keys(), phone_hello(phone.id, LinkKind::Data));
  ASSERT_TRUE(more) << more.error().text();
  ASSERT_TRUE(recv_msg(*more));  // the main PC's Hello
  expect_bye(recv_msg(*more), "too many links open at once");
  auto st = main.served();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Anna has too many links open here");

  // A link that ends makes room for the next.
  idle.pop_back();
  EXPECT_FALSE(main.served());
  auto again = open_link(main.address(), phone.keys(), phone_hello(phone.id, LinkKind::Data));
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(recv_msg(*again));
  ASSERT_TRUE(send_msg(*again, Msg::OfficeQuery{}));
  expect_bye(recv_msg(*again), "this PC is not the main PC");
  EXPECT_TRUE(main.served());
}

TEST(PhonePairingTest, AnOfficePcsDataLinkIsServedAsAnOfficePc) {
  MainPc main;
  auto b = make_test_pc("PC-B", std::string(kKey));
  auto link = open_data_link(*b.shared, main.address(), LinkKind::Data);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->hello.name, "Main PC");
  EXPECT_EQ(link->hello.link_kind, LinkKind::Data);
  ASSERT_TRUE(send_msg(link->channel, Msg::BecomeMain{}));
  ASSERT_TRUE(set_socket_timeout(link->channel, 10000ms));
  expect_bye(recv_msg(link->channel), "ok");
  EXPECT_TRUE(main.served());
  auto asked = wait_event<EngineEvent::BecomeMainAsked>(main.pc.events);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->from, "PC-B");
  EXPECT_TRUE(main.shared().phone_links.get().empty());
}

TEST(PhonePairingTest, APhoneMayOpenOnlyDataLinksOfThisProtocol) {
  struct Case {
    LinkKind kind;
    std::uint16_t protocol;
    const char* error;
  };
  const Case cases[] = {{LinkKind::Control, 13, "phone Anna asked for Control"},
                        {LinkKind::Update, 13, "phone Anna asked for Update"},
                        {LinkKind::Data, 12, "phone Anna asked for Data"}};
  for (const auto& c : cases) {
    MainPc main;
    KnownPhone phone;
    set_phone_entries(main.shared(), collect_phone_keys({phone.entry()}));
    auto link = open_link(main.address(), phone.keys(), phone_hello(phone.id, c.kind, c.protocol));
    ASSERT_TRUE(link) << link.error().text();
    expect_bye(recv_msg(*link), "a phone may only open data links of this protocol version");
    auto st = main.served();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(main.shared().phone_links.get().empty());
  }
}

TEST(PhonePairingTest, APhoneRemovedWhileConnectingIsToldSo) {
  MainPc main;
  KnownPhone phone;
  set_phone_entries(main.shared(), collect_phone_keys({phone.entry()}));
  auto socket = Socket::tcp_connect(main.address(), 2000ms);
  ASSERT_TRUE(socket);
  auto channel = link_handshake(std::move(*socket), phone.keys(), true);
  ASSERT_TRUE(channel) << channel.error().text();
  set_phone_entries(main.shared(), {});  // removed between the handshake and the Hello
  ASSERT_TRUE(send_msg(*channel, phone_hello(phone.id, LinkKind::Data)));
  ASSERT_TRUE(set_socket_timeout(*channel, 10000ms));
  expect_bye(recv_msg(*channel), "this phone was removed from the office");
  auto st = main.served();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "phone Anna was removed");
  EXPECT_TRUE(main.shared().phone_links.get().empty());
}

TEST(PhonePairingTest, RemovingAPhoneEndsItsOpenLink) {
  MainPc main;
  KnownPhone anna;
  KnownPhone ben{0x6160, "Ben"};
  set_phone_entries(main.shared(), collect_phone_keys({anna.entry(), ben.entry()}));
  auto link = open_link(main.address(), anna.keys(), phone_hello(anna.id, LinkKind::Data));
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(recv_msg(*link));  // the main PC's Hello: the link is being served
  ASSERT_EQ(main.shared().phone_links.get().size(), 1u);

  set_phone_entries(main.shared(), collect_phone_keys({ben.entry()}));
  EXPECT_TRUE(main.shared().phone_links.get().empty());
  auto next = recv_msg(*link);
  EXPECT_FALSE(next) << "the phone's link was shut down";
  EXPECT_FALSE(main.served());
  EXPECT_EQ(phone_keysets(main.shared()).size(), 1u);
  EXPECT_EQ(phone_keysets(main.shared())[0].name, "Ben");
}

// ----- Office links ---------------------------------------------------------------------

TEST(IncomingLinkTest, AControlLinkOfAnOfficePcStartsItsThreads) {
  MainPc main;
  auto b = make_test_pc("PC-B", std::string(kKey));
  auto link = open_data_link(*b.shared, main.address(), LinkKind::Control);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->hello.link_kind, LinkKind::Control);
  EXPECT_TRUE(main.served());
  auto up = wait_event<EngineEvent::LinkUp>(main.pc.events);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->link.hello.name, "PC-B");
  EXPECT_EQ(up->link.hello.node, b.shared->node_id);
  EXPECT_TRUE(up->link.accepted);
  EXPECT_EQ(up->link.remote.ip(), IpAddr::loopback_v4());
  EXPECT_GT(up->link.id, 0u);
  // The link carries messages both ways.
  ASSERT_TRUE(up->link.queue.send(Msg::Ping{1}));
  ASSERT_TRUE(set_socket_timeout(link->channel, 10000ms));
  auto ping = recv_msg(link->channel);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(*ping, Msg(Msg::Ping{1}));
  ASSERT_TRUE(send_msg(link->channel, Msg::Pong{1}));
  auto got = wait_event<EngineEvent::PeerMessage>(main.pc.events);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg, Msg(Msg::Pong{1}));
  close_link(std::move(up->link));
  EXPECT_TRUE(wait_event<EngineEvent::LinkClosed>(main.pc.events));
}

TEST(IncomingLinkTest, OtherProtocolVersionsAreRefusedButMayPushAnUpdate) {
  for (std::uint16_t protocol : {12, 14}) {
    for (LinkKind kind : {LinkKind::Control, LinkKind::Data}) {
      MainPc main;
      auto b = make_test_pc("PC-B", std::string(kKey));
      auto hello = identity_hello(*b.shared, kind);
      hello.protocol = protocol;
      auto link = open_link(main.address(), *current_office_keyset(*b.shared), hello);
      ASSERT_TRUE(link) << link.error().text();
      expect_bye(recv_msg(*link), "protocol version 13 here");
      auto st = main.served();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), fmt::format("PC-B speaks protocol {}", protocol));
    }
  }
  MainPc main;
  auto b = make_test_pc("PC-B", std::string(kKey));
  auto hello = identity_hello(*b.shared, LinkKind::Update);
  hello.protocol = 12;
  auto link = open_link(main.address(), *current_office_keyset(*b.shared), hello);
  ASSERT_TRUE(link) << link.error().text();
  auto answer = recv_msg(*link);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is<Msg::Hello>());
  EXPECT_EQ(answer->get_if<Msg::Hello>()->link_kind, LinkKind::Update);
  ASSERT_TRUE(send_msg(*link, Msg::UpdateOffer{"0.9.5", 1000, {}}));
  // (This PC takes updates from no main PC: it lets the offer end and answers.)
  ASSERT_TRUE(send_msg(*link, Msg::UpdateDone{}));
  auto result = recv_msg(*link);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<Msg::UpdateResult>()) << msg_name(*result);
  EXPECT_TRUE(main.served());
}

TEST(IncomingLinkTest, ALinkFromThisPcToItselfIsRefused) {
  MainPc main;
  auto link = open_data_link(main.shared(), main.address(), LinkKind::Control);
  EXPECT_FALSE(link);
  auto st = main.served();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "a link from this PC to itself");
  EXPECT_FALSE(wait_event<EngineEvent::LinkUp>(main.pc.events, 100ms));
}

TEST(IncomingLinkTest, FailuresBeforeTheHelloAreReturned) {
  {  // no office key here
    MainPc main;
    main.shared().office_keys.set(std::nullopt);
    auto link = open_link(main.address(), *keyset_from_key_text(kKey), Msg::Ping{1});
    EXPECT_FALSE(link);
    auto st = main.served();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "no office key set yet");
  }
  {  // another office
    MainPc main;
    auto link = open_link(main.address(), *keyset_from_key_text("ZZZZ-EFGH-JKMN-PQRS"), Msg::Ping{1});
    EXPECT_FALSE(link);
    auto st = main.served();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "handshake failed: the other PC uses a different office key");
  }
  {  // something other than Hello first
    MainPc main;
    auto link = open_link(main.address(), *keyset_from_key_text(kKey), Msg::Ping{1});
    ASSERT_TRUE(link);
    auto st = main.served();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "expected Hello, got Ping");
  }
  {  // a broken pairing opening
    MainPc main;
    auto s = Socket::tcp_connect(main.address(), 2000ms);
    ASSERT_TRUE(s);
    const std::uint8_t opening[] = {0, 0, 'T', 'N', 'D', 'L', 'X', 'X', 'X', 'X', 1};
    ASSERT_TRUE(s->send_all(opening));
    auto st = main.served();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "an empty first frame");
  }
}

}  // namespace
}  // namespace tndl
