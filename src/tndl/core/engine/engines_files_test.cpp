// Copied text and files, the clipboard shelf, files dragged over an edge and files sent with
// Send files, between whole engines of three PCs in one process, each on the ports of a test
// instance with its real listener and discovery and a fake platform.
// TNDL_TEST_USES_INSTANCE_PORTS: no other test may run at the same time.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tndl/core/testing/live_pc.hpp"
#include "tndl/core/testing/test_office.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakePlatform;
using testing::LivePc;
using testing::LogCapture;
using testing::ScratchDir;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";
constexpr auto kWait = 20s;

// The main PC on instance 1 and clients on 2 and 3, all with one office key, linked.
struct Office {
  LivePc main{1, "PC-1", std::string(kKey), Role::Main, Rect{0, 0, 1920, 1080}};
  LivePc two{2, "PC-2", std::string(kKey), Role::Client, Rect{0, 0, 1280, 1024}};
  LivePc three{3, "PC-3", std::string(kKey), Role::Client, Rect{0, 0, 1600, 900}};

  // Linked as each end sees it: the main PC may show a link Connected before the client's
  // engine has taken its end, and a client names its main PC from beacons alone until then,
  // while a copy made on a client with no controlling link yet goes nowhere.
  bool linked() {
    return eventually([&] {
      return main.shows(two.node(), PcStatus::Connected) && main.shows(three.node(), PcStatus::Connected) &&
             two.shows(main.node(), PcStatus::Connected) && three.shows(main.node(), PcStatus::Connected) &&
             two.status().main_pc == "PC-1" && three.status().main_pc == "PC-1";
    });
  }
  void cursor_to(LivePc& pc) {
    main.command(Command::CursorTo{pc.node()});
    ASSERT_TRUE(eventually([&] { return main.status().cursor_node == pc.node(); }));
  }
};

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_text(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

bool has_text(FakePlatform& p, const std::string& text) {
  const auto writes = p.clipboard_writes();
  return std::any_of(writes.begin(), writes.end(), [&](const ClipboardData& d) {
    const auto* t = std::get_if<ClipboardData::Text>(&d);
    return t && t->text == text;
  });
}

std::optional<std::vector<std::filesystem::path>> files_on_clipboard(FakePlatform& p) {
  for (const auto& d : p.clipboard_writes()) {
    if (const auto* f = std::get_if<ClipboardData::Files>(&d)) return f->paths;
  }
  return std::nullopt;
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

std::vector<std::filesystem::path> part_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tndl-part")) out.push_back(it->path());
  }
  return out;
}

class EnginesFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto free = testing::instance_ports_free();
    if (!free) GTEST_FAIL() << free.error().text();
  }
};

TEST_F(EnginesFilesTest, CopiedTextAndFilesFollowTheCursorAndTheShelfServesThem) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());

  // A text copied on PC-2 lands on the main PC, which has the cursor, and then on PC-3 when
  // the cursor goes there; PC-2 is never given its own copy back.
  o.two.input(PlatformEvent::ClipboardChanged{ClipboardData::Text{"from two"}});
  ASSERT_TRUE(eventually([&] { return has_text(o.main.platform(), "from two"); }));
  o.cursor_to(o.three);
  EXPECT_TRUE(eventually([&] { return has_text(o.three.platform(), "from two"); }));
  o.cursor_to(o.two);
  ASSERT_TRUE(o.two.platform().wait_for_action("inject MoveAbs { x: 640, y: 512 }", kWait));
  EXPECT_TRUE(o.two.platform().clipboard_writes().empty());

  // Files copied on PC-2 are fetched into the main PC's cache folder and put on its clipboard.
  o.main.input(PlatformEvent::Hotkey{0, 0});
  ScratchDir src;
  write_file(src / "report.txt", "the report");
  write_file(src / "photos" / "sub" / "b.txt", "deep");
  write_file(src / "photos" / "a.txt", "shallow");
  o.two.input(PlatformEvent::ClipboardChanged{ClipboardData::Files{{src / "report.txt", src / "photos"}}});
  ASSERT_TRUE(eventually([&] { return files_on_clipboard(o.main.platform()).has_value(); }));
  const auto fetched = *files_on_clipboard(o.main.platform());
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_TRUE(is_inside(fetched[0], o.main.clipboard_dir())) << fetched[0];
  EXPECT_EQ(fetched[0].filename(), "report.txt");
  EXPECT_EQ(read_text(fetched[0]), "the report");
  EXPECT_EQ(read_text(fetched[1] / "sub" / "b.txt"), "deep");
  EXPECT_TRUE(logs.contains(Level::Info, "copied files from PC-2 (report.txt, photos) are coming to this PC"));

  // PC-3 fetches them from PC-2 when the cursor gets there.
  o.cursor_to(o.three);
  ASSERT_TRUE(eventually([&] { return files_on_clipboard(o.three.platform()).has_value(); }));
  const auto on_three = *files_on_clipboard(o.three.platform());
  ASSERT_EQ(on_three.size(), 2u);
  EXPECT_TRUE(is_inside(on_three[0], o.three.clipboard_dir())) << on_three[0];
  EXPECT_EQ(read_text(on_three[1] / "a.txt"), "shallow");

  // Ctrl+Alt+V on the main PC shows the shelf on PC-3: the files, then the text.
  auto open_shelf = [&] {
    o.main.input(PlatformEvent::Hotkey{2, 0});
    return eventually([&] { return o.three.status().shelf.has_value(); });
  };
  ASSERT_TRUE(open_shelf());
  const auto cards = *o.three.status().shelf;
  ASSERT_EQ(cards.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<ClipContent::Files>(cards[0].content));
  EXPECT_EQ(cards[1].content, (ClipContent{ClipContent::Text{"from two"}}));
  EXPECT_EQ(cards[1].source_name, "PC-2");

  // Paste the text card: on the clipboard, the shelf closes, Ctrl+V is typed.
  const auto texts_before = o.three.platform().clipboard_writes().size();
  o.three.command(Command::ShelfPaste{cards[1].offer});
  EXPECT_TRUE(o.three.platform().wait_for_action(
      "inject Key(KeyEvent { scan: 47, vk: 86, extended: false, up: false })", kWait));
  EXPECT_EQ(o.three.platform().clipboard_writes().size(), texts_before + 1);
  EXPECT_FALSE(o.three.status().shelf.has_value());

  // Drag the files card out: the drop waits until they are fetched from PC-2.
  ASSERT_TRUE(open_shelf());
  o.three.command(Command::ShelfDrag{{cards[0].offer}});
  ASSERT_TRUE(eventually([&] { return !o.three.platform().file_lifts().empty(); }));
  const auto lift = o.three.platform().file_lifts().back();
  EXPECT_EQ(lift.ready->wait_until(std::chrono::steady_clock::now() + kWait), DragReady::State::Ready);
  ASSERT_EQ(lift.paths.size(), 2u);
  EXPECT_TRUE(is_inside(
      lift.paths[0],
      o.three.clipboard_dir() / fmt::format("shelf-{}", std::get<ClipContent::Files>(cards[0].content).files.id)));
  EXPECT_EQ(read_text(lift.paths[0]), "the report");
  EXPECT_TRUE(eventually([&] { return !o.three.status().shelf.has_value(); }));

  // Close, then clear: clearing on PC-3 empties the main PC's shelf.
  ASSERT_TRUE(open_shelf());
  o.three.command(Command::CloseShelf{});
  ASSERT_TRUE(eventually([&] { return !o.three.status().shelf.has_value(); }));
  ASSERT_TRUE(open_shelf());
  o.three.command(Command::ClearShelf{});
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "PC-3 cleared the clipboard shelf"); }));
  EXPECT_TRUE(eventually([&] {
    auto s = o.three.status().shelf;
    return s && s->empty();
  }));
  o.main.input(PlatformEvent::Hotkey{2, 0});
  EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, "clipboard shelf (0 item(s)) on PC-3"); }));
}

TEST_F(EnginesFilesTest, FilesDraggedOverAnEdgeArriveInTheDragFolderAndAreLiftedThere) {
  LogCapture logs;
  Office o;
  ASSERT_TRUE(o.linked());
  ScratchDir src;
  write_file(src / "drag me.txt", "dragged content");
  write_file(src / "other" / "DRAG ME.txt", "its namesake");  // one file for Windows' names

  // A drag against the edge facing PC-2: the catcher finds Explorer's files.
  const auto [edge, at] = testing::push_towards(o.main.status().layout, o.main.node(), o.two.node());
  o.main.input(PlatformEvent::DragEdgeHit{at.x, at.y, edge});
  ASSERT_TRUE(o.main.platform().wait_for_action(fmt::format("catch_files {} {}", at.x, at.y), kWait));
  o.main.input(PlatformEvent::FilesCaught{{src / "drag me.txt", src / "other" / "DRAG ME.txt"}});

  // PC-2 starts the drag at once and fetches the files into its drag folder.
  ASSERT_TRUE(eventually([&] { return !o.two.platform().file_lifts().empty(); }));
  EXPECT_TRUE(eventually([&] { return o.main.status().cursor_node == o.two.node(); }));
  const auto lift = o.two.platform().file_lifts().front();
  EXPECT_EQ(lift.ready->wait_until(std::chrono::steady_clock::now() + kWait), DragReady::State::Ready);
  ASSERT_EQ(lift.paths.size(), 2u);
  EXPECT_TRUE(lift.paths[0].parent_path().filename().string().starts_with("drag-"));
  EXPECT_TRUE(is_inside(lift.paths[0], o.two.clipboard_dir())) << lift.paths[0];
  EXPECT_EQ(read_text(lift.paths[0]), "dragged content");
  // Where the two names are one (Windows), the second is numbered, and the drop names it so.
  EXPECT_EQ(read_text(lift.paths[1]), "its namesake") << lift.paths[1];
  EXPECT_TRUE(logs.contains(Level::Info, "dragging 2 file(s) from PC-1 to PC-2"));

  // Dropped as a move, the target taking both files away: the main PC's originals go to the
  // Recycle Bin.
  ScratchDir target;
  std::filesystem::rename(lift.paths[0], target / "first");
  std::filesystem::rename(lift.paths[1], target / "second");
  o.two.input(PlatformEvent::FileDragEnded{true, true});
  EXPECT_TRUE(eventually([&] {
    const auto r = o.main.platform().recycled();
    return r.size() == 1 &&
           r[0] == std::vector<std::filesystem::path>{src / "drag me.txt", src / "other" / "DRAG ME.txt"};
  }));
  EXPECT_TRUE(part_files(o.two.clipboard_dir()).empty());
}

TEST_F(EnginesFilesTest, AFolderTreeSentWithSendFilesArrivesWholeAndAgainUnderANumberedName) {
  Office o;
  ASSERT_TRUE(o.linked());
  ScratchDir src;
  std::string big(700'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_file(src / "tree" / "a.txt", "alpha");
  write_file(src / "tree" / "sub" / "deeper" / "big.bin", big);
  std::filesystem::create_directories(src / "tree" / "empty");

  auto done = [&](std::size_t n) {
    return eventually([&] {
      const auto t = o.main.status().transfers;
      return std::count_if(t.begin(), t.end(), [](const TransferStatus& s) {
               return s.outgoing == 1 && std::holds_alternative<TransferState::Done>(s.state);
             }) == static_cast<std::ptrdiff_t>(n);
    });
  };
  o.main.command(Command::SendFiles{o.two.node(), {src / "tree"}});
  ASSERT_TRUE(done(1));
  const auto in = o.two.receive_dir();
  EXPECT_EQ(read_text(in / "tree" / "a.txt"), "alpha");
  EXPECT_EQ(read_text(in / "tree" / "sub" / "deeper" / "big.bin"), big);
  EXPECT_TRUE(std::filesystem::is_directory(in / "tree" / "empty"));

  o.main.command(Command::SendFiles{o.two.node(), {src / "tree"}});
  ASSERT_TRUE(done(2));
  EXPECT_EQ(read_text(in / "tree (2)" / "sub" / "deeper" / "big.bin"), big);
  EXPECT_TRUE(part_files(in).empty());
  // The receiving PC lists the transfer too.
  EXPECT_TRUE(eventually([&] {
    const auto t = o.two.status().transfers;
    return std::any_of(t.begin(), t.end(), [](const TransferStatus& s) {
      return s.outgoing == 0 && s.peer == "PC-1" && std::holds_alternative<TransferState::Done>(s.state);
    });
  }));
}

#ifdef _WIN32
// Files sent to a PC whose receive folder is on a drive it does not have (a USB stick that was
// unplugged, with the receive folder on it or at its root): the send fails on both PCs with the
// reason, and both go on, linked, the cursor crossing between them.
TEST_F(EnginesFilesTest, FilesSentIntoAFolderOnADriveThatIsGoneFailOnBothPcsWhichGoOn) {
  Office o;
  ASSERT_TRUE(o.linked());
  ScratchDir src;
  write_file(src / "note.txt", "hello");
  // A letter this PC does not have: Q: unless it has it.
  std::filesystem::path absent = L"Q:\\";
  for (wchar_t letter = L'Q'; letter <= L'Z'; ++letter) {
    absent = std::wstring{letter, L':', L'\\'};
    const auto info = item_info(*extended_path(absent));
    if (!info || info->type == std::filesystem::file_type::not_found) break;
  }
  // How many transfers the PC lists as failed with a text that ends so.
  const auto failed_with = [](const EngineStatus& status, std::uint8_t outgoing, const std::string& reason) {
    return std::count_if(status.transfers.begin(), status.transfers.end(), [&](const TransferStatus& s) {
      const auto* failed = std::get_if<TransferState::Failed>(&s.state);
      return s.outgoing == outgoing && failed != nullptr && failed->text.ends_with(reason);
    });
  };
  std::ptrdiff_t sent = 0;
  for (const auto& folder : {absent / "In", absent}) {
    SCOPED_TRACE(path_display(folder));
    ++sent;
    o.two.shared()->receive_folder.set(extended_absolute(folder));
    o.main.command(Command::SendFiles{o.two.node(), {src / "note.txt"}});
    const std::string reason = path_display(folder) + ": its drive or share is not there";
    EXPECT_TRUE(eventually([&] { return failed_with(o.two.status(), 0, reason) == 1; }));
    EXPECT_TRUE(eventually([&] {
      return failed_with(o.main.status(), 1, "the receive folder cannot be used: its drive or share is not there") ==
             sent;
    }));
    o.cursor_to(o.two);
    o.cursor_to(o.three);
    EXPECT_TRUE(o.linked());
  }
}
#endif

}  // namespace
}  // namespace tndl
