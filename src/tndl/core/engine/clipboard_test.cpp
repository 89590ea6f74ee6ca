// Clipboard offers and the clipboard shelf in one engine driven on the test's thread: what a
// copy becomes, who is given it and when, the shelf's cards, and the shelf commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/file_offer_pc.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::FakeLink;
using testing::FakePlatform;
using testing::LogCapture;
using testing::peer_hello;
using testing::ScratchDir;
using testing::settings_with_key;

constexpr NodeId kMain = testing::ControlledClient::kMain;
constexpr NodeId kB = testing::RowOffice::kB;
constexpr NodeId kC = testing::RowOffice::kC;

ClipContent text(std::string t) { return ClipContent::Text{std::move(t)}; }

ClipContent files(std::uint64_t id, std::vector<std::string> names, std::uint64_t total = 10) {
  return ClipContent::Files{FilesInfo{id, std::move(names), total, std::nullopt}};
}

PlatformEvent copied(std::string t) { return PlatformEvent::ClipboardChanged{ClipboardData::Text{std::move(t)}}; }

// The Msg::Clipboard offers among the messages.
std::vector<ClipOffer> offers_in(const std::vector<Msg>& msgs) {
  std::vector<ClipOffer> out;
  for (const auto& m : msgs) {
    if (const auto* c = m.get_if<Msg::Clipboard>()) out.push_back(c->offer);
  }
  return out;
}

std::vector<ClipboardData> texts(std::initializer_list<const char*> list) {
  std::vector<ClipboardData> out;
  for (const char* t : list) out.push_back(ClipboardData::Text{t});
  return out;
}

using Office = testing::RowOffice;
using Client = testing::ControlledClient;

// ---- Offers -------------------------------------------------------------------------------

TEST(ClipboardOfferTest, ACopyFollowsTheCursorOncePerOfferAndPc) {
  Office o;
  o.rig.platform_event(copied("hello"));
  EXPECT_TRUE(o.rig.platform().clipboard_writes().empty());  // this PC copied it: it has it

  o.to_b();
  auto given = offers_in(o.b.drain());
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].source, o.rig->node_id());
  EXPECT_EQ(given[0].address, std::nullopt);
  EXPECT_EQ(given[0].port, o.rig->shared->net.link_port);
  EXPECT_EQ(given[0].content, text("hello"));

  // Home and back twice: B has it already.
  for (int i = 0; i < 2; ++i) {
    o.home();
    o.to_b();
  }
  EXPECT_TRUE(offers_in(o.b.drain()).empty());

  // A new copy while the cursor is on B goes there at once, with a higher id.
  o.home();
  o.b.drain();
  o.rig.platform_event(PlatformEvent::Hotkey{1, 2});  // Ctrl+Alt+F2: B, second from the left
  o.b.drain();
  o.rig.platform_event(copied("second"));
  given = offers_in(o.b.drain());
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].content, text("second"));
  EXPECT_EQ(given[0].offer, 2u);
}

TEST(ClipboardOfferTest, AClientsCopyLandsHereAndIsNeverSentBackToIt) {
  Office o;
  o.rig.from_peer(o.b, Msg::Clipboard{ClipOffer{0, kB, std::nullopt, 47342, text("from B")}});
  EXPECT_EQ(o.rig.platform().clipboard_writes(), texts({"from B"}));
  o.to_b();
  EXPECT_TRUE(offers_in(o.b.drain()).empty());
  o.home();
  o.rig.command(Command::CursorTo{kC});
  auto given = offers_in(o.c.drain());
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].source, kB);
  EXPECT_EQ(given[0].address, std::optional<std::string>("127.0.0.1"));  // where B's link comes from
  EXPECT_EQ(given[0].port, 47342);

  // An offer that B says C copied is not B's to give.
  o.rig.from_peer(o.b, Msg::Clipboard{ClipOffer{0, kC, std::nullopt, 47352, text("forged")}});
  EXPECT_EQ(o.rig->offer_counter, 1u);
}

TEST(ClipboardOfferTest, WhichCopiesBecomeOffers) {
  struct Case {
    const char* what;
    std::size_t bytes;
    bool text_on;
    bool offered;
  };
  for (const Case& c :
       {Case{"the largest text", 16'777'216, true, true}, Case{"one byte more", 16'777'217, true, false},
        Case{"an empty text", 0, true, false}, Case{"text switched off", 5, false, false}}) {
    Office o;
    o.rig->config.options.clipboard_text = c.text_on;
    o.rig.platform_event(copied(std::string(c.bytes, 'x')));
    EXPECT_EQ(o.rig->clip_offer.has_value(), c.offered) << c.what;
  }

  Office o;
  o.rig->config.options.clipboard_files = false;
  o.rig.platform_event(PlatformEvent::ClipboardChanged{ClipboardData::Files{{"/tmp/x"}}});
  EXPECT_FALSE(o.rig->clip_offer);
  o.rig->config.options.clipboard_files = true;
  o.rig.platform_event(PlatformEvent::ClipboardChanged{ClipboardData::Files{{}}});
  EXPECT_FALSE(o.rig->clip_offer);
}

TEST(ClipboardOfferTest, CopiedFilesAreDescribedAndOfferedFromThisPc) {
  ScratchDir dir;
  { std::ofstream(dir / "a.txt") << "12345"; }
  std::filesystem::create_directory(dir / "folder");
  { std::ofstream(dir / "folder" / "inside.bin") << std::string(1000, 'z'); }
  Office o;
  o.rig.platform().set_thumbnail(FileThumb{2, 1, Bytes(8, 7)});
  const std::vector<std::filesystem::path> paths{dir / "a.txt", dir / "folder", dir / "gone.txt"};
  o.rig.platform_event(PlatformEvent::ClipboardChanged{ClipboardData::Files{paths}});
  ASSERT_TRUE(o.rig->clip_offer);
  const FilesInfo info = std::get<ClipContent::Files>(o.rig->clip_offer->content).files;
  EXPECT_EQ(info.names, (std::vector<std::string>{"a.txt", "folder", "gone.txt"}));
  EXPECT_EQ(info.total, 5u);  // the folder is not walked; what cannot be read counts 0
  EXPECT_EQ(info.id & 1, 1u);
  EXPECT_EQ(info.picture, (FilePicture{2, 1, Bytes(8, 7)}));
  const auto copy = o.rig->shared->current_copy.get();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->id, info.id);
  EXPECT_EQ(copy->paths, paths);

  // The 31st offer drops the oldest from the recent offers.
  for (int i = 0; i < 30; ++i) {
    o.rig.platform_event(PlatformEvent::ClipboardChanged{ClipboardData::Files{{dir / "a.txt"}}});
  }
  const auto ring = o.rig->shared->recent_offers.get();
  ASSERT_EQ(ring.size(), 30u);
  EXPECT_TRUE(std::none_of(ring.begin(), ring.end(), [&](const FileOffer& f) { return f.id == info.id; }));
}

TEST(ClipboardOfferTest, AClientSendsItsCopyToItsMainPcOnlyWhenControlled) {
  EngineRig lone{{.settings = settings_with_key(FakePlatform(), testing::kTestOfficeKey, Role::Client)}};
  lone.platform_event(copied("nobody"));
  EXPECT_FALSE(lone->clip_offer);

  Client c;
  c.rig.platform_event(copied("up"));
  auto sent = offers_in(c.main.drain());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (ClipOffer{0, c.rig->node_id(), std::nullopt, c.rig->shared->net.link_port, text("up")}));
  EXPECT_TRUE(c.rig.platform().clipboard_writes().empty());

  // The offers it takes come only from its main PC.
  c.rig.from_peer(c.main, Msg::Clipboard{ClipOffer{4, kB, std::string("127.0.0.1"), 47342, text("down")}});
  EXPECT_EQ(c.rig.platform().clipboard_writes(), texts({"down"}));
  auto other = c.rig.link_up(peer_hello(kB, "B", Role::Main, {testing::RowOffice::kTheirs}, 1), true);
  c.rig.from_peer(other, Msg::Clipboard{ClipOffer{5, kB, std::nullopt, 47342, text("stray")}});
  EXPECT_EQ(c.rig.platform().clipboard_writes().size(), 1u);
}

TEST(ClipboardOfferTest, CopiedFilesOfAnotherPcAreFetchedFromWhereItCanBeReached) {
  LogCapture logs;
  struct Case {
    const char* address;
    bool reaches_b;  // B serves on 127.0.0.1 only, which is also where the main PC's link comes from
  };
  for (const Case& k : {Case{"127.0.0.1", true}, Case{"not an address", true}, Case{"::1", false}}) {
    testing::FileOfferPc b;
    Client c;
    c.rig.from_peer(c.main,
                    Msg::Clipboard{ClipOffer{7, kB, std::string(k.address), b.port(), files(0x77, {"a.txt", "b"})}});
    EXPECT_EQ(c.rig->awaited_copy, std::optional<std::uint64_t>(0x77)) << k.address;
    ASSERT_TRUE(testing::wait_transfer_end(c.rig.own_events())) << k.address;
    EXPECT_EQ(b.asked(), k.reaches_b ? std::vector<Msg>{Msg::FetchClipboardFiles{0x77}} : std::vector<Msg>{})
        << k.address;
  }
  EXPECT_EQ(logs.count(Level::Info, "copied files from 000000000000000b (a.txt, b) are coming to this PC"), 3);

  // No address and no link: nothing at all.
  Client c;
  const int before = logs.count(Level::Info, "copied files from 000000000000000b (a.txt, b) are coming to this PC");
  c.rig->announce_copied_files(kB, std::string("nonsense"), 9, files(0x78, {"a.txt", "b"}), std::nullopt);
  EXPECT_FALSE(c.rig->awaited_copy);
  EXPECT_EQ(logs.count(Level::Info, "copied files from 000000000000000b (a.txt, b) are coming to this PC"), before);

  // Files switched off, or files this PC copied itself: nothing either.
  c.rig->config.options.clipboard_files = false;
  c.rig->announce_copied_files(kB, std::string("127.0.0.1"), 9, files(0x79, {"x"}), std::nullopt);
  c.rig->config.options.clipboard_files = true;
  c.rig->announce_copied_files(c.rig->node_id(), std::string("127.0.0.1"), 9, files(0x7A, {"x"}), std::nullopt);
  EXPECT_FALSE(c.rig->awaited_copy);
}

TEST(ClipboardOfferTest, OnlyTheLatestFetchedCopyGoesOnTheClipboard) {
  Office o;
  o.rig->awaited_copy = 9;
  o.rig.event(EngineEvent::CopiedFilesReady{{"/x/old"}, 8});
  EXPECT_TRUE(o.rig.platform().clipboard_writes().empty());
  o.rig->shelf_paste = ShelfPaste{1, 9, o.rig.clock().now};
  o.rig.event(EngineEvent::CopiedFilesReady{{"/x/new"}, 9});
  EXPECT_EQ(o.rig.platform().clipboard_writes(), (std::vector<ClipboardData>{ClipboardData::Files{{"/x/new"}}}));
  EXPECT_FALSE(o.rig->awaited_copy);
  ASSERT_TRUE(o.rig->shelf_paste);
  EXPECT_EQ(o.rig->shelf_paste->kind, 0);
}

TEST(ClipboardOfferTest, TheDebugLineCountsCharactersNotBytes) {
  LogCapture logs;
  Office o;
  o.rig.platform_event(copied("a\xC3\xA9z"));
  EXPECT_EQ(logs.count(Level::Debug, "clipboard of This PC changed: 3 characters of text"), 1);
}

// Copied and dragged files of other PCs left in the cache folder for more than a day go at
// start, and again every hour while the program runs: a program that runs for weeks keeps no
// offer's folder for longer than a day and an hour.
TEST(ClipboardCacheTest, IsSweptOfOldEntriesEveryHourWhileTheProgramRuns) {
  EngineRig rig;
  const auto cache = rig->shared->clipboard_folder;
  std::filesystem::create_directories(cache);
  ASSERT_TRUE(write_file(cache / "0000000000000001", "fetched two days ago").has_value());
  std::filesystem::last_write_time(cache / "0000000000000001",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  rig.tick(kCacheSweepEvery);
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(cache / "0000000000000001"); }));
}

TEST(ClipboardContentTest, SameContent) {
  const FilesInfo base{5, {"a", "b"}, 10, FilePicture{1, 1, Bytes{1, 2, 3, 4}}};
  auto with = [&](auto change) {
    FilesInfo f = base;
    change(f);
    return ClipContent{ClipContent::Files{f}};
  };
  const ClipContent same = with([](FilesInfo&) {});
  EXPECT_TRUE(same_clip_content(same, same));
  EXPECT_FALSE(same_clip_content(same, with([](FilesInfo& f) { f.picture->pixels[3] = 9; })));
  EXPECT_FALSE(same_clip_content(same, with([](FilesInfo& f) { f.picture.reset(); })));
  EXPECT_FALSE(same_clip_content(same, with([](FilesInfo& f) { f.names = {"b", "a"}; })));
  EXPECT_FALSE(same_clip_content(same, with([](FilesInfo& f) { f.total = 11; })));
  EXPECT_FALSE(same_clip_content(same, with([](FilesInfo& f) { f.id = 6; })));
  EXPECT_TRUE(same_clip_content(text("x"), text("x")));
  EXPECT_FALSE(same_clip_content(text("x"), text("y")));
  EXPECT_FALSE(same_clip_content(text("a"), files(1, {"a"})));
  EXPECT_FALSE(same_clip_content(files(1, {"a"}), text("a")));
}

// ---- The shelf ----------------------------------------------------------------------------

TEST(ShelfTest, KeepsTheLast30DifferentOffersNewestFirst) {
  Office o;
  o.rig.platform_event(copied("same"));
  o.rig.platform_event(copied("other"));
  o.rig.platform_event(copied("same"));
  ASSERT_EQ(o.rig->shelf_history.size(), 2u);
  EXPECT_EQ(o.rig->shelf_history.back().offer.content, text("same"));
  EXPECT_EQ(o.rig->shelf_history.back().offer.offer, 3u);

  for (int i = 0; i < 30; ++i) o.rig.platform_event(copied(fmt::format("n{}", i)));
  ASSERT_EQ(o.rig->shelf_history.size(), 30u);
  EXPECT_EQ(o.rig->shelf_history.front().offer.content, text("n0"));

  o.rig.clock().advance(2500ms);
  const auto cards = o.rig->collect_shelf_items(o.rig.clock().now);
  ASSERT_EQ(cards.size(), 30u);
  EXPECT_EQ(cards.front().content, text("n29"));
  EXPECT_EQ(cards.front().source_name, "This PC");
  EXPECT_EQ(cards.front().age, 2u);
}

// Copies of 12 MiB each, the main PC's own and its clients': past 64 MiB in all the oldest
// give way, so thirty of them never hold a third of a gigabyte; the newest is always kept.
TEST(ShelfTest, TheShelfHoldsABoundedTotalOfItsNewestEntries) {
  Office o;
  const std::size_t big = 12 << 20;
  std::size_t most = 0;
  for (int i = 0; i < 12; ++i) {
    const char c = static_cast<char>('a' + i);
    if (i % 2 == 0) {
      o.rig.platform_event(copied(std::string(big, c)));
    } else {
      o.rig.from_peer(o.b, Msg::Clipboard{ClipOffer{0, kB, std::nullopt, 47342, text(std::string(big, c))}});
    }
    std::size_t held = 0;
    for (const auto& e : o.rig->shelf_history) held += std::get<ClipContent::Text>(e.offer.content).text.size();
    most = std::max(most, held);
    ASSERT_FALSE(o.rig->shelf_history.empty());
    EXPECT_EQ(std::get<ClipContent::Text>(o.rig->shelf_history.back().offer.content).text.front(), c);
  }
  EXPECT_LE(most, std::size_t{64} << 20);
  ASSERT_EQ(o.rig->shelf_history.size(), 5u);  // 60 MiB
  EXPECT_EQ(std::get<ClipContent::Text>(o.rig->shelf_history.front().offer.content).text.front(), 'h');

  // Small copies after them push the large ones out only as the count limit does.
  o.rig.platform_event(copied("small"));
  EXPECT_EQ(o.rig->shelf_history.size(), 6u);
}

TEST(ShelfTest, TheHotkeyTogglesTheShelfHereOrSendsItToThePcWithTheCursor) {
  LogCapture logs;
  Office o;
  o.rig.from_peer(o.b, Msg::Clipboard{ClipOffer{0, kB, std::nullopt, 47342, text("b's")}});
  o.rig.platform_event(copied("mine"));

  o.rig.platform_event(PlatformEvent::Hotkey{2, 0});
  ASSERT_TRUE(o.rig->client_shelf);
  ASSERT_EQ(o.rig->client_shelf->size(), 2u);
  EXPECT_EQ((*o.rig->client_shelf)[0].content, text("mine"));
  EXPECT_EQ((*o.rig->client_shelf)[0].address, std::nullopt);
  EXPECT_EQ((*o.rig->client_shelf)[1].address, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ((*o.rig->client_shelf)[1].source_name, "B");
  EXPECT_EQ(o.rig.platform().call_count("remember_foreground"), 1);
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf (2 item(s)) on This PC"), 1);
  o.rig.platform_event(PlatformEvent::Hotkey{2, 0});
  EXPECT_FALSE(o.rig->client_shelf);

  o.rig.command(Command::CursorTo{kC});
  o.c.drain();
  o.rig.platform_event(PlatformEvent::Hotkey{2, 0});
  const auto sent = o.c.drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<Msg::Shelf>());
  EXPECT_EQ(sent[0].get_if<Msg::Shelf>()->items.size(), 2u);
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf (2 item(s)) on C"), 1);

  // A client has no shelf of its own.
  Client c;
  c.rig.platform_event(PlatformEvent::Hotkey{2, 0});
  EXPECT_FALSE(c.rig->client_shelf);
}

// The messages among `msgs` whose encoding is larger than a link carries.
std::vector<std::string> too_large(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (encode_msg(m).size() > kMaxMsgBytes) out.emplace_back(msg_name(m));
  }
  return out;
}

TEST(ShelfTest, AShelfLargerThanALinkCarriesGoesWithoutTheCardsThatDoNotFit) {
  LogCapture logs;
  Office o;
  // Three copies of 12 MiB each: together more than one message may hold.
  for (char c : {'a', 'b', 'c'}) o.rig.platform_event(copied(std::string(12 << 20, c)));
  o.to_b();
  o.b.drain();
  o.rig.platform_event(PlatformEvent::Hotkey{2, 0});
  const auto sent = o.b.drain();
  EXPECT_TRUE(too_large(sent).empty());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<Msg::Shelf>());
  const auto& cards = sent[0].get_if<Msg::Shelf>()->items;
  ASSERT_EQ(cards.size(), 2u);  // the newest two
  EXPECT_EQ(cards[0].content, text(std::string(12 << 20, 'c')));
  EXPECT_EQ(cards[1].content, text(std::string(12 << 20, 'b')));
  EXPECT_EQ(logs.count(Level::Warn, "clipboard shelf: 1 item(s) too large to go to B: left out"), 1);
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf (2 item(s)) on B"), 1);
}

TEST(ShelfTest, AnOfferThatWouldGrowPastTheLimitIsNotHandedOn) {
  LogCapture logs;
  Office o;
  o.rig.command(Command::CursorTo{kC});
  o.c.drain();
  // B's offer is as large as a link carries; handed on to C it would carry B's address too.
  const auto offer_of = [](std::size_t n) { return Msg::Clipboard{ClipOffer{0, kB, std::nullopt, 47342, text(std::string(n, 'x'))}}; };
  const std::size_t frame = encode_msg(offer_of(1 << 24)).size() - (1 << 24);
  const Msg full = offer_of(kMaxMsgBytes - frame);
  ASSERT_EQ(encode_msg(full).size(), kMaxMsgBytes);
  o.rig.from_peer(o.b, full);
  const auto sent = o.c.drain();
  EXPECT_TRUE(too_large(sent).empty()) << "C's link would stop";
  EXPECT_TRUE(offers_in(sent).empty());
  EXPECT_EQ(logs.messages(Level::Warn).size(), 1u);
  EXPECT_TRUE(logs.messages(Level::Warn).at(0).starts_with("Clipboard for C is too large to send ("));
}

TEST(ShelfTest, AClientShowsTheMainPcsShelfAndASecondOneClosesIt) {
  Client c;
  const ShelfItem mine{1, kMain, "Main", std::nullopt, 47332, text("t"), 3};
  const ShelfItem b{2, kB, "B", std::string("10.1.2.3"), 47342, files(2, {"f"}), 4};
  c.rig.from_peer(c.main, Msg::Shelf{{mine, b}});
  ASSERT_TRUE(c.rig->client_shelf);
  ASSERT_EQ(c.rig->client_shelf->size(), 2u);
  EXPECT_EQ((*c.rig->client_shelf)[0].address, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ((*c.rig->client_shelf)[1].address, std::optional<std::string>("10.1.2.3"));
  EXPECT_EQ(c.rig.platform().call_count("remember_foreground"), 1);
  c.rig.from_peer(c.main, Msg::Shelf{{mine, b}});
  EXPECT_FALSE(c.rig->client_shelf);

  // Cards cleared here stay away when the shelf comes again; a changed text is a new card.
  c.rig.from_peer(c.main, Msg::Shelf{{mine, b}});
  c.rig.command(Command::ClearShelf{});
  EXPECT_EQ(c.main.drain(), (std::vector<Msg>{Msg::Shelf{}}));
  c.rig.command(Command::CloseShelf{});
  ShelfItem changed = mine;
  changed.content = text("t2");
  c.rig.from_peer(c.main, Msg::Shelf{{mine, b, changed}});
  ASSERT_TRUE(c.rig->client_shelf);
  EXPECT_EQ(*c.rig->client_shelf, (std::vector<ShelfItem>{[&] {
    ShelfItem x = changed;
    x.address = "127.0.0.1";
    return x;
  }()}));
}

TEST(ShelfTest, ClearingKeepsTheNewest60KeysOnAClientAndEmptiesTheMainPcsShelf) {
  LogCapture logs;
  Client c;
  std::vector<ShelfItem> items;
  for (std::uint64_t i = 1; i <= 70; ++i)
    items.push_back(ShelfItem{i, kMain, "Main", std::nullopt, 1, text(std::to_string(i)), 0});
  c.rig.from_peer(c.main, Msg::Shelf{items});
  c.rig.command(Command::ClearShelf{});
  ASSERT_EQ(c.rig->cleared_shelf_keys.size(), 60u);
  EXPECT_EQ(c.rig->cleared_shelf_keys.front().first, 11u);
  EXPECT_EQ(c.rig->cleared_shelf_keys.back().first, 70u);
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf cleared (70 item(s))"), 1);
  ASSERT_TRUE(c.rig->client_shelf);
  EXPECT_TRUE(c.rig->client_shelf->empty());

  // With the shelf closed: nothing cleared, and the shelf stays open and empty.
  c.rig.command(Command::CloseShelf{});
  c.rig.command(Command::ClearShelf{});
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf cleared (0 item(s))"), 1);
  ASSERT_TRUE(c.rig->client_shelf);
  EXPECT_TRUE(c.rig->client_shelf->empty());

  Office o;
  o.rig.platform_event(copied("x"));
  o.rig.command(Command::ClearShelf{});
  EXPECT_TRUE(o.rig->shelf_history.empty());
  EXPECT_TRUE(o.b.drain().empty());

  // A client that cleared its shelf empties the main PC's; anything else from it is ignored.
  o.rig.platform_event(copied("y"));
  o.rig.from_peer(o.b, Msg::Shelf{{ShelfItem{}}});
  EXPECT_EQ(o.rig->shelf_history.size(), 1u);
  o.rig.from_peer(o.b, Msg::Shelf{});
  EXPECT_TRUE(o.rig->shelf_history.empty());
  EXPECT_EQ(logs.count(Level::Info, "B cleared the clipboard shelf"), 1);
}

TEST(ShelfTest, PastingACardPutsItOnTheClipboardAndTypesCtrlVWhereTheUserWas) {
  LogCapture logs;
  Client c;
  c.rig.from_peer(c.main, Msg::Shelf{{ShelfItem{5, kMain, "Main", std::nullopt, 1, text("pasted"), 0}}});
  c.rig.command(Command::ShelfPaste{99});  // no such card: nothing
  EXPECT_TRUE(c.rig->client_shelf);
  c.rig.command(Command::ShelfPaste{5});
  EXPECT_FALSE(c.rig->client_shelf);
  EXPECT_EQ(c.rig.platform().clipboard_writes(), texts({"pasted"}));
  EXPECT_EQ(c.rig.platform().call_count("restore_foreground"), 1);
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf: item 5 is on the clipboard"), 1);
  c.rig.tick(200ms);
  EXPECT_TRUE(c.rig.platform().injected().empty());
  c.rig.tick(50ms);
  EXPECT_EQ(c.rig.platform().injected().size(), 4u);
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf: pasted"), 1);
}

TEST(ShelfTest, APasteOfAnotherPcsFilesWaitsForThem) {
  Client c;
  c.rig.from_peer(c.main, Msg::Shelf{{ShelfItem{6, kB, "B", std::string("127.0.0.1"), 1, files(0x66, {"f"}), 0}}});
  c.rig.command(Command::ShelfPaste{6});
  ASSERT_TRUE(c.rig->shelf_paste);
  EXPECT_EQ(c.rig->shelf_paste->kind, 1);
  EXPECT_EQ(c.rig->shelf_paste->offer, 0x66u);
  c.rig.tick(1s);
  EXPECT_TRUE(c.rig.platform().injected().empty());
  c.rig.event(EngineEvent::CopiedFilesReady{{"/cache/f"}, 0x66});
  c.rig.tick();
  EXPECT_EQ(c.rig.platform().injected().size(), 4u);
}

TEST(ShelfTest, CardsThatCannotBeHadAnyMoreSayCopyItAgain) {
  LogCapture logs;
  ScratchDir dir;
  { std::ofstream(dir / "mine.txt") << "m"; }
  // A file card of this PC whose offer dropped out of the recent offers.
  Office o;
  o.rig.platform_event(PlatformEvent::ClipboardChanged{ClipboardData::Files{{dir / "mine.txt"}}});
  o.rig.platform_event(PlatformEvent::Hotkey{2, 0});
  const std::uint64_t card = o.rig->client_shelf->front().offer;
  EXPECT_TRUE(o.rig->shelf_item_to_clipboard(card));
  EXPECT_EQ(o.rig.platform().clipboard_writes(),
            (std::vector<ClipboardData>{ClipboardData::Files{{dir / "mine.txt"}}}));
  o.rig->shared->recent_offers.set({});
  o.rig.command(Command::ShelfPaste{card});
  EXPECT_EQ(
      logs.count(Level::Info, fmt::format("clipboard shelf: item {} is not offered any more: copy it again", card)), 1);
  EXPECT_FALSE(o.rig->client_shelf);
  EXPECT_EQ(o.rig.platform().call_count("restore_foreground"), 1);
  EXPECT_FALSE(o.rig->shelf_paste);

  // Another PC's files while files are switched off.
  Client c;
  c.rig->config.options.clipboard_files = false;
  c.rig.from_peer(c.main, Msg::Shelf{{ShelfItem{8, kB, "B", std::string("127.0.0.1"), 1, files(8, {"f"}), 0}}});
  EXPECT_FALSE(c.rig->shelf_item_to_clipboard(8));
  EXPECT_EQ(logs.count(Level::Info, "clipboard shelf: item 8 is not offered any more: copy it again"), 1);
}

TEST(ShelfTest, DraggingCardsOut) {
  ScratchDir dir;
  { std::ofstream(dir / "own.txt") << "o"; }
  Client c;
  c.rig.platform_event(PlatformEvent::ClipboardChanged{ClipboardData::Files{{dir / "own.txt"}}});
  const std::uint64_t own_id = c.rig->shared->recent_offers.get().back().id;
  const ShelfItem t1{1, kMain, "Main", std::nullopt, 1, text("one"), 0};
  const ShelfItem t2{2, kMain, "Main", std::nullopt, 1, text("two"), 0};
  const ShelfItem own{3, c.rig->node_id(), "Me", std::nullopt, 1, files(own_id, {"own.txt"}), 0};
  const ShelfItem far{4, kB, "B", std::string("127.0.0.1"), 1, files(0x44, {"x.txt", "x.txt"}), 0};
  const ShelfItem unsafe{5, kB, "B", std::string("127.0.0.1"), 1, files(0x45, {"..\\up.txt"}), 0};
  const ShelfItem no_address{6, kB, "B", std::string("somewhere"), 1, files(0x46, {"y"}), 0};
  auto open = [&] {
    c.rig->client_shelf = std::vector<ShelfItem>{t1, t2, own, far, unsafe, no_address};
    c.rig.platform().clear_records();
  };

  // Texts only: one text drag, joined in the order asked for.
  open();
  c.rig.command(Command::ShelfDrag{{2, 1, 77}});
  EXPECT_EQ(c.rig.platform().lifted_texts(), std::vector<std::string>{"two\r\none"});
  EXPECT_EQ(c.rig.platform().actions().front(), "inject Button { button: Left, down: false }");
  EXPECT_TRUE(c.rig->pressed_buttons.contains(0));
  EXPECT_FALSE(c.rig->client_shelf);

  // This PC's files with a text: only the files, ready at once.
  open();
  c.rig.command(Command::ShelfDrag{{1, 3}});
  auto lifts = c.rig.platform().file_lifts();
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0].paths, std::vector<std::filesystem::path>{dir / "own.txt"});
  EXPECT_EQ(lifts[0].ready->state(), DragReady::State::Ready);
  EXPECT_EQ(lifts[0].at, (Point{960, 540}));
  EXPECT_TRUE(c.rig.platform().lifted_texts().empty());

  // Another PC's files land in a folder of their own under unique names; the drop waits for
  // the fetch, which fails here (nobody serves them), so the drop gets nothing. A card with an
  // unsafe name or no address is left out.
  LogCapture logs;
  open();
  c.rig.command(Command::ShelfDrag{{4, 5, 6}});
  lifts = c.rig.platform().file_lifts();
  ASSERT_EQ(lifts.size(), 1u);
  const auto folder = normal_path(c.rig->shared->clipboard_folder) / "shelf-68";
  EXPECT_EQ(lifts[0].paths, (std::vector<std::filesystem::path>{folder / "x.txt", folder / "x (2).txt"}));
  EXPECT_EQ(lifts[0].ready->wait_until(std::chrono::steady_clock::now() + 20s), DragReady::State::Failed);
  EXPECT_EQ(logs.count(Level::Warn, "unsafe path refused: ..\\up.txt"), 1);
  EXPECT_FALSE(std::filesystem::exists(normal_path(c.rig->shared->clipboard_folder).parent_path() / "up.txt"));

  // Nothing chosen: the button is let go and the shelf closes, nothing is lifted.
  open();
  c.rig.command(Command::ShelfDrag{{}});
  EXPECT_EQ(c.rig.platform().actions(),
            (std::vector<std::string>{"inject Button { button: Left, down: false }", "mark_drag_button_held"}));
  EXPECT_FALSE(c.rig->client_shelf);
}

TEST(ShelfTest, TheDragWaitsForEveryFetch) {
  using S = DragReady::State;
  struct Case {
    std::vector<S> fetches;
    S drag;
  };
  for (const Case& k :
       {Case{{}, S::Ready}, Case{{S::Ready, S::Ready}, S::Ready}, Case{{S::Ready, S::Failed, S::Ready}, S::Failed}}) {
    std::vector<DragReadyPtr> cells;
    for (std::size_t i = 0; i < k.fetches.size(); ++i) cells.push_back(DragReady::pending());
    auto drag = DragReady::pending();
    std::thread waiter([&] { shelf_wait(cells, drag); });
    // Settled in reverse: the drag is not settled before the last fetch is.
    for (std::size_t i = cells.size(); i-- > 0;) {
      EXPECT_EQ(drag->state(), S::Pending);
      cells[i]->set(k.fetches[i]);
    }
    waiter.join();
    EXPECT_EQ(drag->state(), k.drag);
  }
}

TEST(ShelfTest, ClearedCardKeysHashTheContentWithSipHash13) {
  // Known answers of SipHash-1-3 with both keys zero.
  const Bytes fifteen{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  Bytes sixteen = fifteen;
  sixteen.push_back(15);
  EXPECT_EQ(siphash13_zero_key(fifteen), 0xf30eb725bb91c9eaull);
  EXPECT_EQ(siphash13_zero_key(sixteen), 0x8972188433a5c5b7ull);
  EXPECT_EQ(shelf_content_hash(text("hello")), 0xe037876b880b8ed9ull);
  EXPECT_EQ(shelf_content_hash(text("")), 0x30406ea523c53defull);
  EXPECT_EQ(shelf_content_hash(files(31, {"ignored"})), 0xf915827111a3839cull);
}

}  // namespace
}  // namespace tndl
