#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "tndl/core/net/links.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/listening_pc.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/loopback.hpp"
#include "tndl/proto/testing/sample_msgs.hpp"
#include "tndl/proto/wire/bounds.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::accept_office_link;
using testing::make_test_pc;
using testing::TestListener;
using testing::TestPc;
using testing::wait_event;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

// A PC that answers control links as the listener does: handshake, Hello, link threads.
struct AnsweringPc {
  TestPc pc;
  TestListener listener;
  explicit AnsweringPc(const std::string& name, const char* key = kKey)
      : pc(make_test_pc(name, std::string(key))),
        listener([shared = pc.shared](Socket s, SocketAddr from) {
          auto link = accept_office_link(*shared, std::move(s));
          if (!link) return;
          auto up = start_link_threads(shared, std::move(link->channel), std::move(link->hello), from, true);
          if (up) shared->events.send(std::move(*up));
        }) {}
};

// A PC that dialed an answering PC, with the LinkUp each side got.
struct DialedLink {
  AnsweringPc b{"PC-B"};
  TestPc a = make_test_pc("PC-A", kKey);
  std::optional<EngineEvent::LinkUp> up_a;
  std::optional<EngineEvent::LinkUp> up_b;
  DialedLink() {
    spawn_dial_peer(a.shared, b.pc.shared->node_id, b.listener.address());
    up_a = wait_event<EngineEvent::LinkUp>(a.events);
    up_b = wait_event<EngineEvent::LinkUp>(b.pc.events);
  }
  bool up() const { return up_a && up_b; }
};

TEST(LinksTest, DialedLinkCarriesEveryMessageBothWays) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  EXPECT_FALSE(up_a->link.accepted);
  EXPECT_TRUE(up_b->link.accepted);
  EXPECT_EQ(up_a->link.hello.name, "PC-B");
  EXPECT_EQ(up_b->link.hello.node, a.shared->node_id);
  // The first link of each PC's run has id 1.
  EXPECT_EQ(up_a->link.id, 1u);
  EXPECT_EQ(up_b->link.id, 1u);

  std::vector<Msg> sent;
  for (const auto& m : testing::sample_msgs()) {
    if (!m.is<Msg::Bye>()) sent.push_back(m);
  }
  for (const auto& m : sent) ASSERT_TRUE(up_a->link.queue.send(m));
  for (const auto& m : sent) {
    auto got = wait_event<EngineEvent::PeerMessage>(b.pc.events);
    ASSERT_TRUE(got);
    // A run of moves may be collapsed; the sample set holds one of each kind, so none is.
    EXPECT_EQ(got->msg, m) << msg_name(m);
    EXPECT_EQ(got->node, a.shared->node_id);
    EXPECT_EQ(got->link, up_b->link.id);
  }
  ASSERT_TRUE(up_b->link.queue.send(Msg::Ping{77}));
  auto back = wait_event<EngineEvent::PeerMessage>(a.events);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->msg, Msg(Msg::Ping{77}));
}

// Stands in for the running engine: takes the input messages a reader hands it in its turn.
class RecordingTaker : public Taker<EngineEvent> {
 public:
  bool take_now(EngineEvent& event) override {
    auto* received = event.get_if<EngineEvent::PeerMessage>();
    if (received == nullptr || received->msg.is<Msg::Ping>()) return false;
    std::lock_guard lock(mu_);
    taken_.push_back(std::move(received->msg));
    threads_.push_back(std::this_thread::get_id());
    return true;
  }
  std::vector<Msg> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Msg> taken_;
  std::vector<std::thread::id> threads_;
};

std::optional<Msg> next_message(EventReceiver& events, std::chrono::milliseconds timeout = 10s) {
  auto got = wait_event<EngineEvent::PeerMessage>(events, timeout);
  if (!got) return std::nullopt;
  return std::move(got->msg);
}

// A reader hands what it receives to the engine's taker only when nothing can be ahead of it:
// a taker is set, the turn is free and the queue is empty. Otherwise the message is queued,
// and what comes after it is queued behind it, so the engine gets everything of a link in the
// order it was sent.
TEST(LinksTest, TheEngineTakesMessagesOnTheReaderOnlyWithNothingAheadOfThem) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  RecordingTaker taker;
  b.pc.events.set_taker(&taker);
  const Msg key_down = Msg::Key{KeyEvent{0x1E, 0x41, false, false}};
  const Msg key_up = Msg::Key{KeyEvent{0x1E, 0x41, false, true}};
  const Msg move = Msg::MouseMove{10, 20};
  const Msg button = Msg::MouseButton{PointerButton::Left, true};

  // Free turn, empty queue: taken on the reader's thread; what the taker refuses is queued.
  for (const Msg& m : {key_down, button, move, key_up}) ASSERT_TRUE(up_a->link.queue.send(m));
  ASSERT_TRUE(up_a->link.queue.send(Msg::Ping{1}));
  EXPECT_EQ(next_message(b.pc.events), Msg(Msg::Ping{1}));
  EXPECT_EQ(taker.taken(), (std::vector<Msg>{key_down, button, move, key_up}));
  for (const auto& id : taker.threads()) EXPECT_NE(id, std::this_thread::get_id());

  {
    // The engine busy with an event: the move is queued.
    const auto busy = b.pc.events.take_turn();
    ASSERT_TRUE(up_a->link.queue.send(move));
    ASSERT_TRUE(testing::eventually([&] { return b.pc.events.queued() == 1; }));
  }
  // The turn is free again, but the move still waits: what comes after it queues behind it.
  ASSERT_TRUE(up_a->link.queue.send(key_down));
  ASSERT_TRUE(up_a->link.queue.send(Msg::Ping{2}));
  ASSERT_TRUE(testing::eventually([&] { return b.pc.events.queued() == 3; }));
  EXPECT_EQ(next_message(b.pc.events), move);
  EXPECT_EQ(next_message(b.pc.events), key_down);
  EXPECT_EQ(next_message(b.pc.events), Msg(Msg::Ping{2}));

  // No taker (no engine running): everything is queued.
  b.pc.events.set_taker(nullptr);
  ASSERT_TRUE(up_a->link.queue.send(key_up));
  EXPECT_EQ(next_message(b.pc.events), key_up);
  EXPECT_EQ(taker.taken().size(), 4u);
}

// What a far PC sends of the clipboard is cut back to what a PC ever sends before the engine
// gets it: a text larger than a copy may be is refused whole and nothing of it is handed on,
// and the link goes on carrying what follows.
TEST(LinksTest, AClipboardTextLargerThanACopyIsRefusedOnArrivalAndTheLinkGoesOn) {
  testing::LogCapture logs;
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  const auto offer_of = [](std::size_t n, char c) {
    return Msg(Msg::Clipboard{ClipOffer{0, NodeId{7}, std::nullopt, 47342, ClipContent::Text{std::string(n, c)}}});
  };
  ASSERT_TRUE(up_a->link.queue.send(offer_of(kMaxClipTextBytes + 1, 'x')));
  ASSERT_TRUE(up_a->link.queue.send(offer_of(kMaxClipTextBytes, 'y')));
  ASSERT_TRUE(up_a->link.queue.send(Msg::Ping{3}));
  // Sixteen MiB each way take a while through a checked build on a busy machine.
  auto got = next_message(b.pc.events, 120s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == offer_of(kMaxClipTextBytes, 'y')) << "the largest copy a PC makes still arrives";
  EXPECT_EQ(next_message(b.pc.events), Msg(Msg::Ping{3}));
  EXPECT_EQ(logs.count(Level::Warn, fmt::format("Clipboard on link #{} refused: a clipboard text of 16777217 bytes "
                                                "is larger than a copy may be (16777216 bytes)",
                                                up_b->link.id)),
            1);
}

// A picture of files that no PC makes (a side over 256 pixels, or more bytes than its pixels)
// is dropped from whatever carries it, which then arrives without one; a card of the shelf
// whose text is too large is left out. What a PC does send arrives as it was sent.
TEST(LinksTest, FilePicturesAndShelfCardsLargerThanAPcSendsAreDroppedOnArrival) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  const auto files_with = [](std::optional<FilePicture> picture) {
    return FilesInfo{0x51, {"photo.jpg"}, 1234, std::move(picture)};
  };
  const auto carriers = [&](std::optional<FilePicture> picture) {
    const FilesInfo files = files_with(std::move(picture));
    DragDetails drag;
    drag.title = "photo.jpg";
    drag.kind = DragKind::Files{NodeId{7}, std::nullopt, 47342, files};
    return std::vector<Msg>{
        Msg::Clipboard{ClipOffer{0, NodeId{7}, std::nullopt, 47342, ClipContent::Files{files}}},
        Msg::Shelf{{ShelfItem{1, NodeId{7}, "B", std::nullopt, 47342, ClipContent::Files{files}, 0}}},
        Msg::DragInfo{drag},
        Msg::ReceiveFiles{NodeId{7}, std::nullopt, 47342, files, 10, 20},
    };
  };
  const FilePicture largest{256, 256, Bytes(256 * 256 * 4, 0x40)};
  const FilePicture wide{4096, 1, Bytes(4096 * 4, 0x40)};
  const FilePicture tall{1, 4096, Bytes(4096 * 4, 0x40)};
  const FilePicture padded{16, 16, Bytes(1 << 20, 0x40)};
  struct Case {
    const char* what;
    FilePicture sent;
    std::optional<FilePicture> arrives;
  };
  const Case cases[] = {
      {"256 x 256", largest, largest},
      {"4096 x 1", wide, std::nullopt},
      {"1 x 4096", tall, std::nullopt},
      {"16 x 16 with 1 MiB", padded, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto sent = carriers(c.sent);
    const auto expected = carriers(c.arrives);
    for (const auto& m : sent) ASSERT_TRUE(up_a->link.queue.send(m));
    for (const auto& m : expected) {
      auto got = next_message(b.pc.events, 60s);
      ASSERT_TRUE(got) << c.what;
      EXPECT_TRUE(*got == m) << c.what << ": " << msg_name(m);
    }
  }

  const ShelfItem small{1, NodeId{7}, "B", std::nullopt, 47342, ClipContent::Text{"kept"}, 0};
  const ShelfItem huge{2, NodeId{7}, "B", std::nullopt, 47342,
                       ClipContent::Text{std::string(kMaxClipTextBytes + 1, 'h')}, 0};
  ASSERT_TRUE(up_a->link.queue.send(Msg::Shelf{{huge, small}}));
  auto shelf = next_message(b.pc.events, 60s);
  ASSERT_TRUE(shelf);
  EXPECT_TRUE(*shelf == Msg(Msg::Shelf{{small}}));
}

// Stands in for an engine that runs out of memory while it handles input on the reader's
// thread.
class ThrowingTaker : public Taker<EngineEvent> {
 public:
  bool take_now(EngineEvent& event) override {
    if (event.get_if<EngineEvent::PeerMessage>() != nullptr) throw std::bad_alloc();
    return false;
  }
};

// A reader whose handing on of a message throws ends the link as any failure does: both PCs
// hear that it closed, and the engine's turn is free again.
TEST(LinksTest, AReaderWhoseHandlingThrowsReportsTheLinkClosed) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  ThrowingTaker taker;
  b.pc.events.set_taker(&taker);
  ASSERT_TRUE(up_a->link.queue.send(Msg::Key{KeyEvent{0x1E, 0x41, false, false}}));
  auto closed = wait_event<EngineEvent::LinkClosed>(b.pc.events);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "a received message could not be handled: std::bad_alloc");
  EXPECT_EQ(closed->link, up_b->link.id);
  EXPECT_TRUE(wait_event<EngineEvent::LinkClosed>(a.events));
  b.pc.events.set_taker(nullptr);
  const auto turn = b.pc.events.take_turn();
}

TEST(LinksTest, ByeFromTheOtherPcEndsTheLinkWithoutAMessage) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  up_b->link.queue.send(Msg::Bye{"going\nINFO forged line"});
  auto closed = wait_event<EngineEvent::LinkClosed>(a.events);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "closed by the other PC: goingINFO forged line");
  EXPECT_EQ(closed->link, up_a->link.id);
  // No PeerMessage came before it.
  std::optional<EngineEvent> left;
  bool ended = false;
  while ((left = a.events.try_recv(&ended))) EXPECT_EQ(left->get_if<EngineEvent::PeerMessage>(), nullptr);
}

TEST(LinksTest, ByeQueuedJustBeforeClosingStillArrives) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  ASSERT_TRUE(up_a->link.queue.send(Msg::Leave{}));
  ASSERT_TRUE(up_a->link.queue.send(Msg::Bye{"Tandrel closed"}));
  EXPECT_TRUE(close_link_and_wait(std::move(up_a->link), 5000ms));
  auto leave = wait_event<EngineEvent::PeerMessage>(b.pc.events);
  ASSERT_TRUE(leave);
  EXPECT_TRUE(leave->msg.is<Msg::Leave>());
  auto closed = wait_event<EngineEvent::LinkClosed>(b.pc.events);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "closed by the other PC: Tandrel closed");
}

TEST(LinksTest, ClosingALinkToAPcThatStoppedReadingEndsItAfterTheSendTimeout) {
  // The other PC's end of the connection is never read, and both ends have small buffers,
  // so the writer blocks in a send after little data.
  TestPc a = make_test_pc("PC-A", kKey);
  auto s = testing::tcp_pair(8192);
  const KeySet keys = *keyset_from_key_text(kKey);
  auto accepted = std::async(std::launch::async, [&keys, sock = std::move(s.server)]() mutable {
    return accept_link(std::move(sock), std::vector<KeySet>{keys});
  });
  auto near = link_handshake(std::move(s.client), keys, true);
  auto far = accepted.get();
  ASSERT_TRUE(near && far);
  Msg::Hello hello;
  hello.node = NodeId{2};
  hello.name = "PC-B";
  auto up = start_link_threads(a.shared, std::move(*near), hello, SocketAddr(IpAddr::loopback_v4(), 9), false);
  ASSERT_TRUE(up) << up.error().text();
  const LinkCloser closer = up->link.socket;

  for (int i = 0; i < 16; ++i) ASSERT_TRUE(up->link.queue.send(Msg::TypeText{std::string(256 * 1024, 'x')}));
  const auto fill_deadline = std::chrono::steady_clock::now() + 20s;
  while (!testing::send_buffer_full(*closer.socket())) {
    ASSERT_LT(std::chrono::steady_clock::now(), fill_deadline) << "the send buffer never filled";
    std::this_thread::sleep_for(2ms);
  }

  const auto start = std::chrono::steady_clock::now();
  close_link(std::move(up->link), 300ms);
  ASSERT_TRUE(closer.wait_writer_done(20s)) << "the writer is still blocked in its send";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "the writer did not get its time";
  auto closed = wait_event<EngineEvent::LinkClosed>(a.events);
  ASSERT_TRUE(closed) << "the reader did not end";
  EXPECT_EQ(closed->node, NodeId{2});

  // The other PC, reading at last, finds the connection ended.
  ASSERT_TRUE(far->first.socket()->set_recv_timeout(20s));
  Result<Msg> got = recv_msg(far->first);
  while (got) got = recv_msg(far->first);
  EXPECT_NE(got.error().kind(), ErrorKind::TimedOut) << got.error().text();
}

TEST(LinksTest, DroppingTheQueueEndsTheLinkOnBothSides) {
  AnsweringPc b("PC-B");
  TestPc a = make_test_pc("PC-A", kKey);
  testing::LogCapture log;
  spawn_dial_peer(a.shared, b.pc.shared->node_id, b.listener.address());
  auto up_a = wait_event<EngineEvent::LinkUp>(a.events);
  auto up_b = wait_event<EngineEvent::LinkUp>(b.pc.events);
  ASSERT_TRUE(up_a && up_b);
  up_a->link.queue = Sender<Msg>();
  auto closed_a = wait_event<EngineEvent::LinkClosed>(a.events);
  auto closed_b = wait_event<EngineEvent::LinkClosed>(b.pc.events);
  ASSERT_TRUE(closed_a && closed_b);
  EXPECT_FALSE(closed_a->reason.empty());
  // The writer ended because its queue closed, not because a send failed.
  EXPECT_TRUE(log.messages(Level::Debug, "tndl_core::net").empty());
}

TEST(LinksTest, ADifferentPcAtTheAddressFailsTheDial) {
  AnsweringPc b("PC-B");
  TestPc a = make_test_pc("PC-A", kKey);
  const NodeId someone_else{12345};
  spawn_dial_peer(a.shared, someone_else, b.listener.address());
  auto failed = wait_event<EngineEvent::DialFailed>(a.events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "a different PC answered at that address");
  EXPECT_EQ(failed->node, someone_else);
  // B's side of the connection is closed at once.
  auto closed = wait_event<EngineEvent::LinkClosed>(b.pc.events);
  ASSERT_TRUE(closed);
}

TEST(LinksTest, DialFailuresOfKnownPcsAreReportedAndOfAddressesOnlyLogged) {
  std::uint16_t dead_port;
  {
    auto l = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
    dead_port = l->local_addr()->port();
  }
  const SocketAddr nobody(IpAddr::loopback_v4(), dead_port);
  TestPc a = make_test_pc("PC-A", kKey);
  testing::LogCapture log;
  spawn_dial_peer(a.shared, NodeId{9}, nobody);
  auto failed = wait_event<EngineEvent::DialFailed>(a.events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->node, NodeId{9});

  dial_address_thread(a.shared, nobody);
  EXPECT_TRUE(log.contains(Level::Debug, "cannot reach " + nobody.to_string() + ": "));
  bool ended = false;
  EXPECT_FALSE(a.events.try_recv(&ended));

  TestPc keyless = make_test_pc("PC-K", std::nullopt);
  spawn_dial_peer(keyless.shared, NodeId{9}, nobody);
  auto no_key = wait_event<EngineEvent::DialFailed>(keyless.events);
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->error, "no office key set yet");
}

// Any program of this PC's user can read the office key and answer on one of this PC's own
// addresses: outside test instances no link is dialed there, neither to a known PC (the dial
// fails as one to this PC itself, which blames no firewall) nor to an address of the dial
// list, and that is said once a minute per address. (Test instances, several copies on one PC,
// dial each other so, as the PCs of the other tests here do.)
TEST(LinksTest, NoLinkIsDialedToAnAddressOfThisPcOutsideTestInstances) {
  auto listening = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(listening);
  const std::uint16_t port = listening->local_addr()->port();
  NetStart net;
  net.bind_address = IpAddr::loopback_v4();  // the real instance
  TestPc a = make_test_pc("PC-A", kKey, net);
  testing::LogCapture log;
  for (const char* text : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    const SocketAddr here(IpAddr::parse(text).value(), port);
    dial_peer_thread(a.shared, NodeId{9}, here);
    auto failed = wait_event<EngineEvent::DialFailed>(a.events, 1000ms);
    ASSERT_TRUE(failed) << text;
    EXPECT_EQ(failed->node, NodeId{9});
    EXPECT_EQ(failed->fault, DialFault::ThisPc);
    EXPECT_EQ(failed->error, fmt::format("{} is an address of this PC itself", here));
    dial_address_thread(a.shared, here);
    dial_peer_thread(a.shared, NodeId{9}, here);
    EXPECT_TRUE(wait_event<EngineEvent::DialFailed>(a.events, 1000ms)) << text;
    // The dials are done: a connection they made would be waiting to be accepted.
    EXPECT_FALSE(listening->wait_readable(0ms).value()) << text;
    EXPECT_EQ(log.count(Level::Warn, fmt::format("no link is dialed to {}: it is an address of this PC itself, where "
                                                 "any program of this PC's user could answer with the office key",
                                                 here)),
              1)
        << text;
  }
}

// The same once a link is open: one whose two ends are one address leads to this PC itself (an
// address it just got, not in its card list yet), and it is closed at once, outside test
// instances. (On this PC's own address other than loopback; the connection never leaves it.)
TEST(LinksTest, ALinkDialedToAnAddressThisPcJustGotIsClosedAsOneToItself) {
  const auto own = testing::own_routable_address();
  if (!own) GTEST_SKIP() << "this PC has no address here but loopback";
  NetStart answering;
  answering.bind_address = *own;
  answering.local_test = true;  // a program of this PC's user, which takes any link
  testing::ListeningPc there("Posing program", std::string(kKey), PairingTimes{}, answering);
  NetStart net;
  net.bind_address = IpAddr::loopback_v4();  // the real instance
  TestPc a = make_test_pc("PC-A", kKey, net);
  ASSERT_FALSE(is_address_of_this_pc(*a.shared, *own));
  testing::LogCapture log;

  const SocketAddr address = there.address();
  dial_peer_thread(a.shared, there.pc.shared->node_id, address);
  auto failed = wait_event<EngineEvent::DialFailed>(a.events, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fault, DialFault::ThisPc);
  EXPECT_EQ(failed->error, fmt::format("{} is an address of this PC itself", address));
  dial_address_thread(a.shared, address);
  EXPECT_FALSE(wait_event<EngineEvent::LinkUp>(a.events, 0ms));
  EXPECT_EQ(log.count(Level::Warn, fmt::format("no link is dialed to {}: it is an address of this PC itself, where "
                                               "any program of this PC's user could answer with the office key",
                                               address)),
            1);
}

// The writer on its own, fed by a queue filled before it runs, with the far end read raw.
struct WriterBench {
  TestPc pc = make_test_pc("PC-A", kKey);
  Channel far;
  Channel near;
  WriterBench() {
    auto s = testing::tcp_pair();
    auto keys = *keyset_from_key_text(kKey);
    auto server = std::async(std::launch::async, [&, sock = std::move(s.server)]() mutable {
      return accept_link(std::move(sock), std::vector<KeySet>{keys});
    });
    near = std::move(*link_handshake(std::move(s.client), keys, true));
    far = std::move(server.get()->first);
  }
  // Runs the writer over `queued` (then the queue closes) and gives what arrived.
  std::vector<Msg> run(const std::vector<Msg>& queued) {
    auto [tx, rx] = unbounded_channel<Msg>();
    for (const auto& m : queued) tx.send(m);
    tx = Sender<Msg>();
    LinkCloser closer(near.socket());
    link_writer_thread(std::move(rx), std::move(near.writer), closer, 1);
    std::vector<Msg> got;
    while (auto m = recv_msg(far)) got.push_back(std::move(*m));
    return got;
  }
};

TEST(LinkWriterTest, QueuedMovesCollapseToTheNewestAndOtherMessagesKeepTheirOrder) {
  {
    WriterBench bench;
    std::vector<Msg> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(Msg::MouseMove{i, -i});
    auto got = bench.run(ten);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Msg(Msg::MouseMove{9, -9}));
  }
  {
    WriterBench bench;
    auto got = bench.run({Msg::MouseMove{1, 1}, Msg::MouseMove{2, 2},
                          Msg::MouseButton{PointerButton::Left, true}, Msg::MouseMove{4, 4}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Msg(Msg::MouseMove{2, 2}));
    EXPECT_EQ(got[1], Msg(Msg::MouseButton{PointerButton::Left, true}));
    EXPECT_EQ(got[2], Msg(Msg::MouseMove{4, 4}));
  }
  {
    WriterBench bench;
    auto got = bench.run({Msg::Key{KeyEvent{0x1E, 0x41, false, false}}, Msg::Wheel{120, false},
                          Msg::MouseMove{5, 5}, Msg::MouseMove{6, 6}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], Msg(Msg::MouseMove{6, 6}));  // the newest move goes out before the end
  }
}

// A small message written at once goes out only with nothing ahead of it: no writer thread
// runs here until the end, so what reaches the far end before it was written directly.
TEST(LinkWriterTest, DirectWritesGoOutOnlyWithNothingQueuedAheadOfThem) {
  WriterBench bench;
  auto [tx, rx] = unbounded_channel<Msg>();
  auto out = std::make_shared<LinkOut>(std::move(bench.near.writer), LinkCloser(bench.near.socket()), 1);
  std::optional<LinkQueue> queue;
  queue.emplace(std::move(tx), out);
  const Msg key_a = Msg::Key{KeyEvent{0x1E, 0x41, false, false}};
  const Msg key_b = Msg::Key{KeyEvent{0x1E, 0x41, false, true}};
  const Msg text = Msg::TypeText{std::string(2 * kMaxQuickSendBytes, 't')};

  ASSERT_TRUE(queue->send_now(key_a));
  auto first = recv_msg(bench.far);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, key_a);

  // Behind a queued message a direct write waits its turn; a large message is never written
  // directly.
  ASSERT_TRUE(queue->send(Msg::Ping{1}));
  ASSERT_TRUE(queue->send_now(key_b));
  ASSERT_TRUE(queue->send_now(Msg::MouseMove{3, 4}));
  ASSERT_TRUE(queue->send_now(text));
  queue.reset();
  link_writer_thread(std::move(rx), out);
  std::vector<Msg> got;
  while (auto m = recv_msg(bench.far)) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Msg(Msg::Ping{1}));
  EXPECT_EQ(got[1], key_b);
  EXPECT_EQ(got[2], Msg(Msg::MouseMove{3, 4}));
  EXPECT_EQ(got[3], text);

  // Once the writer has ended, nothing is written directly any more.
  auto [tx2, rx2] = unbounded_channel<Msg>();
  LinkQueue after(std::move(tx2), out);
  EXPECT_TRUE(after.send_now(key_a));
  bool closed = false;
  auto queued = rx2.try_recv(&closed);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, key_a);
}

// Threads that send on one link at once, some messages written directly and some queued:
// each thread's messages arrive complete and in the order it sent them.
TEST(LinksTest, ConcurrentSendersKeepTheirOrderWithDirectWrites) {
  DialedLink link;
  ASSERT_TRUE(link.up());
  auto& [b, a, up_a, up_b] = link;
  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const LinkQueue& queue = up_a->link.queue;
      for (int i = 0; i < kEach; ++i) {
        // The sequence number rides in the key's code or the ping's value.
        if (i % 3 == 0) {
          ASSERT_TRUE(queue.send(Msg::Ping{static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint64_t>(i)}));
        } else {
          const KeyEvent k{static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(i), false, i % 2 == 0};
          ASSERT_TRUE(queue.send_now(Msg::Key{k}));
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = wait_event<EngineEvent::PeerMessage>(b.pc.events);
    ASSERT_TRUE(got) << "after " << n << " messages";
    int t = 0;
    int i = 0;
    if (const auto* ping = got->msg.get_if<Msg::Ping>()) {
      t = static_cast<int>(ping->value >> 32);
      i = static_cast<int>(ping->value & 0xFFFFFFFF);
    } else if (const auto* key = got->msg.get_if<Msg::Key>()) {
      t = key->event.scan;
      i = key->event.vk;
    } else {
      FAIL() << msg_name(got->msg);
    }
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (auto& s : senders) s.join();
}

TEST(LinksTest, LinkIdsCountUpAcrossDialedAndAcceptedLinks) {
  AnsweringPc b("PC-B");
  TestPc a = make_test_pc("PC-A", kKey);
  spawn_dial_peer(a.shared, b.pc.shared->node_id, b.listener.address());
  auto first = wait_event<EngineEvent::LinkUp>(a.events);
  spawn_dial_address(a.shared, b.listener.address());
  auto second = wait_event<EngineEvent::LinkUp>(a.events);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->link.id, 1u);
  EXPECT_EQ(second->link.id, 2u);
  auto b1 = wait_event<EngineEvent::LinkUp>(b.pc.events);
  auto b2 = wait_event<EngineEvent::LinkUp>(b.pc.events);
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(b1->link.id + b2->link.id, 3u);
}

}  // namespace
}  // namespace tndl
