// Files dragged over an edge, files sent with Send files and the transfers' progress, in one
// engine driven on the test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/fake_file_hooks.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/core/testing/file_offer_pc.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::FakeLink;
using testing::LogCapture;
using testing::ScratchDir;

constexpr NodeId kB = testing::RowOffice::kB;
constexpr NodeId kC = testing::RowOffice::kC;

FilesInfo files(std::uint64_t id, std::vector<std::string> names) {
  return FilesInfo{id, std::move(names), 10, std::nullopt};
}

DragDetails files_drag(NodeId source, std::optional<std::string> address, std::uint16_t port, FilesInfo info) {
  DragDetails d;
  d.title = info.names.empty() ? "" : info.names.front();
  d.kind = DragKind::Files{source, std::move(address), port, std::move(info)};
  return d;
}

using Office = testing::RowOffice;
using Client = testing::ControlledClient;

// ---- Files arriving -------------------------------------------------------------------------

TEST(DraggedFilesTest, ArrivingFilesAreLiftedAtOnceAndFetchedIntoTheirFolder) {
  LogCapture logs;
  testing::FileOfferPc source;
  Client c;
  c.rig.from_peer(
      c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), source.port(), files(31, {"a.txt", "a.txt"}), 40, 50});

  // The drop gets the paths in their usual form.
  const auto folder = normal_path(c.rig->shared->clipboard_folder) / "drag-000000000000001f";
  const auto lifts = c.rig.platform().file_lifts();
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0].at, (Point{40, 50}));
  EXPECT_EQ(lifts[0].paths, (std::vector<std::filesystem::path>{folder / "a.txt", folder / "a (2).txt"}));
  EXPECT_EQ(c.rig.platform().calls().front(), "mark_drag_button_held");
  EXPECT_TRUE(c.rig->pressed_buttons.contains(0));
  EXPECT_EQ(logs.count(Level::Info, "2 dragged file(s) arrive here"), 1);
  ASSERT_TRUE(c.rig->drag);
  EXPECT_EQ(c.rig->drag->address, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(c.rig->drag->source, kB);

  // The fetch asks B for the drag; B refuses here, so the drop learns that nothing comes.
  EXPECT_EQ(lifts[0].ready->wait_until(std::chrono::steady_clock::now() + 20s), DragReady::State::Failed);
  EXPECT_EQ(source.asked(), std::vector<Msg>{Msg::FetchClipboardFiles{31}});
}

TEST(DraggedFilesTest, WhereArrivingFilesAreFetchedFrom) {
  LogCapture logs;
  {
    // No address in the message: where its link comes from.
    testing::FileOfferPc source;
    Client c;
    c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::nullopt, source.port(), files(5, {"x"}), 1, 1});
    ASSERT_TRUE(source.wait_served(1));
    EXPECT_EQ(source.asked(), std::vector<Msg>{Msg::FetchClipboardFiles{5}});
  }
  {
    // An address that is none, and no link to fall back on: nothing changes.
    Client c;
    c.rig->drag_files_arrive(kB, std::string("over there"), 1, files(6, {"x"}), 1, 1, std::nullopt);
    EXPECT_TRUE(c.rig.platform().calls().empty());
    EXPECT_FALSE(c.rig->drag);
  }
  {
    // This PC's own files back again.
    Client c;
    c.rig.from_peer(c.main, Msg::ReceiveFiles{c.rig->node_id(), std::nullopt, 1, files(7, {"x"}), 1, 1});
    EXPECT_EQ(logs.count(Level::Info, "the dragged files are back on this PC"), 1);
    EXPECT_TRUE(c.rig.platform().file_lifts().empty());
    EXPECT_FALSE(c.rig->drag);
  }
}

TEST(DraggedFilesTest, NamesThatAreNotOnePlainNameRefuseTheDrag) {
  for (const char* name :
       {"../x", "sub/x", "..", ".", "", "CON", "lpt1.txt", "a:b", "a\\b", "trail.", "/abs", "tab\there"}) {
    LogCapture logs;
    Client c;
    c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), 1, files(9, {"fine.txt", name}), 1, 1});
    EXPECT_TRUE(c.rig.platform().calls().empty()) << name;
    EXPECT_FALSE(c.rig->drag) << name;
    EXPECT_TRUE(logs.contains(Level::Warn, "unsafe path refused: ")) << name;
  }
  EXPECT_TRUE(single_safe_name("report (2).txt"));
  // Names the fetch numbers: the same name, and names differing only in case, as Windows
  // compares them on every build.
  const auto numbered = drop_names({"A.txt", "a.txt", "A.txt", "\xC3\x89t\xC3\xA9"});
  ASSERT_TRUE(numbered);
  EXPECT_EQ(*numbered, (std::vector<std::filesystem::path>{"A.txt", "a (2).txt", "A (3).txt",
                                                           path_from_utf8("\xC3\x89t\xC3\xA9")}));
  // A numbered name that grows past the longest name is refused too.
  std::optional<std::vector<std::filesystem::path>> long_names;
  {
    LogCapture logs;
    long_names = drop_names({std::string(255, 'n'), std::string(255, 'n')});
    EXPECT_TRUE(logs.contains(Level::Warn, "unsafe path refused: "));
  }
  EXPECT_FALSE(long_names);
}

TEST(DraggedFilesTest, TheEndOfTheDragTellsTheSourceWhenTheFilesWereMoved) {
  LogCapture logs;
  ScratchDir there;
  ASSERT_TRUE(write_file(there / "m.txt", "moved").has_value());
  testing::FileOfferPc source;
  source.offer(12, {there / "m.txt"});
  Client c;
  c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), source.port(), files(12, {"m.txt"}), 1, 1});
  ASSERT_TRUE(source.wait_served(1));  // the fetch
  const auto lifts = c.rig.platform().file_lifts();
  ASSERT_EQ(lifts.size(), 1u);
  ASSERT_EQ(lifts[0].ready->wait_until(std::chrono::steady_clock::now() + 20s), DragReady::State::Ready);
  // The target takes the file away, as a move does.
  ScratchDir target;
  std::filesystem::rename(lifts[0].paths[0], target / "m.txt");
  c.rig.platform_event(PlatformEvent::FileDragEnded{true, true});
  EXPECT_EQ(logs.count(Level::Info, "the dragged files were moved here"), 1);
  ASSERT_TRUE(source.wait_served(1));
  EXPECT_EQ(source.asked().back(), Msg{Msg::FilesMoved{12}});
  EXPECT_FALSE(c.rig->drag);

  // Copied, or not dropped: nobody is told. Without a drag: nothing at all.
  for (auto [dropped, word] : {std::pair{true, "copied here"}, std::pair{false, "not dropped"}}) {
    c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), source.port(), files(13, {"m"}), 1, 1});
    ASSERT_TRUE(source.wait_served(1));
    c.rig.platform_event(PlatformEvent::FileDragEnded{dropped, false});
    EXPECT_EQ(logs.count(Level::Info, std::string("the dragged files were ") + word), 1);
  }
  c.rig.platform_event(PlatformEvent::FileDragEnded{true, true});
  EXPECT_EQ(logs.count(Level::Info, "the dragged files were moved here"), 1);
  EXPECT_FALSE(source.wait_served(1, 300ms));
  EXPECT_EQ(source.asked().size(), 4u);
}

// A drag whose files did not all arrive under the paths the drop was given (here a name that,
// as a short name does on Windows, names another of the fetched files) fails its drop, and a
// move reported all the same leaves the originals where they are: nobody is told.
TEST(DraggedFilesTest, ADragWhoseFilesDidNotArriveUnderTheirNamesTellsTheSourceNothing) {
  LogCapture logs;
  ScratchDir there;
  ASSERT_TRUE(write_file(there / "LongFileName1.txt", "long").has_value());
  ASSERT_TRUE(write_file(there / "LONGFI~1.TXT", "short").has_value());
  testing::FileOfferPc source;
  source.offer(14, {there / "LongFileName1.txt", there / "LONGFI~1.TXT"});
  Client c;
  auto hooks = std::make_shared<testing::RecordingFileHooks>();
  c.rig->shared->file_hooks = hooks;
  const auto folder = c.rig->shared->clipboard_folder / drag_folder_name(14);
  hooks->take_as_alias(folder / "LONGFI~1.TXT", folder / "LongFileName1.txt");
  c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), source.port(),
                                            files(14, {"LongFileName1.txt", "LONGFI~1.TXT"}), 1, 1});
  ASSERT_TRUE(source.wait_served(1));  // the fetch
  const auto lifts = c.rig.platform().file_lifts();
  ASSERT_EQ(lifts.size(), 1u);
  EXPECT_EQ(lifts[0].ready->wait_until(std::chrono::steady_clock::now() + 20s), DragReady::State::Failed);
  c.rig.platform_event(PlatformEvent::FileDragEnded{true, true});
  EXPECT_EQ(logs.count(Level::Warn, "the dragged files did not all arrive: the originals stay on " + c.rig->pc_name(kB)),
            1);
  EXPECT_FALSE(c.rig->drag);
  EXPECT_FALSE(source.wait_served(1, 300ms));
  EXPECT_EQ(source.asked(), std::vector<Msg>{Msg::FetchClipboardFiles{14}});
}

// A target reports a move also when it took only some of the files (it skipped a name that
// conflicted, or its operation was cancelled): what it took is gone from the drag's folder, and
// the source is told only when nothing of the drag is left there.
TEST(DraggedFilesTest, AMoveTellsTheSourceOnlyWhenTheDropTookEveryItem) {
  ScratchDir there;
  ASSERT_TRUE(write_file(there / "a.txt", "alpha").has_value());
  std::filesystem::create_directories(there / "sub");
  ASSERT_TRUE(write_file(there / "sub" / "inner.txt", "inner").has_value());
  enum class Folder { Kept, Gone, AFile };
  struct Case {
    const char* what;
    std::vector<std::string> taken;  // the items the target moved away
    Folder folder;                   // what became of the drag's folder after that
    Level level;
    std::string log;  // the line that says why the originals stay (this PC's name follows an
                      // info line); empty: the source is told
  };
  const std::string kLeft = " of the dragged file(s) were not taken by the drop: the originals stay on ";
  const Case cases[] = {
      {"both taken", {"a.txt", "sub"}, Folder::Kept, Level::Info, ""},
      {"the folder item left", {"a.txt"}, Folder::Kept, Level::Info, "1" + kLeft},
      {"nothing taken", {}, Folder::Kept, Level::Info, "2" + kLeft},
      // A drop moves the items, never their folder: a folder that is gone tells nothing.
      {"the drag's folder gone", {"a.txt"}, Folder::Gone, Level::Warn, "cannot tell what the drop took ("},
      {"the drag's folder is a file", {}, Folder::AFile, Level::Warn, "cannot tell what the drop took ("},
  };
  // Which thread looks at what the drop took: never the engine's, which here is the test's.
  std::mutex checked_mu;
  std::vector<std::thread::id> checked_on;
  transfer_detail::set_before_drag_check([&] {
    std::lock_guard lock(checked_mu);
    checked_on.push_back(std::this_thread::get_id());
  });
  struct NoHook {
    ~NoHook() { transfer_detail::set_before_drag_check({}); }
  } no_hook;
  std::uint64_t id = 40;
  for (const Case& k : cases) {
    ++id;
    LogCapture logs;
    testing::FileOfferPc source;
    source.offer(id, {there / "a.txt", there / "sub"});
    Client c;
    c.rig.from_peer(c.main,
                    Msg::ReceiveFiles{kB, std::string("127.0.0.1"), source.port(), files(id, {"a.txt", "sub"}), 1, 1});
    ASSERT_TRUE(source.wait_served(1)) << k.what;  // the fetch
    const auto lifts = c.rig.platform().file_lifts();
    ASSERT_EQ(lifts.size(), 1u) << k.what;
    ASSERT_EQ(lifts[0].ready->wait_until(std::chrono::steady_clock::now() + 20s), DragReady::State::Ready)
        << k.what << ": " << ::testing::PrintToString(logs.messages(Level::Warn));

    const auto folder = c.rig->shared->clipboard_folder / drag_folder_name(id);
    ScratchDir target;
    for (const auto& name : k.taken) std::filesystem::rename(folder / name, target / name);
    if (k.folder != Folder::Kept) std::filesystem::remove_all(folder);
    if (k.folder == Folder::AFile) {
      ASSERT_TRUE(write_file(folder, "not a folder").has_value()) << k.what;
    }
    c.rig.platform_event(PlatformEvent::FileDragEnded{true, true});
    EXPECT_FALSE(c.rig->drag) << k.what;

    if (k.log.empty()) {
      ASSERT_TRUE(source.wait_served(1)) << k.what;
      EXPECT_EQ(source.asked().back(), Msg{Msg::FilesMoved{id}}) << k.what;
      continue;
    }
    const std::string line = k.level == Level::Info ? k.log + c.rig->pc_name(kB) : k.log;
    // What the drop took is looked at off the engine's thread.
    EXPECT_TRUE(testing::eventually([&] { return logs.contains(k.level, line); })) << k.what;
    EXPECT_FALSE(source.wait_served(1, 300ms)) << k.what;
    EXPECT_EQ(source.asked(), std::vector<Msg>{Msg::FetchClipboardFiles{id}}) << k.what;
  }
  std::lock_guard lock(checked_mu);
  EXPECT_EQ(checked_on.size(), std::size(cases));
  for (const auto& thread : checked_on) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(DraggedFilesTest, TheSourceRecyclesFilesMovedElsewhere) {
  LogCapture logs;
  Office o;
  o.rig.event(EngineEvent::FilesMoved{"B", {"/a", "/b"}});
  EXPECT_EQ(logs.count(Level::Info, "2 file(s) moved to B: the originals go to the Recycle Bin"), 1);
  EXPECT_EQ(o.rig.platform().recycled(), (std::vector<std::vector<std::filesystem::path>>{{"/a", "/b"}}));
}

// ---- Drag queries and the catcher on a client ----------------------------------------------

TEST(DraggedFilesTest, AClientAnswersTheMainPcsDragQuery) {
  ScratchDir dir;
  { std::ofstream(dir / "one.txt") << "123"; }
  // Nothing known: the catcher goes under the cursor and its catch is the answer.
  Client c;
  c.rig.platform().set_cursor(Point{70, 80});
  c.rig.from_peer(c.main, Msg::DragQuery{});
  EXPECT_EQ(c.rig.platform().actions(), std::vector<std::string>{"catch_files 70 80"});
  c.rig.platform_event(PlatformEvent::FilesCaught{{dir / "one.txt"}});
  auto sent = c.main.drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto& info = sent[0].get_if<Msg::DragInfo>()->details;
  ASSERT_TRUE(info);
  const auto& f = std::get<DragKind::Files>(info->kind);
  EXPECT_EQ(info->title, "one.txt");
  EXPECT_EQ(info->drag, 0u);
  EXPECT_EQ(f.source, c.rig->node_id());
  EXPECT_EQ(f.address, std::nullopt);
  EXPECT_EQ(f.port, c.rig->shared->net.link_port);
  EXPECT_EQ(f.files.names, std::vector<std::string>{"one.txt"});
  EXPECT_EQ(f.files.total, 3u);
  const auto offered = c.rig->shared->current_drag.get();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->id, f.files.id);

  // A catch that caught nothing, or timed out, answers that nothing is dragged.
  c.rig.from_peer(c.main, Msg::DragQuery{});
  c.rig.platform_event(PlatformEvent::FilesCaught{{}});
  c.rig.from_peer(c.main, Msg::DragQuery{});
  c.rig.tick(651ms);
  EXPECT_EQ(c.main.drain(), (std::vector<Msg>{Msg::DragInfo{std::nullopt}, Msg::DragInfo{std::nullopt}}));

  // Files dragged in here are the answer themselves.
  c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), 1, files(21, {"in.txt"}), 1, 1});
  c.rig.platform().clear_records();
  c.rig.from_peer(c.main, Msg::DragQuery{});
  EXPECT_EQ(c.main.drain(), std::vector<Msg>{Msg::DragInfo{files_drag(kB, "127.0.0.1", 1, files(21, {"in.txt"}))}});
  EXPECT_TRUE(c.rig.platform().actions().empty());
}

TEST(DraggedFilesTest, AHandOffOrTheCursorLeavingEndsTheDragHere) {
  for (bool handoff : {true, false}) {
    Client c;
    c.rig.from_peer(c.main, Msg::ReceiveFiles{kB, std::string("127.0.0.1"), 1, files(22, {"in.txt"}), 1, 1});
    c.rig.platform().clear_records();
    if (handoff) {
      c.rig.from_peer(c.main, Msg::DragHandoff{0, kC});
    } else {
      c.rig.from_peer(c.main, Msg::Leave{});
    }
    EXPECT_EQ(c.rig.platform().call_count("cancel_drag"), 1) << handoff;
    EXPECT_FALSE(c.rig->drag);
  }
}

// ---- The main PC's edges -------------------------------------------------------------------

TEST(DraggedFilesTest, ADragAtAnEdgeOfTheMainPcPlacesTheCatcherOnce) {
  LogCapture logs;
  Office o;
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 501, 1});
  EXPECT_EQ(o.rig.platform().actions(), std::vector<std::string>{"catch_files 1919 500"});
  EXPECT_EQ(logs.count(Level::Debug, "button held at the edge, no window moving: files? (catcher at 1919, 500)"), 1);
  EXPECT_FALSE(o.rig->away);  // crossing with a button held is blocked by default

  // Nothing caught: no catcher for 1.5 s.
  o.rig.platform_event(PlatformEvent::FilesCaught{{}});
  o.rig.platform().clear_records();
  o.rig.clock().advance(1499ms);
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_TRUE(o.rig.platform().actions().empty());
  o.rig.clock().advance(1ms);
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_EQ(o.rig.platform().actions(), std::vector<std::string>{"catch_files 1919 500"});

  // With crossing allowed the cursor goes along while the catcher is still out.
  o.rig->config.options.block_switch_while_button_down = false;
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_EQ(o.rig.platform().call_count("catch_files"), 1);
  EXPECT_TRUE(o.rig->away);
}

TEST(DraggedFilesTest, CaughtFilesOfTheMainPcGoToThePcBeyondTheEdge) {
  LogCapture logs;
  ScratchDir dir;
  { std::ofstream(dir / "f.txt") << "ff"; }
  Office o;
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  o.rig.platform().clear_records();
  o.rig.platform_event(PlatformEvent::FilesCaught{{dir / "f.txt"}});
  EXPECT_EQ(o.rig.platform().actions().front(), "release_left_button");
  const auto sent = o.b.drain();
  ASSERT_EQ(sent.size(), 2u);
  const auto* r = sent[0].get_if<Msg::ReceiveFiles>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, o.rig->node_id());
  EXPECT_EQ(r->address, std::optional<std::string>("127.0.0.1"));  // this PC as B sees it
  EXPECT_EQ(r->port, o.rig->shared->net.link_port);
  EXPECT_EQ(r->files.names, std::vector<std::string>{"f.txt"});
  EXPECT_EQ((Point{r->x, r->y}), (Point{2, 500}));
  EXPECT_TRUE(sent[1].is<Msg::Enter>());
  EXPECT_EQ(o.rig->cursor_owner, kB);
  EXPECT_EQ(o.rig->held_buttons, 1);
  EXPECT_EQ(logs.count(Level::Info, "dragging 1 file(s) from This PC to B"), 1);

  // No new hand-over for 400 ms.
  o.rig.command(Command::CursorTo{o.rig->node_id()});
  o.drain();
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  EXPECT_TRUE(o.rig.platform().actions().empty());
}

TEST(DraggedFilesTest, TheMainPcMovesADragFromOnePcToAnother) {
  Office o;
  // The cursor is on B with the button held; B answers the query with files of B.
  o.rig.command(Command::CursorTo{kB});
  o.rig.platform_event(PlatformEvent::Button{true, MouseButton::Left});
  o.rig->pending_drag_query = PendingDragQuery{kB, 1279, 500, 1, o.rig.clock().now};
  o.drain();
  o.rig.from_peer(o.b, Msg::DragInfo{files_drag(kB, std::nullopt, 47342, files(3, {"b.txt"}))});
  EXPECT_EQ(o.b.drain(), (std::vector<Msg>{Msg::DragHandoff{0, kC}, Msg::Leave{}}));
  auto to_c = o.c.drain();
  ASSERT_GE(to_c.size(), 1u);
  EXPECT_EQ(to_c[0], (Msg{Msg::ReceiveFiles{kB, std::string("127.0.0.1"), 47342, files(3, {"b.txt"}), 2, 500}}));
  EXPECT_EQ(o.rig->cursor_owner, kC);
  EXPECT_FALSE(o.rig->pending_drag_query);

  // C drags them back onto B: they come back without an address.
  o.rig.clock().advance(400ms);
  o.rig->pending_drag_query = PendingDragQuery{kC, 0, 500, 0, o.rig.clock().now};
  o.rig.from_peer(o.c, Msg::DragInfo{files_drag(kB, std::string("127.0.0.1"), 47342, files(3, {"b.txt"}))});
  auto to_b = o.b.drain();
  ASSERT_GE(to_b.size(), 1u);
  const auto* back = to_b[0].get_if<Msg::ReceiveFiles>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, kB);
  EXPECT_EQ(back->address, std::nullopt);
  EXPECT_EQ(o.rig->cursor_owner, kB);

  // An answer without a pending query, or with no button held, starts nothing.
  o.drain();
  o.rig.from_peer(o.b, Msg::DragInfo{files_drag(kB, std::nullopt, 47342, files(3, {"b.txt"}))});
  o.rig->pending_drag_query = PendingDragQuery{kB, 0, 500, 0, o.rig.clock().now};
  o.rig->held_buttons = 0;
  o.rig.from_peer(o.b, Msg::DragInfo{files_drag(kB, std::nullopt, 47342, files(3, {"b.txt"}))});
  EXPECT_TRUE(o.b.drain().empty());
  EXPECT_TRUE(o.c.drain().empty());
}

TEST(DraggedFilesTest, FilesDraggedInToTheMainPcGoOnOverItsEdge) {
  Office o;
  o.rig->drag_files_arrive(kB, std::string("127.0.0.1"), 47342, files(4, {"b.txt"}), 100, 100, std::nullopt);
  o.drain();
  o.rig.platform_event(PlatformEvent::DragEdgeHit{1919, 500, 1});
  const auto actions = o.rig.platform().actions();
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0], "cancel_drag");
  EXPECT_EQ(actions[1], "release_left_button");
  auto to_b = o.b.drain();
  ASSERT_GE(to_b.size(), 1u);
  // B has the files: they go back without an address.
  EXPECT_EQ(to_b[0], (Msg{Msg::ReceiveFiles{kB, std::nullopt, 47342, files(4, {"b.txt"}), 2, 500}}));
  EXPECT_FALSE(o.rig->drag);
}

TEST(DraggedFilesTest, AMoveOfFilesOfAPcThatCannotBeReachedIsDropped) {
  Office o;
  o.rig.command(Command::CursorTo{kB});
  o.rig.platform_event(PlatformEvent::Button{true, MouseButton::Left});
  o.rig->pending_drag_query = PendingDragQuery{kB, 1279, 500, 1, o.rig.clock().now};
  o.drain();
  o.rig.from_peer(o.b, Msg::DragInfo{files_drag(NodeId{0x99}, std::nullopt, 1, files(3, {"z"}))});
  EXPECT_TRUE(o.b.drain().empty());
  EXPECT_TRUE(o.c.drain().empty());
  EXPECT_EQ(o.rig->cursor_owner, kB);
}

// ---- Send files and the transfers ------------------------------------------------------------

TEST(SendFilesTest, FilesGoOnlyToAPcWhoseBeaconsCarryTheOfficeKey) {
  LogCapture logs;
  Office o;
  o.rig.command(Command::SendFiles{kB, {"/nothing"}});
  EXPECT_EQ(logs.count(Level::Warn, "B cannot be reached: files not sent"), 1);
  o.rig.beacon(kC, "C", Role::Client, false);
  o.rig.command(Command::SendFiles{kC, {"/nothing"}});
  EXPECT_EQ(logs.count(Level::Warn, "C cannot be reached: files not sent"), 1);

  o.rig.beacon(kB, "B", Role::Client, true);
  o.rig.command(Command::SendFiles{kB, {"/nothing"}});
  auto first = testing::wait_event<EngineEvent::TransferProgress>(o.rig.own_events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status.peer, "B");
  EXPECT_EQ(first->status.outgoing, 1);
  EXPECT_EQ(logs.count(Level::Warn, "B cannot be reached: files not sent"), 1);
}

TEST(SendFilesTest, TheNewest30TransfersAreShown) {
  Office o;
  auto status = [](std::uint64_t id, std::uint64_t done) {
    TransferStatus s;
    s.id = id;
    s.done = done;
    return s;
  };
  for (std::uint64_t id = 1; id <= 31; ++id) o.rig.event(EngineEvent::TransferProgress{status(id, 0)});
  ASSERT_EQ(o.rig->transfers.size(), 30u);
  EXPECT_EQ(o.rig->transfers.front().id, 2u);
  o.rig.event(EngineEvent::TransferProgress{status(5, 77)});
  EXPECT_EQ(o.rig->transfers[3].done, 77u);  // replaced in place
  o.rig.event(EngineEvent::TransferProgress{status(1, 1)});
  EXPECT_EQ(o.rig->transfers.back().id, 1u);  // removed before: appended again
  EXPECT_EQ(o.rig->transfers.front().id, 3u);
  EXPECT_TRUE(o.rig->changed);
}

}  // namespace
}  // namespace tndl
