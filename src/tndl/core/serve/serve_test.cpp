#include "tndl/core/serve/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/stream/display.hpp"
#include "tndl/core/testing/fake_file_hooks.hpp"
#include "tndl/core/testing/fake_stream_platform.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/printers.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/sample_msgs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {

namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestLinkServer;

constexpr const char* kTransferLog = "tndl_core::transfer";

KeySet office_keys() { return *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"); }
KeySet phone_keys() { return *keyset_from_key_text("0000-1111-2222-3333"); }

// One PC of the test office: its shared state and the engine's end of its event channel.
struct Pc {
  std::shared_ptr<Shared> shared;
  EventReceiver events;
};

Pc make_pc(std::string name, std::uint64_t node) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  Identity id{std::move(name), {Rect{0, 0, 1920, 1080}}, 0, Role::Main};
  auto shared = Shared::create(NodeId{node}, NetStart{}, std::move(id), "received", "clipboard", std::move(tx));
  shared->office_keys.set(office_keys());
  shared->phone_keys.set({PhoneKey{"Anna's phone", phone_keys(), 7}});
  // The pushes here declare gibibytes that never come: what they meet is each phone's limit,
  // never the free space of the disk the tests happen to run on.
  auto hooks = std::make_shared<testing::RecordingFileHooks>();
  hooks->set_free_space(std::uint64_t{1} << 40);
  shared->file_hooks = std::move(hooks);
  return Pc{std::move(shared), std::move(rx)};
}

std::optional<EngineEvent> next_event(EventReceiver& events, std::chrono::milliseconds timeout = 10s) {
  std::optional<EngineEvent> out;
  events.recv_until(std::chrono::steady_clock::now() + timeout, out);
  return out;
}

bool no_event(EventReceiver& events) { return !events.try_recv().has_value(); }

constexpr LinkAccess kAccesses[] = {LinkAccess::OfficePc, LinkAccess::RemoteFullControl, LinkAccess::RemoteViewOnly,
                                    LinkAccess::Phone};

const char* access_name(LinkAccess a) {
  switch (a) {
    case LinkAccess::RemoteViewOnly: return "RemoteViewOnly";
    case LinkAccess::RemoteFullControl: return "RemoteFullControl";
    case LinkAccess::OfficePc: return "OfficePc";
    case LinkAccess::Phone: return "Phone";
  }
  return "?";
}

// The server PC "Main" and a client PC "Desk" that opens links to it; phones come in with
// their own key. The client reads answers with a 10 s limit so that no test can hang.
class DispatchTest : public ::testing::Test {
 protected:
  explicit DispatchTest(serve_detail::ServeTimes times = {})
      : server_pc(make_pc("Main", 100)), client_pc(make_pc("Desk", 200)),
        server(server_pc.shared, testing::dispatcher(server_pc.shared, times)) {}

  // A link as the party would open it: far viewers come in with the office key here and are
  // given their access by the server.
  Channel open_as(LinkAccess access, const std::string& phone_name = "Anna's phone") {
    if (access == LinkAccess::Phone) {
      auto link = testing::connect_phone(server.address(), phone_keys(), testing::phone_hello(phone_name));
      EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().text());
      if (!link) return {};
      EXPECT_EQ(link->hello.name, "Main");
      EXPECT_TRUE(set_socket_timeout(link->channel, 10s).has_value());
      return std::move(link->channel);
    }
    server.set_office_access(access);
    auto link = open_data_link(*client_pc.shared, server.address(), LinkKind::Data);
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().text());
    if (!link) return {};
    EXPECT_TRUE(set_socket_timeout(link->channel, 10s).has_value());
    return std::move(link->channel);
  }

  // Sends the first message and reads every answer until the server closes the link.
  static std::vector<Msg> exchange(Channel& link, const Msg& first) {
    EXPECT_TRUE(send_msg(link, first).has_value());
    return read_to_end(link);
  }
  static std::vector<Msg> read_to_end(Channel& link) {
    std::vector<Msg> answers;
    for (;;) {
      auto msg = recv_msg(link);
      if (!msg) {
        EXPECT_NE(msg.error().kind(), ErrorKind::TimedOut) << "the server kept the link open";
        return answers;
      }
      answers.push_back(std::move(*msg));
    }
  }

  Status result() {
    auto r = server.next_result();
    EXPECT_TRUE(r.has_value()) << "the server did not finish";
    return r ? *r : Status(fail(std::string("no result")));
  }

  Pc server_pc;
  Pc client_pc;
  TestLinkServer server;
};

std::vector<Msg> bye(std::string reason) { return {Msg::Bye{std::move(reason)}}; }

// ----- The gate -----------------------------------------------------------------------------

// Who may send which first message, in the order OfficePc, RemoteFullControl, RemoteViewOnly,
// Phone. Every message not listed is unexpected from an office PC and refused from the rest.
const std::map<std::string, std::string> kGate = {
    {"OfficeQuery", "y--y"},     {"OfficeCommand", "y--y"},       {"RemoteInput", "y--y"},
    {"BecomeMain", "y---"},      {"FetchClipboardFiles", "y---"}, {"ListWindows", "y---"},
    {"OpenViewer", "y---"},      {"StreamRequest", "y---"},       {"ScreenRequest", "yyyy"},
    {"MonitorRequest", "yyyy"},  {"DisplayModesQuery", "y---"},   {"SetDisplayMode", "y---"},
    {"KeepDisplayMode", "y---"}, {"SpanShow", "y---"},            {"SpanRequest", "y---"},
    {"FilesMoved", "y---"},
};

// What a request that passed gets from a PC that is not the main PC, may not become it, has
// no monitors to change, no drag, no offer, no stream platform and none of the later services:
// the answer, and
// the error the call ends with (empty when it ends without one). The pushed list does not add
// up, so the receiver refuses it before it touches a folder.
struct PassedAnswer {
  Msg answer;
  std::string error;
};
const std::map<std::string, PassedAnswer> kPassedAnswer = {
    {"OfficeQuery", {Msg::Bye{"this PC is not the main PC"}, ""}},
    {"OfficeCommand", {Msg::Bye{"this PC is not the main PC"}, ""}},
    {"RemoteInput", {Msg::Bye{"this PC is not the main PC"}, ""}},
    {"BecomeMain", {Msg::Bye{"only a Windows PC can be the main PC for now"}, ""}},
    {"FilesMoved", {Msg::Bye{"ok"}, ""}},
    {"DisplayModesQuery", {Msg::Bye{"this PC cannot change its monitors"}, ""}},
    {"SetDisplayMode", {Msg::Bye{"this PC cannot change its monitors"}, ""}},
    {"KeepDisplayMode", {Msg::Bye{"ok"}, ""}},
    {"TransferStart", {Msg::TransferAbort{"size mismatch in header"}, "size mismatch in header"}},
    {"FetchClipboardFiles", {Msg::TransferAbort{"those copied files are no longer on the clipboard"},
                             "fetch for an expired offer"}},
    {"ListWindows", {Msg::WindowList{}, ""}},
    {"OpenViewer", {Msg::Bye{"ok"}, ""}},
    {"StreamRequest", {Msg::StreamEnd{"window streaming is not available on this PC"}, "no stream platform"}},
    {"ScreenRequest", {Msg::StreamEnd{"screen previews are not available on this PC"}, ""}},
    {"MonitorRequest", {Msg::StreamEnd{"window streaming is not available on this PC"}, "no stream platform"}},
    {"SpanShow", {Msg::Bye{"ok"}, ""}},
    {"SpanRequest", {Msg::StreamEnd{"window streaming is not available on this PC"}, "no stream platform"}},
};

TEST_F(DispatchTest, EveryFirstMessageFromEveryPartyMeetsTheGate) {
  server_pc.shared->may_be_main = false;
  std::vector<Msg> firsts = testing::sample_msgs();
  // Pushed files are let in from phones and full-control viewers, but not as answers to fetches.
  for (auto& m : firsts) {
    if (auto* start = m.get_if<Msg::TransferStart>()) {
      start->kind = TransferKind::Sent;
      start->total += 1;
    }
  }
  Msg fetched_push = Msg::TransferStart{9, TransferKind::Fetched, {TransferEntry{"a.txt", 5, false}}, 6};

  for (LinkAccess access : kAccesses) {
    const auto column = static_cast<std::size_t>(std::find(std::begin(kAccesses), std::end(kAccesses), access) -
                                                 std::begin(kAccesses));
    const std::string peer = access == LinkAccess::Phone ? "Anna's phone" : "Desk";
    auto check = [&](const Msg& first, char allowed) {
      const std::string name = msg_name(first);
      SCOPED_TRACE(name + " from " + access_name(access));
      Channel link = open_as(access);
      const auto answers = exchange(link, first);
      const Status st = result();
      if (allowed == 'y') {
        const auto& [answer, error] = kPassedAnswer.at(name);
        EXPECT_EQ(answers, std::vector<Msg>{answer});
        if (error.empty()) {
          EXPECT_TRUE(st.has_value()) << st.error().text();
        } else if (error.starts_with("(")) {
          ASSERT_FALSE(st.has_value());
          EXPECT_EQ(st.error().text(), peer + " asked for " + name + " " + error);
        } else {
          ASSERT_FALSE(st.has_value());
          EXPECT_EQ(st.error().text(), error);
        }
      } else if (allowed == '-') {
        EXPECT_EQ(answers, bye("not allowed from there"));
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), peer + " asked for " + name + " (not allowed)");
      } else {
        EXPECT_TRUE(answers.empty());
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), "unexpected " + name + " on a data link");
      }
    };
    for (const Msg& first : firsts) {
      const std::string name = msg_name(first);
      char allowed = access == LinkAccess::OfficePc ? 'u' : '-';
      if (name == "TransferStart") {
        allowed = access == LinkAccess::RemoteViewOnly ? '-' : 'y';
      } else if (auto it = kGate.find(name); it != kGate.end()) {
        allowed = it->second[column];
      }
      check(first, allowed);
    }
    check(fetched_push, access == LinkAccess::OfficePc ? 'y' : '-');
  }
  // Refused pushes are still reported, as failed, and the viewer openings report their views
  // (which end at once without a stream platform); nothing else reaches the engine.
  while (auto ev = server_pc.events.try_recv()) {
    if (ev->get_if<EngineEvent::StreamsChanged>() != nullptr) continue;
    auto* progress = ev->get_if<EngineEvent::TransferProgress>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->status.outgoing, 0);
  }
}

TEST_F(DispatchTest, APhoneAskingForAStreamIsRefusedWithItsName) {
  Channel link = open_as(LinkAccess::Phone, "Bo's phone");
  EXPECT_EQ(exchange(link, Msg::StreamRequest{0x3003, 30, false}), bye("not allowed from there"));
  const Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Bo's phone asked for StreamRequest (not allowed)");
}

TEST_F(DispatchTest, PeerNamesInErrorsAndLogLinesCannotForgeLines) {
  LogCapture logs;
  server_pc.shared->may_be_main = false;
  client_pc.shared->identity.with([](Identity& id) { id.name = "Desk\n2030-01-01 ERROR forged\r"; });
  Channel link = open_as(LinkAccess::Phone, "Anna\n[WARN] fake");
  exchange(link, Msg::ListWindows{});
  Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Anna[WARN] fake asked for ListWindows (not allowed)");

  link = open_as(LinkAccess::OfficePc);
  exchange(link, Msg::BecomeMain{});
  EXPECT_TRUE(result().has_value());
  EXPECT_EQ(logs.messages(Level::Warn, kTransferLog),
            std::vector<std::string>{"Desk2030-01-01 ERROR forged asked this PC to become the main PC: only a "
                                     "Windows PC can be the main PC for now"});
}

TEST_F(DispatchTest, AnOfficePcWhoseFirstMessageIsNoRequestGetsNoAnswer) {
  for (const Msg& first : {Msg(Msg::Ping{0}), Msg(Msg::TransferAccept{}), Msg(Msg::Bye{"bye"})}) {
    Channel link = open_as(LinkAccess::OfficePc);
    EXPECT_TRUE(exchange(link, first).empty());
    const Status st = result();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), fmt::format("unexpected {} on a data link", msg_name(first)));
  }
}

// ----- The start --------------------------------------------------------------------------

class DispatchWaitTest : public DispatchTest {
 protected:
  // A second of silence ends a touchpad session here: long beside the pings of the tests, so
  // that only a machine that holds a test up for much of it can end one early.
  DispatchWaitTest() : DispatchTest(serve_detail::ServeTimes{200ms, 1000ms, 1000ms}) {}
};

TEST_F(DispatchWaitTest, ASilentLinkEndsWithTheReceiveTimeoutAndNoAnswer) {
  Channel link = open_as(LinkAccess::OfficePc);
  const Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::TimedOut) << st.error().text();
  EXPECT_TRUE(read_to_end(link).empty());
}

TEST_F(DispatchTest, ALinkClosedBeforeItsRequestEndsWithThatError) {
  {
    Channel link = open_as(LinkAccess::Phone);
    shutdown_channel(link);
  }
  EXPECT_FALSE(result().has_value());
  EXPECT_TRUE(no_event(server_pc.events));
}

// ----- Office state, commands and input from phones -------------------------------------------

void make_main(Shared& shared) {
  shared.office_snapshot.set(OfficeSnapshot{{testing::sample_pc_state()}, testing::sample_layout()});
}

TEST_F(DispatchTest, TheMainPcAnswersTheOfficeState) {
  make_main(*server_pc.shared);
  for (LinkAccess access : {LinkAccess::Phone, LinkAccess::OfficePc}) {
    Channel link = open_as(access);
    EXPECT_EQ(exchange(link, Msg::OfficeQuery{}),
              (std::vector<Msg>{Msg::OfficeState{{testing::sample_pc_state()}, testing::sample_layout()}}));
    EXPECT_TRUE(result().has_value());
  }
  server_pc.shared->office_snapshot.set(OfficeSnapshot{{}, std::nullopt});
  Channel link = open_as(LinkAccess::Phone);
  EXPECT_EQ(exchange(link, Msg::OfficeQuery{}), (std::vector<Msg>{Msg::OfficeState{{}, std::nullopt}}));
  EXPECT_TRUE(result().has_value());
}

TEST_F(DispatchTest, OfficeCommandsGoToTheEngineOnlyOnTheMainPc) {
  const OfficeCommand power = OfficeCommand::Power{NodeId{42}, PowerAction::Sleep};
  Channel link = open_as(LinkAccess::Phone);
  EXPECT_EQ(exchange(link, Msg::OfficeCommand{power}), bye("this PC is not the main PC"));
  EXPECT_TRUE(result().has_value());
  EXPECT_TRUE(no_event(server_pc.events));

  make_main(*server_pc.shared);
  link = open_as(LinkAccess::Phone, "Anna\x07's phone");
  EXPECT_EQ(exchange(link, Msg::OfficeCommand{power}), bye("ok"));
  EXPECT_TRUE(result().has_value());
  auto ev = next_event(server_pc.events);
  ASSERT_TRUE(ev.has_value());
  auto* command = ev->get_if<EngineEvent::OfficeCommand>();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->from, "Anna's phone");
  EXPECT_EQ(command->command, power);
  EXPECT_TRUE(no_event(server_pc.events));
}

// The inputs the engine received, the closing one as "release".
std::vector<std::string> drain_inputs(EventReceiver& events, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto ev = next_event(events);
    if (!ev) break;
    auto* input = ev->get_if<EngineEvent::RemoteInput>();
    if (input == nullptr) {
      out.push_back("other event");
      continue;
    }
    out.push_back(std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, RemoteInput::Move>) return fmt::format("move {} {}", v.dx, v.dy);
          if constexpr (std::is_same_v<V, RemoteInput::Button>) return fmt::format("button {}", v.down);
          if constexpr (std::is_same_v<V, RemoteInput::Wheel>) return fmt::format("wheel {}", v.delta);
          if constexpr (std::is_same_v<V, RemoteInput::Key>) return fmt::format("key {}", v.event.vk);
          if constexpr (std::is_same_v<V, RemoteInput::Text>) return "text " + v.text;
          return "release";
        },
        static_cast<const RemoteInput::variant&>(input->input)));
  }
  return out;
}

TEST_F(DispatchTest, ATouchpadSessionHandsEveryInputToTheEngineUntilThePhoneEndsIt) {
  make_main(*server_pc.shared);
  for (const Msg& end : {Msg(Msg::Bye{"done"}), Msg(Msg::StreamEnd{"done"})}) {
    LogCapture logs;
    Channel link = open_as(LinkAccess::Phone);
    ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Move{5, -3}}).has_value());
    ASSERT_TRUE(send_msg(link, Msg::Ping{0}).has_value());
    ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Key{KeyEvent{0x1E, 0x41, false, false}}}).has_value());
    ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Text{"hé"}}).has_value());
    ASSERT_TRUE(send_msg(link, end).has_value());
    EXPECT_TRUE(read_to_end(link).empty()) << "no Pong, no answer";
    EXPECT_TRUE(result().has_value());
    EXPECT_EQ(drain_inputs(server_pc.events, 4),
              (std::vector<std::string>{"move 5 -3", "key 65", "text hé", "release"}));
    EXPECT_EQ(logs.messages(Level::Info, kTransferLog),
              (std::vector<std::string>{"Anna's phone drives the office (touchpad and keyboard)",
                                        "Anna's phone stopped driving the office"}));
  }
  EXPECT_TRUE(no_event(server_pc.events));
}

TEST_F(DispatchTest, ATouchpadSessionEndsOnAnyOtherMessageOrAClosedLinkAndStillReleases) {
  make_main(*server_pc.shared);
  Channel link = open_as(LinkAccess::Phone);
  ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Button{PointerButton::Left, true}}).has_value());
  ASSERT_TRUE(send_msg(link, Msg::OfficeQuery{}).has_value());
  EXPECT_TRUE(read_to_end(link).empty());
  Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unexpected OfficeQuery");
  EXPECT_EQ(drain_inputs(server_pc.events, 2), (std::vector<std::string>{"button true", "release"}));

  link = open_as(LinkAccess::Phone);
  ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Wheel{120, false}}).has_value());
  shutdown_channel(link);
  EXPECT_FALSE(result().has_value());
  EXPECT_EQ(drain_inputs(server_pc.events, 2), (std::vector<std::string>{"wheel 120", "release"}));
}

TEST_F(DispatchTest, TouchpadInputToAPcThatIsNotTheMainPcIsRefusedWithoutEvents) {
  Channel link = open_as(LinkAccess::Phone);
  EXPECT_EQ(exchange(link, Msg::RemoteInput{RemoteInputEvent::Move{1, 1}}), bye("this PC is not the main PC"));
  EXPECT_TRUE(result().has_value());
  EXPECT_TRUE(no_event(server_pc.events));
}

TEST_F(DispatchWaitTest, PingsKeepATouchpadSessionOpenAndSilenceEndsIt) {
  make_main(*server_pc.shared);
  Channel link = open_as(LinkAccess::Phone);
  ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Move{1, 2}}).has_value());
  // Pings every 100 ms for longer than the 1 s limit of silence. Whether they kept it open is
  // told by the time that really passed between them: on a machine that held this test up for
  // half the limit, the server's timer may have fired before it was given the pings that came
  // in time, and the session ended rightly. A send that fails is judged the same way, after
  // the gaps are known: it is how a session that ended shows here.
  auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{0};
  Status sending;
  const auto send_timed = [&](const Msg& msg) {
    if (sending) sending = send_msg(link, msg);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - sent);
    sent = now;
  };
  for (int i = 0; i < 12 && sending; ++i) {
    std::this_thread::sleep_for(100ms);
    send_timed(Msg::Ping{0});
  }
  send_timed(Msg::RemoteInput{RemoteInputEvent::Move{3, 4}});
  if (longest >= 500ms) {
    (void)result();
    GTEST_SKIP() << "this test was held up " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                 << " ms between two messages: the session may have ended rightly";
  }
  if (!sending) {
    const Status st = result();
    FAIL() << "the session ended while the phone pinged: " << sending.error().text()
           << "; the server: " << (st ? std::string("no error") : st.error().text());
  }
  EXPECT_EQ(drain_inputs(server_pc.events, 2), (std::vector<std::string>{"move 1 2", "move 3 4"}));
  // Then nothing: the session ends with the receive timeout, and the engine hears the end.
  const Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::TimedOut) << st.error().text();
  EXPECT_EQ(drain_inputs(server_pc.events, 1), std::vector<std::string>{"release"});
  EXPECT_TRUE(read_to_end(link).empty());
}

// ----- Becoming the main PC, moved files ---------------------------------------------------------

TEST_F(DispatchTest, BecomeMainIsHandedToTheEngineWithTheAskingPc) {
  const Msg request = Msg::BecomeMain{testing::sample_layout()};
  Channel link = open_as(LinkAccess::OfficePc);
  EXPECT_EQ(exchange(link, request), bye("ok"));
  EXPECT_TRUE(result().has_value());
  auto ev = next_event(server_pc.events);
  ASSERT_TRUE(ev.has_value());
  auto* asked = ev->get_if<EngineEvent::BecomeMainAsked>();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->from, "Desk");
  EXPECT_EQ(asked->node, NodeId{200});
  EXPECT_EQ(asked->msg, request);
}

TEST_F(DispatchTest, APcThatMayNotBeMainSaysWhyAndTellsNoOne) {
  LogCapture logs;
  server_pc.shared->may_be_main = false;
  Channel link = open_as(LinkAccess::OfficePc);
  EXPECT_EQ(exchange(link, Msg::BecomeMain{}), bye("only a Windows PC can be the main PC for now"));
  EXPECT_TRUE(result().has_value());
  EXPECT_TRUE(no_event(server_pc.events));
  EXPECT_EQ(logs.count(Level::Warn,
                       "Desk asked this PC to become the main PC: only a Windows PC can be the main PC for now"),
            1);
}

TEST_F(DispatchTest, FilesMovedTakesTheMatchingDragOutAndHandsItsPathsToTheEngine) {
  const std::vector<std::filesystem::path> paths = {"C:/Users/a/report.pdf", "C:/Users/a/photos"};
  server_pc.shared->current_drag.set(FileOffer{5, paths});
  Channel link = open_as(LinkAccess::OfficePc);
  EXPECT_EQ(exchange(link, Msg::FilesMoved{5}), bye("ok"));
  EXPECT_TRUE(result().has_value());
  EXPECT_FALSE(server_pc.shared->current_drag.get().has_value());
  auto ev = next_event(server_pc.events);
  ASSERT_TRUE(ev.has_value());
  auto* moved = ev->get_if<EngineEvent::FilesMoved>();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->to, "Desk");
  EXPECT_EQ(moved->paths, paths);

  // A second notice of the same drag finds nothing left to move.
  LogCapture logs;
  link = open_as(LinkAccess::OfficePc);
  EXPECT_EQ(exchange(link, Msg::FilesMoved{5}), bye("ok"));
  EXPECT_TRUE(result().has_value());
  EXPECT_TRUE(no_event(server_pc.events));
  EXPECT_EQ(logs.count(Level::Warn, "Desk says it got files this PC is not dragging (ignored)"), 1);
}

TEST_F(DispatchTest, FilesMovedForAnotherDragChangesNothing) {
  LogCapture logs;
  server_pc.shared->current_drag.set(FileOffer{5, {"C:/a.txt"}});
  Channel link = open_as(LinkAccess::OfficePc);
  EXPECT_EQ(exchange(link, Msg::FilesMoved{6}), bye("ok"));
  EXPECT_TRUE(result().has_value());
  auto drag = server_pc.shared->current_drag.get();
  ASSERT_TRUE(drag.has_value());
  EXPECT_EQ(drag->id, 5u);
  EXPECT_TRUE(no_event(server_pc.events));
  EXPECT_EQ(logs.count(Level::Warn, "Desk says it got files this PC is not dragging (ignored)"), 1);
}

// ----- What one party may hold at once --------------------------------------------------------

// The events waiting in the engine's channel now.
std::size_t waiting_events(EventReceiver& events) {
  std::size_t n = 0;
  while (events.try_recv()) ++n;
  return n;
}

TEST_F(DispatchWaitTest, APhoneThatSendsFasterThanTheEngineTakesWaitsAndItsQueueStaysBounded) {
  make_main(*server_pc.shared);
  Channel link = open_as(LinkAccess::Phone);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Move{i, 0}}).has_value());
  }
  ASSERT_TRUE(send_msg(link, Msg::Bye{"done"}).has_value());
  // The engine takes none of them here: the session waits for room, then gives up, and the
  // engine still hears that the phone stopped.
  const Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "the office took none of the phone's input for too long");
  EXPECT_EQ(waiting_events(server_pc.events), 256u + 1u);
}

TEST_F(DispatchTest, APhoneTakesInTheInputItSendsAsTheEngineTakesIt) {
  make_main(*server_pc.shared);
  Channel link = open_as(LinkAccess::Phone);
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(send_msg(link, Msg::RemoteInput{RemoteInputEvent::Move{i, 0}}).has_value());
  }
  ASSERT_TRUE(send_msg(link, Msg::Bye{"done"}).has_value());
  // An engine that takes its events gets every input, in order, then the end.
  const auto inputs = drain_inputs(server_pc.events, 601);
  ASSERT_EQ(inputs.size(), 601u);
  EXPECT_EQ(inputs[0], "move 0 0");
  EXPECT_EQ(inputs[599], "move 599 0");
  EXPECT_EQ(inputs[600], "release");
  EXPECT_TRUE(result().has_value());
}

TEST_F(DispatchTest, APhoneWatchesOnlySoManyStreamsAtOnce) {
  auto platform = std::make_shared<testing::FakeStreamPlatform>();
  platform->add_screen(0, testing::solid_picture(64, 64, 10, 20, 30));
  server_pc.shared->streams.set_platform(platform);
  const auto watch = [&](LinkAccess access) -> std::optional<Channel> {
    Channel link = open_as(access);
    EXPECT_TRUE(send_msg(link, Msg::MonitorRequest{0, 30}).has_value());
    auto start = recv_msg(link);
    EXPECT_TRUE(start && start->is<Msg::StreamStart>()) << (start ? msg_name(*start) : start.error().text());
    if (!start || !start->is<Msg::StreamStart>()) return std::nullopt;
    return link;
  };
  std::vector<Channel> watching;
  for (std::uint64_t i = 0; i < kMaxStreamsPerPhone; ++i) {
    auto link = watch(LinkAccess::Phone);
    ASSERT_TRUE(link);
    watching.push_back(std::move(*link));
  }
  Channel more = open_as(LinkAccess::Phone);
  EXPECT_EQ(exchange(more, Msg::MonitorRequest{0, 30}),
            std::vector<Msg>{Msg::StreamEnd{"too many streams of this PC are shown there already"}});
  const Status st = result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Anna's phone asked for more streams at once than it may have");

  // Another party is not held by what the phone watches; a stream that ends makes room.
  auto office = watch(LinkAccess::OfficePc);
  ASSERT_TRUE(office);
  shutdown_channel(watching.back());
  watching.pop_back();
  (void)result();
  auto again = watch(LinkAccess::Phone);
  ASSERT_TRUE(again);
  for (Channel& link : watching) shutdown_channel(link);
  shutdown_channel(*office);
  shutdown_channel(*again);
  for (std::size_t i = 0; i < watching.size() + 2; ++i) (void)result();
}

TEST_F(DispatchTest, WhatAPhonePushesAtOnceIsLimitedOverAllItsPushes) {
  testing::ScratchDir folder;
  server_pc.shared->receive_folder.set(folder.path());
  const std::uint64_t five_gib = 5ull << 30;
  const auto start = [&](const char* name) {
    return Msg::TransferStart{1, TransferKind::Sent, {{name, five_gib, false}}, five_gib};
  };
  const auto push = [&](Channel& link, const char* name) -> std::optional<Msg> {
    EXPECT_TRUE(send_msg(link, start(name)).has_value());
    auto answer = recv_msg(link);
    if (!answer) return std::nullopt;
    return std::move(*answer);
  };
  Channel first = open_as(LinkAccess::Phone);
  auto accepted = push(first, "a.bin");
  ASSERT_TRUE(accepted && accepted->is<Msg::TransferAccept>());

  // While it runs, the same phone may push only what is left of its limit.
  Channel second = open_as(LinkAccess::Phone);
  EXPECT_EQ(exchange(second, start("b.bin")),
            std::vector<Msg>{Msg::TransferAbort{"too large for this path (5120 MB, limit 3072 MB): use Send files"}});
  EXPECT_FALSE(result().has_value());
  // Another phone has a limit of its own.
  auto hello = testing::phone_hello("Ben's phone");
  hello.node = NodeId{0x5049};
  auto other = testing::connect_phone(server.address(), phone_keys(), hello);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(set_socket_timeout(other->channel, 10s).has_value());
  auto theirs = push(other->channel, "c.bin");
  ASSERT_TRUE(theirs && theirs->is<Msg::TransferAccept>());

  // Once the first push has ended, the phone may push again.
  shutdown_channel(first);
  shutdown_channel(other->channel);
  (void)result();
  (void)result();
  Channel third = open_as(LinkAccess::Phone);
  auto again = push(third, "d.bin");
  ASSERT_TRUE(again && again->is<Msg::TransferAccept>());
  shutdown_channel(third);
  (void)result();
}

// ----- Monitors and display modes through the dispatcher -------------------------------------

TEST_F(DispatchTest, APhonesMonitorViewNeedsAScreenThisPcShares) {
  server_pc.shared->share_screen_preview = false;
  Channel link = open_as(LinkAccess::Phone);
  EXPECT_EQ(exchange(link, Msg::MonitorRequest{0, 30}), bye("this PC does not share its screen"));
  EXPECT_TRUE(result().has_value());

  // The setting is the phones' only: an office PC and a far viewer are not held by it.
  for (LinkAccess access : {LinkAccess::OfficePc, LinkAccess::RemoteViewOnly}) {
    link = open_as(access);
    EXPECT_EQ(exchange(link, Msg::MonitorRequest{0, 30}),
              std::vector<Msg>{Msg::StreamEnd{"window streaming is not available on this PC"}});
    EXPECT_FALSE(result().has_value());
  }
}

TEST_F(DispatchTest, DisplayModeRequestsOfAnOfficePcReachTheMonitors) {
  auto platform = std::make_shared<testing::FakeStreamPlatform>();
  const DisplayMode full{1920, 1080, 60};
  const DisplayMode small{1280, 720, 60};
  platform->set_monitor(1, full, {full, small});
  server_pc.shared->streams.set_platform(platform);

  auto modes = request_display_modes(*client_pc.shared, server.address(), 1);
  ASSERT_TRUE(modes.has_value()) << modes.error().text();
  EXPECT_EQ(*modes, (ScreenModes{full, {full, small}}));
  EXPECT_TRUE(result().has_value());

  auto previous = request_set_display_mode(*client_pc.shared, server.address(), 1, small, 0);
  ASSERT_TRUE(previous.has_value()) << previous.error().text();
  EXPECT_EQ(*previous, full);
  EXPECT_TRUE(result().has_value());
  EXPECT_EQ(platform->current(1), small);
  EXPECT_EQ(platform->sets(), (std::vector<testing::ModeSet>{{1, small, true}}));
}

}  // namespace
}  // namespace tndl
