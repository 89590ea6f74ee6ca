// Files sent, received and fetched between two PCs of one process over real loopback data
// links, with temporary folders; faults come from a scripted peer on the same kind of link.
// TNDL_TEST_PARTS: 3: its many tests of whole transfers run as three, side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tndl/core/engine/shared.hpp"
#include "tndl/core/engine/state.hpp"
#include "tndl/core/serve/serve.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/fake_file_hooks.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/played_link.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/core/transfer/send.hpp"
#include "tndl/core/transfer/transfer.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

// A receiver's failure text as the sender gets it: the receive folder's path taken out.
std::string relative_to(const std::filesystem::path& folder, std::string text) {
  const std::string prefix = path_display(folder) + path_display(std::filesystem::path("x") / "y").substr(1, 1);
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
  return text;
}

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PlayedLink;
using testing::RecordingFileHooks;
using testing::RoomLink;
using testing::ScratchDir;
using testing::TestLinkServer;
namespace fs = std::filesystem;

constexpr const char* kLog = "tndl_core::transfer";

KeySet office_keys() { return *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"); }
KeySet phone_keys() { return *keyset_from_key_text("0000-1111-2222-3333"); }

// ----- Folders and files ----------------------------------------------------------------------

std::string text_of(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 23);
  return s;
}

std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  os_random_or_die(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  return s;
}

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, content).has_value()) << path;
}

std::string content_of(const fs::path& path) {
  auto r = read_file(path);
  return r ? *r : std::string("<missing>");
}

// Every item below `folder` by its relative path ("/" between components): a file's content,
// or "<folder>".
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = path_to_utf8(fs::relative(it->path(), folder).generic_string()).value_or("?");
    out[rel] = it->is_directory() ? "<folder>" : content_of(it->path());
  }
  return out;
}

// The part file a file is written under until it is complete.
fs::path part_of(const fs::path& file) {
  fs::path part = file;
  part += ".tndl-part";
  return part;
}

// ----- Two PCs ----------------------------------------------------------------------------------

struct Pc {
  ScratchDir dir;
  std::shared_ptr<Shared> shared;
  EventReceiver events;
  std::shared_ptr<RecordingFileHooks> hooks = std::make_shared<RecordingFileHooks>();

  Pc(std::string name, std::uint64_t node) {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    Identity id{std::move(name), {Rect{0, 0, 1920, 1080}}, 0, Role::Main};
    shared = Shared::create(NodeId{node}, NetStart{}, std::move(id), dir / "received", dir / "clipboard", std::move(tx));
    shared->office_keys.set(office_keys());
    shared->phone_keys.set({PhoneKey{"Anna's phone", phone_keys(), 7}});
    shared->file_hooks = hooks;
    events = std::move(rx);
  }
  fs::path received() const { return dir / "received"; }

  // Every transfer report not taken yet, in order.
  std::vector<TransferStatus> reports() {
    drain();
    return std::exchange(progress, {});
  }
  // The next event that is no transfer report, waiting up to 10 s.
  std::optional<EngineEvent> next_other() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      drain();
      if (!other.empty()) {
        EngineEvent ev = std::move(other.front());
        other.pop_front();
        return ev;
      }
      std::optional<EngineEvent> ev;
      if (events.recv_until(deadline, ev) != RecvStatus::Value) return std::nullopt;
      sort(std::move(*ev));
    }
  }
  void drain() {
    while (auto ev = events.try_recv()) sort(std::move(*ev));
  }
  void sort(EngineEvent ev) {
    if (auto* p = ev.get_if<EngineEvent::TransferProgress>()) progress.push_back(p->status);
    else other.push_back(std::move(ev));
  }
  std::vector<TransferStatus> progress;
  std::deque<EngineEvent> other;
};

TransferState last_state(const std::vector<TransferStatus>& reports) {
  return reports.empty() ? TransferState(TransferState::Failed{"no report"}) : reports.back().state;
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : server(main_pc.shared, testing::dispatcher(main_pc.shared)) {}

  Status server_result() {
    auto r = server.next_result();
    EXPECT_TRUE(r.has_value()) << "the server did not finish";
    return r ? *r : Status(fail(std::string("no result")));
  }

  Channel open_link() {
    auto link = open_data_link(*desk.shared, server.address(), LinkKind::Data);
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().text());
    if (!link) return {};
    EXPECT_TRUE(set_socket_timeout(link->channel, 10s).has_value());
    return std::move(link->channel);
  }

  Pc main_pc{"Main", 100};
  Pc desk{"Desk", 200};
  TestLinkServer server;
};

// ----- Send files -------------------------------------------------------------------------------

TEST_F(FilesTest, AFolderTreeArrivesWholeBesideWhatWasThereWithNumberedNames) {
  LogCapture logs;
  const fs::path src = desk.dir / "src";
  const std::string big_text = text_of(2'500'000);
  const std::string photo = random_text(3 * 1024 * 1024 + 17);
  const std::string exact = random_text(1024 * 1024);
  put(src / "photos" / "a.jpg", photo);
  put(src / "photos" / "B.txt", "upper first");
#ifndef _WIN32
  // Only a file system that tells case apart can hold both as a source.
  put(src / "photos" / "b.txt", "lower");
#endif
  put(src / "photos" / "empty.txt", "");
  put(src / "photos" / "sub" / "deep" / "d.bin", exact);
  put(src / "photos" / "big.log", big_text);
  fs::create_directories(src / "photos" / "nothing here");
  put(src / "z.txt", "zzz");
  // What the receive folder holds already is never touched.
  put(main_pc.received() / "z.txt", "old z");
  put(main_pc.received() / "photos" / "keep.txt", "old photo");

  const auto started = std::chrono::steady_clock::now();
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {src / "photos", src / "z.txt"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(server_result().has_value());

  const std::map<std::string, std::string> expected = {
      {"z.txt", "old z"},
      {"photos", "<folder>"},
      {"photos/keep.txt", "old photo"},
      {"z (2).txt", "zzz"},
      {"photos (2)", "<folder>"},
      {"photos (2)/a.jpg", photo},
      {"photos (2)/B.txt", "upper first"},
#ifndef _WIN32
      {"photos (2)/b (2).txt", "lower"},  // one file on a Windows disk: the second is numbered
#endif
      {"photos (2)/empty.txt", ""},
      {"photos (2)/big.log", big_text},
      {"photos (2)/nothing here", "<folder>"},
      {"photos (2)/sub", "<folder>"},
      {"photos (2)/sub/deep", "<folder>"},
      {"photos (2)/sub/deep/d.bin", exact},
  };
  EXPECT_EQ(tree(main_pc.received()), expected);

  // Both sides end Done; the receiving side names the folder; running reports come at most
  // every 150 ms.
  const auto sender = desk.reports();
  const auto receiver = main_pc.reports();
  EXPECT_EQ(last_state(sender), TransferState(TransferState::Done{}));
  EXPECT_EQ(last_state(receiver), TransferState(TransferState::Done{}));
  ASSERT_FALSE(receiver.empty());
  EXPECT_EQ(receiver.back().folder, std::optional<fs::path>(main_pc.received()));
  EXPECT_EQ(receiver.back().label, "photos and 1 more");
  EXPECT_EQ(receiver.back().outgoing, 0);
  EXPECT_EQ(sender.back().outgoing, 1);
#ifdef _WIN32
  const std::uint64_t total = photo.size() + big_text.size() + exact.size() + 11 + 3;
#else
  const std::uint64_t total = photo.size() + big_text.size() + exact.size() + 11 + 5 + 3;
#endif
  EXPECT_EQ(sender.back().total, total);
  EXPECT_EQ(sender.back().done, total);
  EXPECT_EQ(receiver.back().done, total);
  for (const auto* side : {&sender, &receiver}) {
    const auto running = std::count_if(side->begin(), side->end(), [](const TransferStatus& s) {
      return std::holds_alternative<TransferState::Running>(s.state);
    });
    EXPECT_LE(running, 1 + elapsed / 150ms + 1) << "progress is reported at most every 150 ms";
  }
  EXPECT_EQ(logs.count(Level::Info, "sent photos and 1 more to Main"), 1);
  EXPECT_TRUE(logs.contains(Level::Info, "received photos and 1 more from Desk into "));
  // Files from an office PC are not marked.
  EXPECT_TRUE(main_pc.hooks->marked().empty());
}

TEST_F(FilesTest, OneEmptyFileIsAnnouncedEndedAndWrittenEmpty) {
  const fs::path src = desk.dir / "empty.dat";
  put(src, "");
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {src});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{{"empty.dat", ""}}));
}

TEST_F(FilesTest, FilesFromAPhoneAreMarkedAsDownloadedEveryFileOfAFolderToo) {
  // The phone sends with the same sending code as a PC.
  const fs::path src = desk.dir / "src";
  put(src / "album" / "one.jpg", "1");
  put(src / "album" / "sub" / "two.jpg", "22");
  put(src / "note.txt", "n");
  auto entries = collect_send_entries(*system_file_hooks(), {src / "album", src / "note.txt"});
  ASSERT_TRUE(entries.has_value());
  const auto connect_phone_link = [&] {
    return testing::connect_phone(server.address(), phone_keys(), testing::phone_hello("Anna's phone"));
  };
  auto link = connect_phone_link();
  ASSERT_TRUE(link.has_value()) << link.error().text();
  auto record = new_transfer_status(desk.shared->events, 1, "Main", 1, "files");
  ChannelTransferLink port(link->channel);
  const Status sent = send_transfer(port, transfer_file_list(1, TransferKind::Sent, *entries), *entries, record);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(server_result().has_value());
  // Each is marked under its part name, before it takes its final name.
  auto marked = main_pc.hooks->marked();
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<fs::path>{part_of(main_pc.received() / "album" / "one.jpg"),
                                           part_of(main_pc.received() / "album" / "sub" / "two.jpg"),
                                           part_of(main_pc.received() / "note.txt")}));

  // Where no mark can be written the files still arrive, and the log says which went unmarked.
  LogCapture logs;
  main_pc.hooks->refuse_marks();
  auto again = connect_phone_link();
  ASSERT_TRUE(again.has_value());
  ChannelTransferLink again_port(again->channel);
  auto again_record = new_transfer_status(desk.shared->events, 2, "Main", 1, "files");
  const Status resent =
      send_transfer(again_port, transfer_file_list(2, TransferKind::Sent, *entries), *entries, again_record);
  ASSERT_TRUE(resent.has_value()) << resent.error().text();
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(content_of(main_pc.received() / "note (2).txt"), "n");
  EXPECT_TRUE(logs.contains(Level::Warn, "note (2).txt could not be marked as downloaded from the Internet: "
                                         "this file system keeps no download mark"));
}

TEST_F(FilesTest, LinksAmongTheChosenItemsAndInsideFoldersAreLeftOut) {
  const fs::path src = desk.dir / "src";
  put(src / "docs" / "a.txt", "a");
  put(desk.dir / "outside" / "secret.txt", "secret");
  std::error_code ec;
  fs::create_directory_symlink(desk.dir / "outside", src / "docs" / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(desk.dir / "outside" / "secret.txt", src / "docs" / "file-link", ec);
  fs::create_symlink(desk.dir / "outside" / "secret.txt", src / "chosen-link", ec);
  auto entries = collect_send_entries(*system_file_hooks(), {src / "docs", src / "chosen-link"});
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a.txt"}));
}

TEST_F(FilesTest, TheEntryListRefusesWhatCannotBeSent) {
  const fs::path src = desk.dir / "src";
  fs::path deep = src / "d0";
  for (int i = 1; i <= 64; ++i) deep /= "d";
  fs::create_directories(deep);
  auto r = collect_send_entries(*system_file_hooks(), {src / "d0"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "folders nested too deep");
  r = collect_send_entries(*system_file_hooks(), {fs::path("/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot send /");
  r = collect_send_entries(*system_file_hooks(), {src / "missing"});
  EXPECT_FALSE(r.has_value());

  // A push whose list cannot be built is still reported, as failed files.
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {src / "missing"});
  EXPECT_FALSE(sent.has_value());
  const auto reports = desk.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back().label, "files");
  EXPECT_TRUE(std::holds_alternative<TransferState::Failed>(reports.back().state));
}

TEST_F(FilesTest, ARefusalReachesTheSenderAsRefused) {
  put(desk.dir / "a.txt", "abc");
  std::vector<SendEntry> entries = {{"x/../a.txt", 3, false, desk.dir / "a.txt"}};
  Channel link = open_link();
  ChannelTransferLink port(link);
  auto record = new_transfer_status(desk.shared->events, 1, "Main", 1, "a.txt");
  const Status sent = send_transfer(port, transfer_file_list(1, TransferKind::Sent, entries), entries, record);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "refused: unsafe path refused: x/../a.txt");
  const Status served = server_result();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "unsafe path refused: x/../a.txt");
  EXPECT_EQ(last_state(main_pc.reports()), TransferState(TransferState::Failed{"unsafe path refused: x/../a.txt"}));
  EXPECT_TRUE(tree(main_pc.received()).empty());
}

TEST_F(FilesTest, AFileThatShrinksWhileItIsReadFailsTheSendAndLeavesNothingOnTheReceiver) {
  for (std::size_t real : {std::size_t{100}, std::size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(real);
    put(desk.dir / "s.bin", random_text(real));
    // Listed at a larger size: the file got shorter before it was read.
    std::vector<SendEntry> entries = {{"s.bin", real + 1000, false, desk.dir / "s.bin"}};
    Channel link = open_link();
    ChannelTransferLink port(link);
    auto record = new_transfer_status(desk.shared->events, 1, "Main", 1, "s.bin");
    const Status sent = send_transfer(port, transfer_file_list(1, TransferKind::Sent, entries), entries, record);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "s.bin got shorter while sending (the file ended early)");
    link = Channel();  // the sender closes its link
    EXPECT_FALSE(server_result().has_value());
    EXPECT_TRUE(tree(main_pc.received()).empty()) << "nothing half-written, no part file";
  }
}

TEST_F(FilesTest, AFileThatGrowsIsSentWithItsAnnouncedSize) {
  const std::string content = random_text(2 * 1024 * 1024 + 3);
  put(desk.dir / "g.bin", content);
  std::vector<SendEntry> entries = {{"g.bin", 1024 * 1024 + 1, false, desk.dir / "g.bin"},
                                    {"h.txt", 2, false, desk.dir / "g.bin"}};
  Channel link = open_link();
  ChannelTransferLink port(link);
  auto record = new_transfer_status(desk.shared->events, 1, "Main", 1, "g.bin");
  ASSERT_TRUE(send_transfer(port, transfer_file_list(1, TransferKind::Sent, entries), entries, record).has_value());
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{{"g.bin", content.substr(0, 1024 * 1024 + 1)},
                                                                          {"h.txt", content.substr(0, 2)}}));
}

// ----- A scripted sender -------------------------------------------------------------------------

Msg chunk(std::uint32_t index, std::string_view data) {
  return Msg::FileChunk{index, Bytes(data.begin(), data.end()), false};
}

Msg packed(std::uint32_t index, const std::string& data) {
  auto block = compress_block(Bytes(data.begin(), data.end()), true);
  EXPECT_TRUE(block.compressed);
  return Msg::FileChunk{index, std::move(block.data), true};
}

const std::uint64_t kBig = 1536 * 1024;

// What a sender of `entries` plays: each file's bytes (its size of `fill`'s character for it)
// and its end, then the transfer's end.
std::vector<Msg> files_script(const std::vector<TransferEntry>& entries,
                              const std::function<char(const TransferEntry&)>& fill = [](const TransferEntry&) {
                                return 'x';
                              }) {
  std::vector<Msg> script;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    if (entries[i].folder) continue;
    script.push_back(chunk(i, std::string(entries[i].size, fill(entries[i]))));
    script.push_back(Msg::FileEnd{i});
  }
  script.push_back(Msg::TransferEnd{});
  return script;
}

std::uint64_t total_size(const std::vector<TransferEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  return total;
}

// A played sender that keeps the reasons of the aborts the receiver sends it.
class AbortsHeard final : public PlayedLink {
 public:
  using PlayedLink::PlayedLink;
  Status send(const Msg& msg) override {
    if (const auto* abort = msg.get_if<Msg::TransferAbort>()) reasons.push_back(abort->reason);
    return {};
  }
  std::vector<std::string> reasons;
};

// The list every script below announces: a folder with a small and a big file, and a file.
Msg::TransferStart scripted_start() {
  return Msg::TransferStart{9, TransferKind::Sent,
                            {{"t", 0, true}, {"t/a.txt", 10, false}, {"t/big.bin", kBig, false}, {"c.txt", 3, false}},
                            10 + kBig + 3};
}

struct Script {
  std::string name;
  std::vector<Msg> msgs;
  std::string error;  // the receiver's error; a prefix for "bad block: "
  std::map<std::string, std::string> left;
  std::vector<std::uint32_t> complete = {};  // files whose FileEnd is followed by a wait until they are in place
};

TEST_F(FilesTest, EveryFaultOfAScriptedSenderEndsTheReceiveWithItsTextAndNothingHalfWritten) {
  const std::string a = "0123456789";
  const std::string half(kBig / 2, 'h');
  const std::map<std::string, std::string> nothing;
  const std::map<std::string, std::string> a_done = {{"t", "<folder>"}, {"t/a.txt", a}};
  const std::vector<Script> scripts = {
      {"wrong order", {chunk(2, half), chunk(1, a)}, "chunk for a new file before FileEnd", nothing},
      {"skipped back", {chunk(2, half), chunk(2, half), Msg::FileEnd{2}, chunk(1, a)}, "file index out of order",
       {{"t", "<folder>"}, {"t/big.bin", half + half}}, {2}},
      {"stale index", {chunk(1, a), Msg::FileEnd{1}, chunk(1, a)}, "file index out of order", a_done, {1}},
      {"a folder's index", {chunk(0, "x")}, "file index out of order", nothing},
      {"beyond the entries", {Msg::FileEnd{4}}, "file index out of order", nothing},
      {"end of another file", {chunk(1, "01234"), Msg::FileEnd{3}}, "FileEnd for another file", nothing},
      {"larger", {chunk(1, a + "!")}, "file larger than announced", nothing},
      {"shorter", {chunk(1, "012"), Msg::FileEnd{1}}, "file shorter than announced", nothing},
      {"inflating block", {packed(2, std::string(1024 * 1024 + 1, 'z'))}, "bad block: ", nothing},
      {"broken block", {Msg::FileChunk{1, Bytes{0x28, 0xb5, 0x2f, 0xfd, 1, 2, 3}, true}}, "bad block: ", nothing},
      // Within the big file's announced size, yet larger than any block may be: queued blocks
      // of that size would add up to far more memory than the receive is meant to hold.
      {"oversized plain block", {chunk(2, std::string(kBlockSize + 1, 'p')), Msg::TransferEnd{}}, "bad block: ",
       nothing},
      // After the start no message may take more than the largest compressed block and the
      // chunk's fields: a sender that stops inside a larger one holds no more than that here.
      {"a message larger than a block's", {Msg::FileChunk{2, Bytes(kMaxBlockMsgBytes, 'p'), false}},
       "message too large", nothing},
      {"the largest compressed block", {Msg::FileChunk{2, Bytes(kMaxCompressedBlock, 0), true}}, "bad block: ",
       nothing},
      {"end inside a file", {chunk(1, "01234"), Msg::TransferEnd{}}, "transfer ended inside a file", nothing},
      {"end too early", {chunk(1, a), Msg::FileEnd{1}, chunk(3, "abc"), Msg::FileEnd{3}, Msg::TransferEnd{}},
       "transfer ended early", {{"t", "<folder>"}, {"t/a.txt", a}, {"c.txt", "abc"}}, {1, 3}},
      {"cancelled", {chunk(1, a), Msg::FileEnd{1}, chunk(2, half), Msg::TransferAbort{"the user stopped it"}},
       "cancelled: the user stopped it", a_done, {1}},
      {"unexpected", {Msg::Ping{0}}, "unexpected Ping", nothing},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    Channel link = open_link();
    ASSERT_TRUE(send_msg(link, scripted_start()).has_value());
    auto accept = recv_msg(link);
    ASSERT_TRUE(accept.has_value());
    ASSERT_TRUE(accept->is<Msg::TransferAccept>()) << msg_name(*accept);
    const Msg::TransferStart start = scripted_start();
    for (const Msg& m : script.msgs) {
      ASSERT_TRUE(send_msg(link, m).has_value());
      // A file ended well is written before the fault comes, so what is left does not
      // depend on how fast the writers are.
      const auto* end = m.get_if<Msg::FileEnd>();
      if (end == nullptr || std::find(script.complete.begin(), script.complete.end(), end->index) == script.complete.end()) {
        continue;
      }
      const fs::path file = main_pc.received() / path_from_utf8(start.entries[end->index].name);
      const auto size = start.entries[end->index].size;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      std::error_code ec;
      while (!(fs::exists(file, ec) && fs::file_size(file, ec) == size && !fs::exists(part_of(file), ec)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
    }
    // Once accepted, the receiver never answers a failure: it only closes the link.
    auto answer = recv_msg(link);
    EXPECT_FALSE(answer.has_value()) << msg_name(*answer);
    const Status st = server_result();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with(script.error)) << st.error().text();
    EXPECT_EQ(tree(main_pc.received()), script.left);
    fs::remove_all(main_pc.received());
  }
}

// Files of blocks as a sender sends them: for each file its name and its blocks, each plain or
// packed. What the receiver is sent, and the files it must end with.
struct BlockScript {
  Msg::TransferStart start{3, TransferKind::Sent, {}, 0};
  std::vector<Msg> msgs;
  std::map<std::string, std::string> expected;
};
BlockScript block_script(const std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>>& files) {
  BlockScript script;
  for (const auto& [name, blocks] : files) {
    const auto index = static_cast<std::uint32_t>(script.start.entries.size());
    std::string content;
    for (const auto& [data, pack] : blocks) {
      content += data;
      script.msgs.push_back(pack ? packed(index, data) : chunk(index, data));
    }
    script.msgs.push_back(Msg::FileEnd{index});
    script.start.entries.push_back({name, content.size(), false});
    script.start.total += content.size();
    script.expected[name] = content;
  }
  script.msgs.push_back(Msg::TransferEnd{});
  return script;
}

// Two files whose blocks are of every size and kind, one after another.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>> blocks_of_every_size() {
  const std::string text = text_of(1024 * 1024, 'k');
  return {{"first.bin",
           {{random_text(1024 * 1024), false},
            {text.substr(0, 600 * 1024), true},
            {"0123456789", false},
            {random_text(700 * 1024), false},
            {text.substr(3, 5000), true}}},
          {"second.bin", {{"abcde", false}, {text, true}, {random_text(1024 * 1024), false}, {random_text(1), false}}}};
}

// The big-file writer takes its blocks in buffers of its own that go round: blocks of every
// size, plain and packed, one after another, must each land whole at their place, with no
// byte of an earlier, longer block left in a buffer that held it.
TEST_F(FilesTest, BlocksOfEverySizeAndKindAreWrittenWholeAndInOrder) {
  auto files = blocks_of_every_size();
  // A run of whole blocks, which the channel puts straight into the writer's buffers, past
  // the end of one of them.
  std::vector<std::pair<std::string, bool>> whole;
  for (int i = 0; i < 7; ++i) whole.emplace_back(random_text(1024 * 1024), false);
  whole.emplace_back("xyz", false);
  files.emplace_back("third.bin", whole);
  const BlockScript script = block_script(files);

  Channel link = open_link();
  ASSERT_TRUE(send_msg(link, script.start).has_value());
  auto accept = recv_msg(link);
  ASSERT_TRUE(accept.has_value() && accept->is<Msg::TransferAccept>());
  for (const Msg& m : script.msgs) ASSERT_TRUE(send_msg(link, m).has_value());
  auto end = recv_msg(link);
  ASSERT_TRUE(end.has_value() && end->is<Msg::TransferEnd>());
  ASSERT_TRUE(server_result().has_value());
  EXPECT_TRUE(tree(main_pc.received()) == script.expected);
}

TEST_F(FilesTest, ASenderKilledInTheMiddleLeavesNoPartFile) {
  Channel link = open_link();
  ASSERT_TRUE(send_msg(link, scripted_start()).has_value());
  ASSERT_TRUE(recv_msg(link).has_value());
  ASSERT_TRUE(send_msg(link, chunk(1, "0123456789")).has_value());
  ASSERT_TRUE(send_msg(link, Msg::FileEnd{1}).has_value());
  ASSERT_TRUE(send_msg(link, chunk(2, std::string(kBig / 2, 'q'))).has_value());
  // Wait until the big file's part file exists, then the sender dies.
  const auto part = main_pc.received() / "t" / "big.bin.tndl-part";
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !fs::exists(part) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::exists(part));
  shutdown_channel(link);
  EXPECT_FALSE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{{"t", "<folder>"}, {"t/a.txt", "0123456789"}}));
}

TEST_F(FilesTest, AReceiverKilledInTheMiddleFailsTheSendAndLeavesNothingHalfWritten) {
  // The serving side stands for a receiver that dies once it has taken some blocks.
  SharedSocket receiver_socket;
  std::mutex mu;
  TestLinkServer dying(main_pc.shared, [&](Channel link, Msg::Hello peer, SocketAddr from, LinkAccess access) {
    {
      std::lock_guard lock(mu);
      receiver_socket = link.socket();
    }
    return serve_detail::serve_link_request(main_pc.shared, std::move(link), std::move(peer), from, access, {});
  });
  const std::string content = random_text(64 * 1024 * 1024);
  put(desk.dir / "huge.bin", content);
  std::thread killer([&] {
    // Kill once the receiver has begun to write the file (its part file takes a length ahead of
    // the first block's bytes): a few of its 64 blocks are in, the rest still to come, however
    // fast they come.
    const fs::path part = part_of(main_pc.received() / "huge.bin");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && !(fs::file_size(part, ec) > 0 && !ec)) {
      std::this_thread::sleep_for(100us);
    }
    std::lock_guard lock(mu);
    if (receiver_socket) receiver_socket->shutdown_both();
  });
  const Status sent = transfer_detail::push_files(desk.shared, dying.address(), "Main", {desk.dir / "huge.bin"});
  killer.join();
  EXPECT_FALSE(sent.has_value());
  EXPECT_FALSE(dying.next_result()->has_value());
  EXPECT_EQ(last_state(desk.reports()).index(), TransferState(TransferState::Failed{}).index());
  EXPECT_TRUE(tree(main_pc.received()).empty());
}

TEST_F(FilesTest, AReceiverThatStopsReadingButKeepsTheLinkOpenFailsTheSendInTime) {
  // The receiver accepts, takes nothing more and holds its end open: once the socket buffers
  // between the two are full, the sender's next write can make no progress.
  std::promise<void> sender_done;
  std::shared_future<void> done = sender_done.get_future().share();
  TestLinkServer stuck(main_pc.shared, [done](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
    if (auto start = recv_msg(link); !start || !start->is<Msg::TransferStart>()) return fail(std::string("no start"));
    if (auto st = send_msg(link, Msg::TransferAccept{}); !st) return st;
    done.wait();
    return {};
  });
  put(desk.dir / "huge.bin", random_text(32 * 1024 * 1024));
  const Status sent = transfer_detail::push_files(desk.shared, stuck.address(), "Main", {desk.dir / "huge.bin"});
  sender_done.set_value();
  ASSERT_FALSE(sent.has_value());
  // The write that could not go on ended it.
  EXPECT_EQ(sent.error().kind(), ErrorKind::TimedOut) << sent.error().text();
  EXPECT_EQ(last_state(desk.reports()).index(), TransferState(TransferState::Failed{}).index());
  EXPECT_TRUE(stuck.next_result().has_value());
}

TEST_F(FilesTest, NamesDifferingOnlyInCaseBelowTheTopLandOnTwoFiles) {
  Channel link = open_link();
  ASSERT_TRUE(send_msg(link, Msg::TransferStart{1, TransferKind::Sent,
                                                {{"d", 0, true}, {"d/Readme.TXT", 1, false}, {"d/README.txt", 1, false},
                                                 {"d/Sub", 0, true}, {"d/sub", 1, false}},
                                                3})
                  .has_value());
  ASSERT_TRUE(recv_msg(link)->is<Msg::TransferAccept>());
  for (const Msg& m : {chunk(1, "1"), Msg(Msg::FileEnd{1}), chunk(2, "2"), Msg(Msg::FileEnd{2}), chunk(4, "4"),
                       Msg(Msg::FileEnd{4}), Msg(Msg::TransferEnd{})}) {
    ASSERT_TRUE(send_msg(link, m).has_value());
  }
  ASSERT_TRUE(recv_msg(link)->is<Msg::TransferEnd>());
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{{"d", "<folder>"},
                                                                          {"d/Readme.TXT", "1"},
                                                                          {"d/README (2).txt", "2"},
                                                                          {"d/Sub", "<folder>"},
                                                                          {"d/sub (2)", "4"}}));
}

// The sender's side of a scripted transfer on a link of its own: the start, the accept, then
// `before` runs and the messages go.
struct ScriptedPush {
  Channel link;
  void start(const Msg::TransferStart& start) {
    ASSERT_TRUE(send_msg(link, start).has_value());
    auto accept = recv_msg(link);
    ASSERT_TRUE(accept.has_value());
    ASSERT_TRUE(accept->is<Msg::TransferAccept>()) << msg_name(*accept);
  }
  void send(const std::vector<Msg>& msgs) {
    for (const Msg& m : msgs) ASSERT_TRUE(send_msg(link, m).has_value());
  }
};

TEST_F(FilesTest, AFileThatAppearsBelowTheTopMeanwhileIsNeverReplaced) {
  // Whatever takes the name by the time the file is complete (another program, or a name the
  // file system takes for the same one: a short-name alias, a letter case no table knows)
  // stays; the received file gets the next number. A whole small file, a small one that comes
  // in two blocks (streamed like a big one) and a big one.
  const std::string big(kBig, 'b');
  struct Case {
    std::string name;
    std::string content;
    std::vector<Msg> blocks;
  };
  const std::vector<Case> cases = {
      {"whole", "sent", {chunk(1, "sent")}},
      {"small in two blocks", "sent in two", {chunk(1, "sent "), chunk(1, "in two")}},
      {"streamed", big, {chunk(1, big.substr(0, kBig / 2)), chunk(1, big.substr(kBig / 2))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPush push{open_link()};
    push.start(Msg::TransferStart{1, TransferKind::Sent, {{"d", 0, true}, {"d/x.txt", c.content.size(), false}},
                                  c.content.size()});
    put(main_pc.received() / "d" / "x.txt", "someone's");
    auto msgs = c.blocks;
    msgs.push_back(Msg::FileEnd{1});
    msgs.push_back(Msg::TransferEnd{});
    push.send(msgs);
    auto answer = recv_msg(push.link);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is<Msg::TransferEnd>()) << msg_name(*answer);
    ASSERT_TRUE(server_result().has_value());
    EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{
                                            {"d", "<folder>"}, {"d/x.txt", "someone's"}, {"d/x (2).txt", c.content}}));
    fs::remove_all(main_pc.received());
  }
}

TEST_F(FilesTest, AReceiveNeverWritesThroughALinkPlantedBelowItsFolder) {
  // A folder of the receive is swapped for a link to another place once it was made: the
  // file that would go into it is refused, the other place gets nothing, and the sender is
  // told why.
  const fs::path elsewhere = main_pc.dir / "elsewhere";
  fs::create_directories(elsewhere);
  ScriptedPush push{open_link()};
  push.start(Msg::TransferStart{1, TransferKind::Sent,
                                {{"t", 0, true}, {"t/sub", 0, true}, {"t/sub/x.txt", 4, false}, {"t/sub/y.txt", 1, false}},
                                5});
  const fs::path sub = main_pc.received() / "t" / "sub";
  ASSERT_TRUE(fs::is_directory(sub));
  fs::remove(sub);
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, sub, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  push.send({chunk(2, "data"), Msg::FileEnd{2}, chunk(3, "y"), Msg::FileEnd{3}, Msg::TransferEnd{}});
  const std::string reason = path_display(sub) + " is a link: not followed";
  auto answer = recv_msg(push.link);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_TRUE(answer->is<Msg::TransferAbort>()) << msg_name(*answer);
  const Status st = server_result();
  ASSERT_FALSE(st.has_value());
  // The file that met it, then why; the sender learns it with the items named relative to the
  // transfer, and no path of this PC.
  EXPECT_TRUE(st.error().text().ends_with(": " + reason)) << st.error().text();
  EXPECT_EQ(answer->get_if<Msg::TransferAbort>()->reason, relative_to(main_pc.received(), st.error().text()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(sub));
}

// A folder the receive made is swapped by someone who may write the receive folder, between
// the moment the receive checked it and the moment it writes below it: for a link, or for
// another folder moved there, before the receive goes in; or once it is in. Nothing lands
// outside the receive's own folders: a folder that is not the one the receive made fails the
// push on both ends, and a folder moved away once the receive was in it still gets its file.
TEST_F(FilesTest, AFolderSwappedWhileTheReceiveGoesDownGetsNothingOfItOutsideTheReceiveFolder) {
  struct Case {
    const char* name;
    const char* swapped;  // below the receive folder, swapped when the receive holds this one
    bool link;
    bool fails;
  };
  std::vector<Case> cases = {{"another folder before it goes in", "t", false, true}};
#ifndef _WIN32
  // On Windows the folder the receive holds cannot be renamed at all, and links need rights.
  cases.push_back({"another folder once it is in", "t/sub", false, false});
  cases.push_back({"a link before it goes in", "t", true, true});
  cases.push_back({"a link once it is in", "t/sub", true, false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = main_pc.received();
    const fs::path sub = in / "t" / "sub";
    const fs::path precious = main_pc.dir / "precious";
    put(precious / "keep.txt", "keep");
    std::atomic<int> swaps{0};
    transfer_detail::set_before_entering([&](const fs::path& folder) {
      if (normal_path(folder) != in / path_from_utf8(c.swapped) || swaps.fetch_add(1) != 0) return;
      std::error_code ec;
      fs::rename(sub, main_pc.dir / "away", ec);
      if (ec) return;
      if (c.link) fs::create_directory_symlink(precious, sub, ec);
      else fs::rename(precious, sub, ec);
    });
    put(desk.dir / "t" / "sub" / "x.txt", "data");
    const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "t"});
    const Status served = server_result();
    transfer_detail::set_before_entering({});
    EXPECT_EQ(swaps.load(), 1);
    const fs::path now_precious = c.link || !fs::exists(sub) ? precious : sub;
    EXPECT_EQ(tree(now_precious), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
    if (c.fails) {
      const std::string reason = path_display(sub) + (c.link ? " is a link: not followed"
                                                             : " was replaced while it was received: not followed");
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error().text(), path_display(sub / "x.txt") + ": " + reason);
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text(), relative_to(main_pc.received(), served.error().text()));
      EXPECT_EQ(sent.error().text().find(path_display(main_pc.dir.path())), std::string::npos) << sent.error().text();
    } else {
      EXPECT_TRUE(served.has_value()) << served.error().text();
      EXPECT_TRUE(sent.has_value()) << sent.error().text();
      // The folder it made and went into, wherever it went meanwhile, got the file.
      EXPECT_EQ(content_of(main_pc.dir / "away" / "x.txt"), "data");
    }
    // Back to the start for the next case.
    std::error_code ec;
    if (fs::is_symlink(sub)) fs::remove(sub, ec);
    else if (fs::exists(sub / "keep.txt")) fs::rename(sub, precious, ec);
    fs::remove_all(main_pc.dir / "away", ec);
    fs::remove_all(precious, ec);
    fs::remove_all(in, ec);
    fs::remove_all(desk.dir / "t", ec);
  }

  // Nothing swapped: the tree arrives.
  put(desk.dir / "t" / "sub" / "deeper" / "x.txt", "data");
  put(desk.dir / "t" / "y.txt", "y");
  ASSERT_TRUE(transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "t"}).has_value());
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()),
            (std::map<std::string, std::string>{{"t", "<folder>"},
                                                {"t/y.txt", "y"},
                                                {"t/sub", "<folder>"},
                                                {"t/sub/deeper", "<folder>"},
                                                {"t/sub/deeper/x.txt", "data"}}));
}

TEST_F(FilesTest, FilesFromAPhoneAreMarkedAsTheyCompleteEvenWhenThePushFailsLater) {
  auto phone = testing::connect_phone(server.address(), phone_keys(), testing::phone_hello("Anna's phone"));
  ASSERT_TRUE(phone.has_value()) << phone.error().text();
  ASSERT_TRUE(set_socket_timeout(phone->channel, 10s).has_value());
  ScriptedPush push{std::move(phone->channel)};
  push.start(Msg::TransferStart{1, TransferKind::Sent, {{"a.txt", 3, false}, {"album", 0, true}, {"album/b.jpg", 2, false},
                                                        {"c.txt", 4, false}},
                                9});
  push.send({chunk(0, "aaa"), Msg::FileEnd{0}, chunk(2, "bb"), Msg::FileEnd{2}});
  // A file is marked once it is in place. The test only watches the marks: reading a file
  // while the receiver moves it into place would make that move fail on Windows.
  ASSERT_TRUE(testing::eventually([&] { return main_pc.hooks->marked().size() == 2; }));
  push.send({chunk(3, "cc"), Msg::TransferAbort{"the phone went away"}});
  EXPECT_FALSE(server_result().has_value());
  auto marked = main_pc.hooks->marked();
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<fs::path>{part_of(main_pc.received() / "a.txt"),
                                           part_of(main_pc.received() / "album" / "b.jpg")}));
  EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{
                                          {"a.txt", "aaa"}, {"album", "<folder>"}, {"album/b.jpg", "bb"}}));
}

TEST_F(FilesTest, TheCleanUpAfterAFailureLeavesALinkInAReservedFolderAndWhatItNames) {
  // The link (standing in for a junction) names a folder holding only folders: a recursive
  // removal through it would take them.
  ScriptedPush push{open_link()};
  push.start(scripted_start());
  const fs::path junction = main_pc.received() / "t" / "junction";
  fs::create_directories(junction / "precious" / "empty");
  main_pc.hooks->take_for_link(junction);
  push.send({Msg::TransferAbort{"stopped"}});
  EXPECT_FALSE(server_result().has_value());
  EXPECT_TRUE(fs::is_directory(junction / "precious" / "empty"));
}

// ----- Room on the disk --------------------------------------------------------------------------

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// One file of `size` announced (a folder when it is 0).
Msg::TransferStart announced(std::uint64_t size) {
  if (size == 0) return Msg::TransferStart{1, TransferKind::Sent, {{"empty", 0, true}}, 0};
  return Msg::TransferStart{1, TransferKind::Sent, {{"big.bin", size, false}}, size};
}

// The receiver's answer to `start` on a link of its own, the link left open.
Msg answer_to(Channel& link, const Msg::TransferStart& start) {
  EXPECT_TRUE(send_msg(link, start).has_value());
  auto answer = recv_msg(link);
  EXPECT_TRUE(answer.has_value()) << answer.error().text();
  return answer ? *answer : Msg(Msg::Ping{0});
}

// Marks that turn text around (here U+202E) in names and reasons from the far side reach no
// label, log line or reason: the label is made before the names are checked.
TEST_F(FilesTest, MarksThatTurnTextAroundReachNoLabelOrReason) {
  const std::string rlo = "\xE2\x80\xAE";
  Channel link = open_link();
  const Msg::TransferStart start{1, TransferKind::Sent, {{"pay" + rlo + "fdp.exe", 3, false}}, 3};
  ASSERT_TRUE(answer_to(link, start).is<Msg::TransferAccept>());
  ASSERT_TRUE(send_msg(link, Msg::TransferAbort{"sto" + rlo + "pped"}).has_value());
  const Status aborted = server_result();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().text(), "cancelled: stopped");
  auto reports = main_pc.reports();
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_EQ(r.label, "payfdp.exe");

  Channel second = open_link();
  const Msg::TransferStart unsafe{2, TransferKind::Sent, {{"x" + rlo + "/../a.txt", 3, false}}, 3};
  const Msg answer = answer_to(second, unsafe);
  const auto* refused = answer.get_if<Msg::TransferAbort>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "unsafe path refused: x/../a.txt");
  EXPECT_FALSE(server_result().has_value());
  reports = main_pc.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().label, "x");
  EXPECT_TRUE(tree(main_pc.received()).empty());
}

TEST_F(FilesTest, ATransferTheDiskHasNoRoomForIsRefusedAtOnceAndTheSenderIsToldWhy) {
  struct Case {
    const char* name;
    std::uint64_t free;
    std::uint64_t total;
    const char* refusal;  // none: accepted
  };
  const Case cases[] = {
      {"room to the byte", kGiB + kFreeSpaceMargin, kGiB, nullptr},
      {"a byte short", kGiB + kFreeSpaceMargin - 1, kGiB,
       "not enough free space on this PC (1024 MB to receive, room for 1023 MB)"},
      {"a small file on a disk at its margin", kFreeSpaceMargin, 1000,
       "not enough free space on this PC (1 MB to receive, room for 0 MB)"},
      {"far more than the disk", 10 * kGiB, 1ull << 50,
       "not enough free space on this PC (1073741824 MB to receive, room for 9984 MB)"},
      {"nothing to write on a full disk", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_pc.hooks->set_free_space(c.free);
    Channel link = open_link();
    const Msg answer = answer_to(link, announced(c.total));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(answer.is<Msg::TransferAccept>()) << msg_name(answer);
      ASSERT_TRUE(send_msg(link, Msg::TransferAbort{"enough"}).has_value());
      EXPECT_FALSE(server_result().has_value());
    } else {
      const auto* abort = answer.get_if<Msg::TransferAbort>();
      ASSERT_NE(abort, nullptr) << msg_name(answer);
      EXPECT_EQ(abort->reason, c.refusal);
      const Status st = server_result();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.refusal);
      EXPECT_EQ(last_state(main_pc.reports()), TransferState(TransferState::Failed{c.refusal}));
      // Refused before any name was taken.
      EXPECT_TRUE(tree(main_pc.received()).empty());
    }
    fs::remove_all(main_pc.received());
  }

  // Send files shows the receiver's reason.
  main_pc.hooks->set_free_space(kFreeSpaceMargin);
  put(desk.dir / "note.txt", "hello");
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "note.txt"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "refused: not enough free space on this PC (1 MB to receive, room for 0 MB)");
  EXPECT_FALSE(server_result().has_value());
}

// A tree whose paths below the receive folder and the clipboard's cache are longer than the
// system's usual limit arrives whole, by a push and by a copy: the sender walks and reads it,
// and the receive writes it, by paths in the extended form. The copy's files reach the
// clipboard in the usual form while that fits.
TEST_F(FilesTest, ATreeDeeperThanTheUsualPathLimitArrivesWholeByAPushAndByACopy) {
  // 300 characters below the top folder, in folders of 50.
  fs::path relative = "deep";
  for (char c : {'a', 'b', 'c', 'd', 'e'}) relative /= std::string(49, c);
  relative /= std::string(300 - relative.native().size() - 1, 'f');
  ASSERT_EQ(relative.native().size(), 300u);
  const std::string content = text_of(70'000);
  const fs::path src = desk.dir / "src";
  ASSERT_TRUE(make_folders(extended_absolute(src / relative.parent_path())).has_value());
  ASSERT_TRUE(write_file(extended_absolute(src / relative), content).has_value());

  auto entries = collect_send_entries(*desk.hooks, {src / "deep"});
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  ASSERT_EQ(entries->size(), 7u);
  ASSERT_TRUE(entries->back().source.has_value());
  EXPECT_EQ(normal_path(*entries->back().source), src / relative);

  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {src / "deep"});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(content_of(extended_absolute(main_pc.received() / relative)), content);
  EXPECT_EQ(main_pc.reports().back().folder, std::optional<fs::path>(main_pc.received()));

  main_pc.shared->current_copy.set(FileOffer{0x300, {src / "deep"}});
  transfer_detail::fetch_copied(desk.shared, server.address(), "Main", 0x300, transfer_detail::FetchTimes{});
  ASSERT_TRUE(server_result().has_value());
  const fs::path cached = desk.dir / "clipboard" / offer_folder_name(0x300);
  EXPECT_EQ(content_of(extended_absolute(cached / relative)), content);
  auto ev = desk.next_other();
  ASSERT_TRUE(ev.has_value());
  const auto* ready = ev->get_if<EngineEvent::CopiedFilesReady>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->paths, std::vector<fs::path>{cached / "deep"});

  // Both receives went by their folder in the extended form, as did the sender's walk.
  const auto asked = main_pc.hooks->free_space_asked();
  ASSERT_FALSE(asked.empty());
  const auto asked_cache = desk.hooks->free_space_asked();
  ASSERT_FALSE(asked_cache.empty());
  EXPECT_EQ(normal_path(asked_cache.back()), cached);
#ifdef _WIN32
  EXPECT_TRUE(entries->back().source->native().starts_with(L"\\\\?\\")) << path_display(*entries->back().source);
  EXPECT_TRUE(asked.back().native().starts_with(L"\\\\?\\")) << path_display(asked.back());
  EXPECT_TRUE(asked_cache.back().native().starts_with(L"\\\\?\\")) << path_display(asked_cache.back());
  EXPECT_FALSE(ready->paths[0].native().starts_with(L"\\\\?\\"));
#endif
}

// Elevated, Tandrel receives only where the signed-in user's everyday rights could write: a
// folder refused so (as the system refuses one by the user's filtered token) fails the push at
// once with the reason on both ends and nothing written, whether it is the receive folder
// itself, holds the receive folder still to be made, or is named by a link the receive folder
// is; a folder the user may write in still receives.
TEST_F(FilesTest, AReceiveFolderTheUserMayNotWriteInIsRefusedOnBothEndsAndNothingIsWritten) {
  const fs::path guarded = main_pc.dir / "guarded";
  fs::create_directories(guarded);
  main_pc.hooks->refuse_receiving_in(guarded);
  put(desk.dir / "note.txt", "hello");
  struct Case {
    const char* name;
    fs::path folder;
  };
  std::vector<Case> cases = {{"the folder itself", guarded},
                             {"a folder still to be made in it", guarded / "Downloads" / "Tandrel"}};
#ifndef _WIN32
  // Natively a symbolic link stands in for the junction: the folder it ends at is what counts.
  fs::create_directory_symlink(guarded, main_pc.dir / "link");
  cases.push_back({"a link to it", main_pc.dir / "link"});
  cases.push_back({"below a link to it", main_pc.dir / "link" / "Tandrel"});
#endif
  const std::string reason(kReceiveFolderNotTheUsers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_pc.shared->receive_folder.set(c.folder);
    const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "note.txt"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "refused: " + reason);
    const Status st = server_result();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), reason);
    EXPECT_EQ(last_state(main_pc.reports()), TransferState(TransferState::Failed{reason}));
    EXPECT_TRUE(tree(guarded).empty());
  }

  main_pc.shared->receive_folder.set(main_pc.received() / "Tandrel");
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "note.txt"});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()),
            (std::map<std::string, std::string>{{"Tandrel", "<folder>"}, {"Tandrel/note.txt", "hello"}}));
  EXPECT_TRUE(tree(guarded).empty());
}

#ifdef _WIN32
// A drive letter this PC does not have: Q: when it has none, else the next free letter.
fs::path absent_drive() {
  for (wchar_t letter = L'Q'; letter <= L'Z'; ++letter) {
    const fs::path root = std::wstring{letter, L':', L'\\'};
    const auto info = item_info(*extended_path(root));
    if (!info || info->type == fs::file_type::not_found) return root;
  }
  return L"Q:\\";
}
#endif

// A receive folder on a drive or share that is gone (a USB stick unplugged, with the receive
// folder on it or at its root; a card reader without its card; a share out of reach): nothing
// above the folder is there, the drive's root included, or a look says the drive or share is
// not there, and the push fails at once on both ends with the reason; the next push into a
// folder that is there arrives. Natively the hooks take a drive for gone, or have looks at it
// fail with the system's error; on Windows a letter the PC does not have is gone too, and so is
// a share of a server that does not exist.
TEST_F(FilesTest, APushIntoAFolderOnADriveThatIsGoneFailsOnBothEndsWithTheReason) {
  put(desk.dir / "note.txt", "hello");
  const fs::path drive = main_pc.dir.path().root_path();
#ifdef _WIN32
  constexpr int kNoMedium = 21;    // ERROR_NOT_READY
  constexpr int kNoDevice = 55;    // ERROR_DEV_NOT_EXIST
  constexpr int kNoServer = 53;    // ERROR_BAD_NETPATH
  constexpr int kNoShare = 67;     // ERROR_BAD_NET_NAME
#else
  constexpr int kNoMedium = ENOMEDIUM;
  constexpr int kNoDevice = ENODEV;
  constexpr int kNoServer = EHOSTDOWN;
  constexpr int kNoShare = ESTALE;
#endif
  struct Case {
    const char* name;
    fs::path folder;
    bool taken_for_gone;  // the hooks take `drive` for gone
    int code = 0;         // with it, looks at the drive fail with this system error
  };
  std::vector<Case> cases = {{"a folder on a drive taken for gone", main_pc.dir / "In", true},
                             {"that drive's root", drive, true},
                             {"a folder on a drive without its medium", main_pc.dir / "In", true, kNoMedium},
                             {"the folder itself on a device removed", main_pc.dir.path(), true, kNoDevice},
                             {"a folder on a server out of reach", main_pc.dir / "In" / "Sub", true, kNoServer},
                             {"a folder on a share gone", main_pc.dir / "In", true, kNoShare}};
#ifdef _WIN32
  const fs::path absent = absent_drive();
  cases.push_back({"a folder on a drive this PC does not have", absent / "In", false});
  cases.push_back({"that drive's root", absent, false});
  // A share of a server that does not exist: Windows tells it out of reach at once; Wine tells
  // the path missing, and the walk up ends at the share's root, which has nothing above it.
  cases.push_back(
      {"a folder on a share of a server that does not exist", L"\\\\tndl-no-such-server\\share\\In", false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_pc.hooks->take_drive_for_gone(c.taken_for_gone ? std::optional(drive) : std::nullopt, c.code);
    main_pc.shared->receive_folder.set(extended_absolute(c.folder));
    const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "note.txt"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "refused: the receive folder cannot be used: its drive or share is not there");
    const Status st = server_result();
    ASSERT_FALSE(st.has_value());
    const std::string reason = path_display(c.folder) + ": its drive or share is not there";
    EXPECT_EQ(st.error().text(), reason);
    EXPECT_EQ(last_state(main_pc.reports()), TransferState(TransferState::Failed{reason}));
  }
  main_pc.hooks->take_drive_for_gone(std::nullopt);
  main_pc.shared->receive_folder.set(main_pc.received());
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "note.txt"});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()), (std::map<std::string, std::string>{{"note.txt", "hello"}}));
}

#ifdef _WIN32
// A Downloads folder that is a link to another place (moved to another drive with a junction;
// every Wine prefix has its own so): the receive judges the folder the link leads to, with the
// user's rights there as for any folder, and receives into it, elevated too (the layer takes
// this process for one elevated over the user's rights, as Wine runs it, whatever its token);
// what the Transfers page shows and opens is that folder's own path. What is planted below the
// folder it holds still gets nothing: Wine can make no link for a Windows program, and shows
// one through a handle as a plain folder, so another folder moved in place of one the receive
// made stands in for it here (natively a link does, in the tests above).
TEST_F(FilesTest, ADownloadsFolderThatIsALinkReceivesWhereItLeads) {
  const char* profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  const fs::path downloads = extended_absolute(path_from_utf8(profile) / "Downloads");
  {
    auto held = HeldFolder::open(downloads);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    if (held->reached_without_link()) GTEST_SKIP() << "Downloads is no link here";
  }
  struct Reset {
    ~Reset() { folder_detail::take_process_rights(std::nullopt); }
  } reset;
  folder_detail::take_process_rights(ProcessRights::elevated);
  const fs::path base = downloads / path_from_utf8(fmt::format("tndl-test-{:016x}", random_u64()));
  struct Gone {
    fs::path p;
    ~Gone() { (void)remove_tree(*system_file_hooks(), p); }
  } gone{base};
  const fs::path folder = base / "in";
  put(desk.dir / "note.txt", "hello");
  main_pc.shared->receive_folder.set(folder);
  const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "note.txt"});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(content_of(folder / "note.txt"), "hello");
  const auto reports = main_pc.reports();
  ASSERT_FALSE(reports.empty());
  auto held = HeldFolder::open(folder);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  // The receive names its folder so: elevated, by its own path.
  const fs::path shown = normal_path(held->path());
  EXPECT_EQ(reports.back().folder, std::optional<fs::path>(shown));
  held = HeldFolder();

  // A folder of the receive swapped for another folder while the receive goes down to it.
  const fs::path precious = base / "precious";
  put(precious / "keep.txt", "keep");
  std::atomic<int> swaps{0};
  transfer_detail::set_before_entering([&](const fs::path& at) {
    if (normal_path(at) != shown / "t" || swaps.fetch_add(1) != 0) return;
    std::error_code ec;
    fs::rename(folder / "t" / "sub", base / "away", ec);
    if (!ec) fs::rename(precious, folder / "t" / "sub", ec);
  });
  put(desk.dir / "t" / "sub" / "x.txt", "data");
  const Status swapped = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "t"});
  const Status served = server_result();
  transfer_detail::set_before_entering({});
  EXPECT_EQ(swaps.load(), 1);
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().text().ends_with(" was replaced while it was received: not followed"))
      << served.error().text();
  EXPECT_FALSE(swapped.has_value());
  EXPECT_EQ(tree(normal_path(folder / "t" / "sub")), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
}
#endif

TEST_F(FilesTest, TwoReceivesAtOnceDoNotCountOnTheSameRoom) {
  main_pc.hooks->set_free_space(kFreeSpaceMargin + kGiB + kGiB / 2);
  Channel first = open_link();
  ASSERT_TRUE(answer_to(first, announced(kGiB)).is<Msg::TransferAccept>());
  // The first one still needs its gigabyte: the second has room for half of one.
  Channel second = open_link();
  const Msg refused = answer_to(second, announced(kGiB));
  ASSERT_TRUE(refused.is<Msg::TransferAbort>()) << msg_name(refused);
  EXPECT_EQ(refused.get_if<Msg::TransferAbort>()->reason,
            "not enough free space on this PC (1024 MB to receive, room for 512 MB)");
  EXPECT_FALSE(server_result().has_value());
  // Once the first has ended, its room is free again.
  ASSERT_TRUE(send_msg(first, Msg::TransferAbort{"stopped"}).has_value());
  EXPECT_FALSE(server_result().has_value());
  Channel third = open_link();
  EXPECT_TRUE(answer_to(third, announced(kGiB)).is<Msg::TransferAccept>());
  ASSERT_TRUE(send_msg(third, Msg::TransferAbort{"stopped"}).has_value());
  EXPECT_FALSE(server_result().has_value());
}

// A disk slow to tell its free space (a share, a disk spinning up) holds up only the receive
// that asked: another receive is answered meanwhile.
TEST_F(FilesTest, ADiskSlowToTellItsFreeSpaceHoldsUpOnlyTheReceiveThatAsked) {
  main_pc.hooks->set_free_space(kFreeSpaceMargin + 4 * kGiB);
  main_pc.hooks->hold_next_free_space();
  struct ReleaseAfter {
    RecordingFileHooks& hooks;
    ~ReleaseAfter() { hooks.release_free_space(); }
  } release_after{*main_pc.hooks};
  Channel slow = open_link();
  ASSERT_TRUE(send_msg(slow, announced(kGiB)).has_value());
  ASSERT_TRUE(main_pc.hooks->free_space_held(10s));

  Channel other = open_link();
  const Msg answer = answer_to(other, announced(kGiB));
  EXPECT_TRUE(answer.is<Msg::TransferAccept>()) << msg_name(answer);
  ASSERT_TRUE(send_msg(other, Msg::TransferAbort{"stopped"}).has_value());
  EXPECT_FALSE(server_result().has_value());

  main_pc.hooks->release_free_space();
  auto accept = recv_msg(slow);
  ASSERT_TRUE(accept.has_value()) << accept.error().text();
  EXPECT_TRUE(accept->is<Msg::TransferAccept>()) << msg_name(*accept);
  ASSERT_TRUE(send_msg(slow, Msg::TransferAbort{"stopped"}).has_value());
  EXPECT_FALSE(server_result().has_value());
}

// Room is promised only on a disk whose free space is known, and only to receives whose bytes
// still come: neither a huge announcement on a disk that cannot tell nor one whose sender
// stopped takes the room of the next receive.
TEST_F(FilesTest, OnlyAReceiveWhoseBytesStillComeHoldsRoomFromTheOthers) {
  struct StallFor {
    std::chrono::milliseconds before = transfer_detail::set_room_stall(300ms);
    ~StallFor() { transfer_detail::set_room_stall(before); }
  } stall;
  {  // a disk that cannot tell its free space: nothing is promised on it
    main_pc.hooks->set_free_space_unknown();
    Channel huge = open_link();
    const Msg accepted = answer_to(huge, announced(1ull << 50));
    ASSERT_TRUE(accepted.is<Msg::TransferAccept>())
        << (accepted.is<Msg::TransferAbort>() ? accepted.get_if<Msg::TransferAbort>()->reason : msg_name(accepted));
    main_pc.hooks->set_free_space(kFreeSpaceMargin + kGiB);
    Channel next = open_link();
    const Msg answer = answer_to(next, announced(kGiB));
    EXPECT_TRUE(answer.is<Msg::TransferAccept>()) << msg_name(answer);
    for (Channel* link : {&huge, &next}) {
      ASSERT_TRUE(send_msg(*link, Msg::TransferAbort{"stopped"}).has_value());
      EXPECT_FALSE(server_result().has_value());
    }
  }
  {  // a receive whose sender stopped sending gives its room back to the others
    main_pc.hooks->set_free_space(kFreeSpaceMargin + kGiB + kGiB / 2);
    Channel stalled = open_link();
    ASSERT_TRUE(answer_to(stalled, announced(kGiB)).is<Msg::TransferAccept>());
    std::this_thread::sleep_for(600ms);  // twice the 300 ms it may go without a byte
    Channel next = open_link();
    const Msg answer = answer_to(next, announced(kGiB));
    EXPECT_TRUE(answer.is<Msg::TransferAccept>()) << msg_name(answer);
    for (Channel* link : {&stalled, &next}) {
      ASSERT_TRUE(send_msg(*link, Msg::TransferAbort{"stopped"}).has_value());
      EXPECT_FALSE(server_result().has_value());
    }
  }
}

TEST_F(FilesTest, ABigFileTakesItsSpaceOnTheDiskAsItsBytesComeNotAllAtOnce) {
  main_pc.hooks->set_free_space(1ull << 50);
  ScriptedPush push{open_link()};
  push.start(announced(8 * kGiB));
  const fs::path part = part_of(main_pc.received() / "big.bin");
  const auto length = [&] {
    std::error_code ec;
    const auto n = fs::file_size(part, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
  };
  const std::string block(kBlockSize, 'b');
  push.send({chunk(0, block), chunk(0, block), chunk(0, block)});
  // 8 GiB announced and 3 MiB sent: the file holds a step more than its bytes, not 8 GiB.
  ASSERT_TRUE(testing::eventually([&] { return length() >= kBlockSize; })) << length();
  EXPECT_LE(length(), 3 * kMiB + kReserveStep);
  // As more comes, more is taken, a step at a time.
  for (int i = 0; i < 40; ++i) push.send({chunk(0, block)});
  ASSERT_TRUE(testing::eventually([&] { return length() >= 43 * kMiB; })) << length();
  EXPECT_LE(length(), 43 * kMiB + kReserveStep);
  push.send({Msg::TransferAbort{"stopped"}});
  EXPECT_FALSE(server_result().has_value());
  EXPECT_TRUE(tree(main_pc.received()).empty());
}

TEST_F(FilesTest, ABigFileArrivesWholeOnADiskThatRefusesWritesPastItsCacheWhenTheyCome) {
  // Every write past the cache is refused, as such a file system refuses only the writes
  // themselves, not the opening.
  file_detail::set_direct_write_refusal([](std::uint64_t) { return true; });
  struct Reset {
    ~Reset() { file_detail::set_direct_write_refusal({}); }
  } reset;
  const std::string content = random_text(BlockWriter::kBytes * 2 + 4321);
  put(desk.dir / "video.mp4", content);
  ASSERT_TRUE(transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "video.mp4"}).has_value());
  ASSERT_TRUE(server_result().has_value());
  EXPECT_TRUE(content_of(main_pc.received() / "video.mp4") == content);
}

// A part file left by a receive that was cut short (or anyone's file of that name) is neither
// truncated nor renamed away, nor does it fail the push: the file takes the next free pair of
// name and part file. A small file and a streamed one.
TEST_F(FilesTest, AnExistingPartFileIsLeftAloneAndTheFileTakesTheNextFreeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small", "new content"}, {"streamed past the cache", random_text(BlockWriter::kBytes + 4321)}};
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    put(main_pc.received() / "r.txt.tndl-part", "someone else's");
    put(desk.dir / "r.txt", content);
    const Status sent = transfer_detail::push_files(desk.shared, server.address(), "Main", {desk.dir / "r.txt"});
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    ASSERT_TRUE(server_result().has_value());
    EXPECT_TRUE(tree(main_pc.received()) ==
                (std::map<std::string, std::string>{{"r.txt.tndl-part", "someone else's"}, {"r (2).txt", content}}));
    fs::remove_all(main_pc.received());
  }
}

// A file is written under its part name alone, which is reserved with its final name: while
// the receive runs, and after it was cut short, no file carries the final name of a file that
// is not complete (nothing that looks whole but is not, even after a crash).
TEST_F(FilesTest, NoFileCarriesItsFinalNameBeforeItIsComplete) {
  ScriptedPush push{open_link()};
  push.start(Msg::TransferStart{1, TransferKind::Sent,
                                {{"a.txt", 3, false}, {"big.bin", kBig, false}, {"t", 0, true}, {"t/b.txt", 2, false}},
                                3 + kBig + 2});
  const fs::path& in = main_pc.received();
  EXPECT_EQ(tree(in), (std::map<std::string, std::string>{
                          {"a.txt.tndl-part", ""}, {"big.bin.tndl-part", ""}, {"t", "<folder>"}}));
  push.send({chunk(1, std::string(kBig / 2, 'q'))});
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::file_size(part_of(in / "big.bin"), ec) >= kBig / 2 && !ec;
  }));
  EXPECT_FALSE(fs::exists(in / "a.txt"));
  EXPECT_FALSE(fs::exists(in / "big.bin"));
  shutdown_channel(push.link);
  EXPECT_FALSE(server_result().has_value());
  EXPECT_TRUE(tree(in).empty());
}

// Two receives of one name at once reserve two pairs of name and part file, and each file
// arrives whole under its own name.
TEST_F(FilesTest, TwoReceivesOfOneNameAtOnceTakeTwoPairsOfNames) {
  ScriptedPush first{open_link()};
  first.start(Msg::TransferStart{1, TransferKind::Sent, {{"same.txt", 5, false}}, 5});
  ScriptedPush second{open_link()};
  second.start(Msg::TransferStart{2, TransferKind::Sent, {{"same.txt", 6, false}}, 6});
  EXPECT_EQ(tree(main_pc.received()),
            (std::map<std::string, std::string>{{"same.txt.tndl-part", ""}, {"same (2).txt.tndl-part", ""}}));
  second.send({chunk(0, "second"), Msg::FileEnd{0}, Msg::TransferEnd{}});
  first.send({chunk(0, "first"), Msg::FileEnd{0}, Msg::TransferEnd{}});
  for (ScriptedPush* push : {&first, &second}) {
    auto answer = recv_msg(push->link);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is<Msg::TransferEnd>()) << msg_name(*answer);
  }
  EXPECT_TRUE(server_result().has_value());
  EXPECT_TRUE(server_result().has_value());
  EXPECT_EQ(tree(main_pc.received()),
            (std::map<std::string, std::string>{{"same.txt", "first"}, {"same (2).txt", "second"}}));
}

// A link whose closing send fails: every file is in place when the receive fails.
class ClosingFailsLink final : public PlayedLink {
 public:
  using PlayedLink::PlayedLink;
  Status send(const Msg& msg) override {
    if (msg.is<Msg::TransferEnd>()) return fail(ErrorKind::ConnectionReset, "connection reset");
    return {};
  }
};

// A receiver that accepts, takes everything the sender puts on the link and answers the end.
class RecordingLink final : public TransferLink {
 public:
  Status send(const Msg& msg) override {
    sent.push_back(msg);
    return {};
  }
  Result<Msg> recv() override {
    if (sent.size() == 1) return Msg(Msg::TransferAccept{});
    if (!sent.empty() && sent.back().is<Msg::TransferEnd>()) return Msg(Msg::TransferEnd{});
    return fail(ErrorKind::UnexpectedEof, "closed");
  }
  Status set_timeout(std::chrono::milliseconds) override { return {}; }
  std::vector<Msg> sent;
};

// A file to send, and whether each of its blocks should go out compressed.
struct BlockCase {
  std::string name;
  std::string content;
  std::vector<bool> compressed;
};

// Sends the files of `cases`, written into `dir`, as one transfer to a link that records what
// goes out; what went out. The transfer counts all its bytes done.
std::vector<Msg> send_block_cases(const ScratchDir& dir, const std::vector<BlockCase>& cases) {
  std::vector<SendEntry> entries;
  for (const BlockCase& c : cases) {
    put(dir / c.name, c.content);
    entries.push_back({c.name, c.content.size(), false, dir / c.name});
  }
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 1, "files");
  RecordingLink link;
  EXPECT_TRUE(send_transfer(link, transfer_file_list(1, TransferKind::Sent, entries), entries, record).has_value());
  EXPECT_EQ(record.status().done, record.status().total);
  return std::move(link.sent);
}

#ifndef _WIN32
// A path the clipboard names (any program of the user can set it) is read with the user's own
// rights: a file the user may not read is not sent. Root stands in for an elevated app here,
// and a plain account for the user's everyday rights.
TEST(SendTransfer, AFileTheUserMayNotReadIsNotSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can stand in for another user here";
  ScratchDir dir;
  put(dir / "secret.txt", "secret");
  ::chmod((dir / "secret.txt").c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  const std::vector<SendEntry> entries{{"secret.txt", 6, false, dir / "secret.txt"}};
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 1, "files");
  RecordingLink link;
  door_detail::set_test_user(door_detail::TestUser{65534, 65534});
  const Status sent = send_transfer(link, transfer_file_list(1, TransferKind::Sent, entries), entries, record);
  door_detail::set_test_user(std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ErrorKind::PermissionDenied) << sent.error().text();
  for (const Msg& m : link.sent) EXPECT_FALSE(m.is<Msg::FileChunk>());
  // The process's own rights would have read it.
  RecordingLink own;
  auto record2 = new_transfer_status(tx, 2, "Main", 1, "files");
  EXPECT_TRUE(send_transfer(own, transfer_file_list(2, TransferKind::Sent, entries), entries, record2).has_value());
}
#endif

#ifndef _WIN32
// A FIFO the clipboard names, or one in a folder it names, is no file: the list of a send refuses
// it before anything goes, and a send whose listed file became a FIFO meanwhile fails at once,
// never waiting for someone to write into it.
TEST(SendTransfer, AFifoNamedOrFoundInAFolderIsRefusedAtOnce) {
  ScratchDir dir;
  put(dir / "docs" / "a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "docs" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "chosen").c_str(), 0600), 0);
  auto listed = std::async(std::launch::async, [&] {
    return std::pair(collect_send_entries(*system_file_hooks(), {dir / "chosen"}),
                     collect_send_entries(*system_file_hooks(), {dir / "docs"}));
  });
  ASSERT_EQ(listed.wait_for(10s), std::future_status::ready) << "the list waited on a FIFO";
  const auto [chosen, docs] = listed.get();
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "cannot send chosen: not a file on a disk");
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().text(), "cannot send docs/pipe: not a file on a disk");

  const std::vector<SendEntry> entries{{"chosen", 0, false, dir / "chosen"}};
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 1, "files");
  RecordingLink link;
  auto sent = std::async(std::launch::async, [&] {
    return send_transfer(link, transfer_file_list(1, TransferKind::Sent, entries), entries, record);
  });
  if (sent.wait_for(10s) != std::future_status::ready) {
    // Lets the waiting open go on, so that the test ends.
    const int writer = ::open((dir / "chosen").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    ::close(writer);
    FAIL() << "the send waited on a FIFO";
  }
  const Status result = sent.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text().find("not a file on a disk"), std::string::npos) << result.error().text();
  for (const Msg& m : link.sent) EXPECT_FALSE(m.is<Msg::FileChunk>());
}

#endif

TEST(SendTransfer, BlocksGoOutInOrderAndAFileStopsBeingCompressedAfterItsFirstBlockThatDidNotShrink) {
  ScratchDir dir;
  const std::string mib_text = text_of(1024 * 1024);
  const std::string mib_random = random_text(1024 * 1024);
  const std::vector<BlockCase> cases = {
      // Packed ahead of time, the third and fourth blocks would shrink: they go out as read.
      {"mixed.log", mib_text + mib_random + mib_text + mib_text.substr(0, 5000), {true, false, false, false}},
      {"text.log", mib_text + mib_text.substr(0, 300000), {true, true}},
      {"random.bin", mib_random + mib_text, {false, false}},
      {"photo.JPG", mib_text + mib_text, {false, false}},
      {"small.txt", text_of(60000, 'b'), {true}},
      {"small.png", text_of(60000, 'c'), {false}},
      {"tiny.txt", text_of(4095), {false}},
      {"empty.txt", "", {}},
  };
  const std::vector<Msg> sent = send_block_cases(dir, cases);

  // Start, then per file its blocks and its end, then the end.
  std::size_t at = 1;
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    std::string got;
    std::vector<bool> flags;
    for (; at < sent.size() && sent[at].is<Msg::FileChunk>(); ++at) {
      const auto& chunk = *sent[at].get_if<Msg::FileChunk>();
      ASSERT_EQ(chunk.index, i);
      flags.push_back(chunk.compressed);
      Bytes block = chunk.data;
      if (chunk.compressed) block = *decompress_block(chunk.data);
      got.append(block.begin(), block.end());
    }
    EXPECT_EQ(flags, cases[i].compressed) << cases[i].name;
    EXPECT_TRUE(got == cases[i].content) << cases[i].name;
    ASSERT_LT(at, sent.size());
    ASSERT_TRUE(sent[at].is<Msg::FileEnd>());
    EXPECT_EQ(sent[at].get_if<Msg::FileEnd>()->index, i);
    ++at;
  }
  ASSERT_EQ(at + 1, sent.size());
  EXPECT_TRUE(sent.back().is<Msg::TransferEnd>());
}

// A big file that stopped shrinking is tried again after a pause, which doubles while the tries
// fail; every block still carries exactly its bytes, and the files after it compress afresh.
TEST(SendTransfer, AFileThatStoppedShrinkingIsTriedAgainAfterAPauseThatGrowsWhileTriesFail) {
  ScratchDir dir;
  const std::string mib_text = text_of(1024 * 1024, 'p');
  const auto mib_random = [] { return random_text(1024 * 1024); };
  const std::size_t pause = kFirstCompressionPause;
  // A failed first try, a pause of text, a failed try, a pause twice as long, a try that
  // shrinks and a block packed after it.
  std::string resumes = mib_random();
  std::vector<bool> resumes_flags(1 + pause + 1 + 2 * pause, false);
  for (std::size_t i = 0; i < pause; ++i) resumes += mib_text;
  resumes += mib_random();
  for (std::size_t i = 0; i < 2 * pause + 2; ++i) resumes += mib_text;
  resumes_flags.insert(resumes_flags.end(), {true, true});
  const std::vector<BlockCase> cases = {
      {"resumes.dat", resumes, resumes_flags},
      {"random.bin", mib_random() + mib_random() + mib_random().substr(0, 1000), {false, false, false}},
      {"after.log", mib_text + mib_text, {true, true}},
  };
  const std::vector<Msg> sent = send_block_cases(dir, cases);

  std::vector<std::string> got(cases.size());
  std::vector<std::vector<bool>> flags(cases.size());
  for (const Msg& m : sent) {
    const auto* chunk = m.get_if<Msg::FileChunk>();
    if (chunk == nullptr) continue;
    ASSERT_LT(chunk->index, got.size());
    const Bytes block = chunk->compressed ? *decompress_block(chunk->data) : chunk->data;
    got[chunk->index].append(block.begin(), block.end());
    flags[chunk->index].push_back(chunk->compressed);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(got[i] == cases[i].content) << cases[i].name;
    EXPECT_EQ(flags[i], cases[i].compressed) << cases[i].name;
  }
}

// The reader reads the blocks of big files into buffers that come back once sent: blocks of
// every length, short ones after long ones and the other way round, plain and packed, go out
// each with its own bytes, however far the reader runs ahead.
TEST(SendTransfer, BlocksReadIntoReusedBuffersCarryOnlyTheirOwnBytes) {
  ScratchDir dir;
  const std::string mib_text = text_of(1024 * 1024, 'm');
  std::vector<std::string> contents = {
      random_text(3 * 1024 * 1024 + 1),               // a 1-byte last block
      random_text(1024 * 1024 + 7),                   // a short last block, then longer ones again
      mib_text + random_text(1024 * 1024 - 1),        // packed, then plain
      random_text(2 * 1024 * 1024 - 1),
      random_text(1024 * 1024),
  };
  // More blocks than the reader may hold ahead, so that buffers go round several times.
  for (int i = 0; i < 4; ++i) contents.push_back(random_text((2 + i) * 1024 * 1024 + 1000 * i));
  std::vector<BlockCase> cases;
  for (std::size_t i = 0; i < contents.size(); ++i) cases.push_back({fmt::format("f{}.bin", i), contents[i], {}});
  const std::vector<Msg> sent = send_block_cases(dir, cases);

  std::vector<std::string> got(contents.size());
  for (const Msg& m : sent) {
    const auto* chunk = m.get_if<Msg::FileChunk>();
    if (chunk == nullptr) continue;
    ASSERT_LT(chunk->index, got.size());
    const Bytes block = chunk->compressed ? *decompress_block(chunk->data) : chunk->data;
    EXPECT_LE(block.size(), kBlockSize);
    got[chunk->index].append(block.begin(), block.end());
  }
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(got[i] == contents[i]) << cases[i].name;
}

// A received name that turns text around reaches no line of this PC's log either: the line that
// says a file could not be marked as downloaded from the Internet names it cleaned.
TEST(ReceiveFiles, TheLineOfAFileThatCouldNotBeMarkedNamesItCleaned) {
  const std::string rlo = "\xE2\x80\xAE";
  ScratchDir dir;
  LogCapture logs;
  auto hooks = std::make_shared<RecordingFileHooks>();
  hooks->refuse_marks();
  const Msg::TransferStart start{3, TransferKind::Sent, {{"pay" + rlo + "fdp.txt", 3, false}}, 3};
  auto paths = check_transfer_header(start, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value()) << paths.error().text();
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 3, "Anna's phone", 0, "files");
  PlayedLink link({chunk(0, "abc"), Msg::FileEnd{0}, Msg::TransferEnd{}});
  auto items = receive_files(link, start, *paths, dir.path(), record, ReceiveOptions{hooks, true});
  ASSERT_TRUE(items.has_value()) << items.error().text();
  EXPECT_TRUE(logs.contains(Level::Warn, "payfdp.txt could not be marked as downloaded from the Internet: "));
  EXPECT_FALSE(logs.contains(Level::Warn, rlo));
}

TEST(ReceiveFiles, TheCleanUpAfterAFailureKeepsACompletedEmptyFile) {
  ScratchDir dir;
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  const Msg::TransferStart start{1, TransferKind::Sent, {{"empty.txt", 0, false}, {"unused", 0, true}}, 0};
  auto paths = check_transfer_header(start, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  ClosingFailsLink link({Msg::FileEnd{0}, Msg::TransferEnd{}});
  auto record = new_transfer_status(tx, 1, "Desk", 0, "empty.txt");
  auto r = receive_files(link, start, *paths, dir.path(), record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "connection reset");
  // The empty file came whole; the empty folder reserved for nothing goes.
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"empty.txt", ""}}));
}

// Receives `start` into `folder` from a link that plays `msgs`, putting each large chunk's data
// in the receiver's room as a channel does.
Result<std::vector<fs::path>> receive_played(const Msg::TransferStart& start, const std::vector<Msg>& msgs,
                                              const fs::path& folder) {
  auto paths = check_transfer_header(start, kNoSizeLimit);
  if (!paths) return fail(std::move(paths).error());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Desk", 0, "played");
  RoomLink link(msgs);
  return receive_files(link, start, *paths, folder, record);
}

// Blocks the link puts straight into the big-file writer's buffer, packed ones and short ones
// too, land whole and in order; one that is too large, or takes its file past its size, fails
// the receive as it would have in the message, and leaves nothing of the file.
TEST(ReceiveFiles, BlocksPutInTheWritersBufferAsTheyComeAreWrittenWholeOrRefused) {
  const std::string text = text_of(1024 * 1024, 'r');
  auto files = blocks_of_every_size();
  files.emplace_back("third.bin", std::vector<std::pair<std::string, bool>>{{random_text(1024 * 1024), false},
                                                                            {random_text(1024 * 1024), false},
                                                                            {text, true},
                                                                            {random_text(1024 * 1024), false},
                                                                            {random_text(1024 * 1024), false},
                                                                            {random_text(1024 * 1024), false},
                                                                            {"xyz", false}});
  {
    const BlockScript script = block_script(files);
    ScratchDir dir;
    auto r = receive_played(script.start, script.msgs, dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(tree(dir.path()) == script.expected);
  }

  const std::string block(kBlockSize, 'b');
  const Msg::TransferStart start{4, TransferKind::Sent, {{"big.bin", 3 * kBlockSize, false}}, 3 * kBlockSize};
  const std::vector<std::pair<const char*, std::vector<Msg>>> faults = {
      {"bad block: ", {chunk(0, block), chunk(0, block + "!")}},
      {"file larger than announced", {chunk(0, block), chunk(0, block), chunk(0, block), chunk(0, "!")}},
  };
  for (const auto& [error, msgs] : faults) {
    SCOPED_TRACE(error);
    ScratchDir dir;
    auto r = receive_played(start, msgs, dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(error)) << r.error().text();
    EXPECT_TRUE(tree(dir.path()).empty());
  }
}

// A big file's write buffers stay for the next receive, so that it does not fault in fresh
// memory block by block, and go once no receive has used them for a while.
TEST(ReceiveFiles, ABigFilesWriteBuffersStayForTheNextReceiveUntilNoneCameForAWhile) {
  using Clock = std::chrono::steady_clock;
  (void)release_idle_write_buffers(Clock::now() + kKeepWriteBuffers);  // what earlier tests left
  ASSERT_EQ(transfer_detail::kept_write_buffers(), 0u);
  const std::string block(kBlockSize, 'w');
  const Msg::TransferStart start{4, TransferKind::Sent, {{"big.bin", 9 * kBlockSize, false}}, 9 * kBlockSize};
  std::vector<Msg> msgs;
  for (int i = 0; i < 9; ++i) msgs.push_back(chunk(0, block));
  msgs.push_back(Msg::FileEnd{0});
  msgs.push_back(Msg::TransferEnd{});
  const auto receive = [&] {
    ScratchDir dir;
    auto r = receive_played(start, msgs, dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(content_of(dir.path() / "big.bin") == std::string(9 * kBlockSize, 'w'));
  };
  // How many stay depends on how far the writer fell behind; never more than one receive uses.
  for (int i = 0; i < 2; ++i) {
    receive();
    EXPECT_GE(transfer_detail::kept_write_buffers(), 1u);
    EXPECT_LE(transfer_detail::kept_write_buffers(), kBigFileQueue / kWriteBatch + 2);
  }
  const std::size_t kept = transfer_detail::kept_write_buffers();
  const auto used = Clock::now();
  EXPECT_EQ(release_idle_write_buffers(used), 0u);
  EXPECT_EQ(transfer_detail::kept_write_buffers(), kept);
  EXPECT_EQ(release_idle_write_buffers(used + kKeepWriteBuffers), kept);
  EXPECT_EQ(transfer_detail::kept_write_buffers(), 0u);
}

// The system's hooks, but the moment a complete file is marked, just before it takes its final
// name, something else takes that name (on Windows: the short name of a file put in place
// meanwhile).
class NameTakenBeforePlacing final : public FileHooks {
 public:
  Status mark_downloaded_file(const File&, const fs::path& path) const override {
    fs::path final_name = path;
    final_name.replace_extension();
    put(final_name, "another file");
    return {};
  }
  bool is_name_surrogate(const fs::path& path) const override { return system_file_hooks()->is_name_surrogate(path); }
  std::optional<std::uint64_t> free_space(const fs::path& folder) const override {
    return system_file_hooks()->free_space(folder);
  }
};

// Items received for a drop take exactly the names the drop was given, whatever names the
// sender gave them; a given name that is taken, at its reservation or when the complete file
// would take it, is never numbered: the receive fails and leaves nothing of its own.
TEST(ReceiveFiles, TopLevelItemsTakeExactlyTheGivenNamesOrTheReceiveFails) {
  const Msg::TransferStart start{1, TransferKind::Sent, {{"a.txt", 3, false}, {"d", 0, true}, {"d/b.txt", 2, false}}, 5};
  const std::vector<Msg> script{chunk(0, "aaa"), Msg::FileEnd{0}, chunk(2, "bb"), Msg::FileEnd{2}, Msg::TransferEnd{}};
  struct Case {
    const char* name;
    std::vector<fs::path> given;
    std::map<std::string, std::string> there;  // before the receive
    std::string error;                          // none: the receive succeeds
    std::map<std::string, std::string> left;
  };
  const std::vector<Case> cases = {
      {"as sent", {"a.txt", "d"}, {}, "", {{"a.txt", "aaa"}, {"d", "<folder>"}, {"d/b.txt", "bb"}}},
      {"other names", {"x (2).txt", "y"}, {}, "", {{"x (2).txt", "aaa"}, {"y", "<folder>"}, {"y/b.txt", "bb"}}},
      {"a file's name taken", {"a.txt", "d"}, {{"a.txt", "theirs"}}, not_under_its_name("a.txt"),
       {{"a.txt", "theirs"}}},
      {"a folder's name taken", {"a.txt", "d"}, {{"d", "theirs"}}, not_under_its_name("d"), {{"d", "theirs"}}},
      {"fewer names", {"a.txt"}, {}, "2 item(s) came where 1 were dragged", {}},
      {"more names", {"a.txt", "d", "e"}, {}, "2 item(s) came where 3 were dragged", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [name, content] : c.there) put(dir / name, content);
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value());
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "dragged files");
    PlayedLink link(script);
    auto items = receive_files_named(link, start, *paths, dir.path(), record, c.given);
    EXPECT_EQ(tree(dir.path()), c.left);
    if (!c.error.empty()) {
      ASSERT_FALSE(items.has_value());
      EXPECT_EQ(items.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(items.has_value()) << items.error().text();
    ASSERT_EQ(items->size(), c.given.size());
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      EXPECT_EQ((*items)[i].path, dir / c.given[i]);
      EXPECT_EQ(item_identity(dir / c.given[i]), (*items)[i].identity) << i;
    }
  }

  // Taken only when the complete file is put in place.
  ScratchDir dir;
  const Msg::TransferStart one{1, TransferKind::Sent, {{"a.txt", 3, false}}, 3};
  auto paths = check_transfer_header(one, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 0, "dragged files");
  PlayedLink link({chunk(0, "aaa"), Msg::FileEnd{0}, Msg::TransferEnd{}});
  auto items = receive_files_named(link, one, *paths, dir.path(), record, {"a.txt"},
                                   ReceiveOptions{std::make_shared<NameTakenBeforePlacing>(), true});
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().text(), path_display(dir / "a.txt") + ": " + not_under_its_name("a.txt"));
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"a.txt", "another file"}}));
}

// The system's hooks, but at the moment a complete file is marked, code of the user (who may
// rename in the receive folder) renames the part file away and puts a file of its choice in its
// place: a link to a file elsewhere, or a plain file of its own (which needs no right to make
// links, and no system that makes them). The mark goes on the file written, and what was put
// there is not put in place under the received name: the receive fails for that file, and what
// the link names is untouched.
class PartSwappedBeforeTheMark final : public FileHooks {
 public:
  // With `victim`, a link to it; without, a plain file holding "theirs".
  explicit PartSwappedBeforeTheMark(std::optional<fs::path> victim) : victim_(std::move(victim)) {}
  Status mark_downloaded_file(const File& file, const fs::path& path) const override {
    std::error_code ec;
    fs::rename(path, path.parent_path() / "renamed-away", ec);
    if (victim_) {
      fs::create_symlink(*victim_, path, ec);
    } else {
      put(path, "theirs");
    }
    auto id = file.identity();
    std::lock_guard lock(mu_);
    if (id) marked_.push_back(*id);
    return {};
  }
  bool is_name_surrogate(const fs::path& path) const override { return system_file_hooks()->is_name_surrogate(path); }
  std::optional<std::uint64_t> free_space(const fs::path& folder) const override {
    return system_file_hooks()->free_space(folder);
  }
  std::vector<ItemIdentity> marked() const {
    std::lock_guard lock(mu_);
    return marked_;
  }

 private:
  std::optional<fs::path> victim_;
  mutable std::mutex mu_;
  mutable std::vector<ItemIdentity> marked_;
};

TEST(ReceiveFiles, TheMarkAndThePlaceGoOnlyToTheFileWritten) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link put in its place" : "a plain file put in its place");
    ScratchDir dir;
    if (link) {
      std::error_code ec;
      fs::create_symlink(dir / "nowhere", dir / "probe", ec);
      // Where no link can be made (Wine), only a plain file is put there.
      if (ec) continue;
      fs::remove(dir / "probe");
    }
    const fs::path folder = dir / "In";
    fs::create_directories(folder);
    put(dir / "victim.txt", "victim");
    const Msg::TransferStart one{1, TransferKind::Sent, {{"a.txt", 3, false}}, 3};
    auto paths = check_transfer_header(one, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value());
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "a.txt");
    auto hooks = std::make_shared<PartSwappedBeforeTheMark>(link ? std::optional(dir / "victim.txt") : std::nullopt);
    PlayedLink played({chunk(0, "aaa"), Msg::FileEnd{0}, Msg::TransferEnd{}});
    auto items = receive_files(played, one, *paths, folder, record, ReceiveOptions{hooks, true});
    ASSERT_FALSE(items.has_value());
    ASSERT_EQ(hooks->marked().size(), 1u);
    EXPECT_EQ(item_identity(folder / "renamed-away").value_or(ItemIdentity{}), hooks->marked().front());
    EXPECT_EQ(read_file(folder / "renamed-away").value_or(""), "aaa");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "a.txt")));
    EXPECT_EQ(read_file(dir / "victim.txt").value_or(""), "victim");
    if (!link) {
      EXPECT_EQ(read_file(folder / "a.txt.tndl-part").value_or(""), "theirs");
    }
  }
}

// A part file of the same name made by another receive (or a completed file named like a part
// file) is neither emptied nor removed by a receive whose own part file was taken away.
TEST(ReceiveFiles, APartFileThatIsNotTheOneReservedIsNeverTruncatedOrRemoved) {
  ScratchDir dir;
  const Msg::TransferStart start{1, TransferKind::Sent, {{"a.txt", 3, false}, {"b.txt", 1, false}}, 4};
  auto paths = check_transfer_header(start, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 0, "files");
  // Between the reservation of a.txt's part file and its first block, the reservation is
  // swapped for another file of that name.
  class SwapOnFirstSend final : public PlayedLink {
   public:
    SwapOnFirstSend(std::vector<Msg> script, fs::path part) : PlayedLink(std::move(script)), part_(std::move(part)) {}
    Status send(const Msg& msg) override {
      if (msg.is<Msg::TransferAccept>()) {
        // The reserved file is kept under another name, so that the newcomer is another item.
        std::error_code ec;
        fs::rename(part_, part_.parent_path() / "kept", ec);
        put(part_, "another receive's");
      }
      return {};
    }

   private:
    fs::path part_;
  };
  SwapOnFirstSend link({chunk(0, "aaa"), Msg::FileEnd{0}, chunk(1, "b"), Msg::FileEnd{1}, Msg::TransferEnd{}},
                       dir / "a.txt.tndl-part");
  auto items = receive_files(link, start, *paths, dir.path(), record);
  ASSERT_FALSE(items.has_value());
  EXPECT_NE(items.error().text().find("not the file reserved for it"), std::string::npos) << items.error().text();
  EXPECT_EQ(read_file(dir / "a.txt.tndl-part").value_or(""), "another receive's");
}

// The system's hooks, but asking whether a path is a link runs `asked` first.
class AskedAboutLinks final : public FileHooks {
 public:
  explicit AskedAboutLinks(std::function<void(const fs::path&)> asked) : asked_(std::move(asked)) {}
  Status mark_downloaded_file(const File&, const fs::path&) const override { return {}; }
  bool is_name_surrogate(const fs::path& path) const override {
    asked_(path);
    return system_file_hooks()->is_name_surrogate(path);
  }
  std::optional<std::uint64_t> free_space(const fs::path& folder) const override {
    return system_file_hooks()->free_space(folder);
  }

 private:
  std::function<void(const fs::path&)> asked_;
};

// After a failed receive only the folders it made go again, and only while they are the ones
// it made. Someone who may write the receive folder puts a folder of theirs, holding only
// folders, into the reserved folder once it was made; or takes the reserved folder away and
// puts one of theirs, holding a file, in its place once the clean-up checked it (when the
// clean-up asks whether its path is a link, or has opened it and is about to list it): what is
// theirs stays whole.
TEST(ReceiveFiles, TheCleanUpAfterAFailureRemovesOnlyTheFoldersItMade) {
  const Msg::TransferStart start{
      1, TransferKind::Sent, {{"t", 0, true}, {"t/sub", 0, true}, {"t/sub/x.txt", 4, false}}, 4};
  // Accepted, then the sender gives up before any file came.
  class ActOnAccept final : public PlayedLink {
   public:
    ActOnAccept(std::vector<Msg> script, std::function<void()> act)
        : PlayedLink(std::move(script)), act_(std::move(act)) {}
    Status send(const Msg& msg) override {
      if (msg.is<Msg::TransferAccept>()) act_();
      return {};
    }

   private:
    std::function<void()> act_;
  };
  struct Case {
    const char* name;
    bool inside;  // their folder goes into the reserved one; else it takes its place
  };
  for (const Case& c : {Case{"their folder inside", true}, Case{"their folder in its place", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path folder = dir / "In";
    const fs::path t = folder / "t";
    fs::create_directories(folder);
    fs::create_directories(dir / "theirs" / "empty");
    if (!c.inside) put(dir / "theirs" / "keep.txt", "keep");
    std::atomic<int> swaps{0};
    const auto swap = [&](const fs::path& path) {
      if (c.inside || normal_path(path) != normal_path(t) || swaps.fetch_add(1) != 0) return;
      std::error_code ec;
      fs::rename(t, dir / "away", ec);
      if (!ec) fs::rename(dir / "theirs", t, ec);
    };
    transfer_detail::set_before_listing(swap);
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value());
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "files");
    ActOnAccept link({Msg::TransferAbort{"stopped"}}, [&] {
      if (c.inside) fs::rename(dir / "theirs", t / "theirs");
    });
    auto items = receive_files(link, start, *paths, folder, record,
                               ReceiveOptions{std::make_shared<AskedAboutLinks>(swap), true});
    transfer_detail::set_before_listing({});
    ASSERT_FALSE(items.has_value());
    if (c.inside) {
      EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{
                                  {"t", "<folder>"}, {"t/theirs", "<folder>"}, {"t/theirs/empty", "<folder>"}}));
      continue;
    }
#ifndef _WIN32
    // On Windows the folder held while it is emptied cannot be renamed.
    EXPECT_EQ(swaps.load(), 1);
#endif
    const fs::path theirs = fs::exists(dir / "theirs") ? dir / "theirs" : t;
    EXPECT_EQ(tree(theirs), (std::map<std::string, std::string>{{"empty", "<folder>"}, {"keep.txt", "keep"}}));
  }
}

// Names close to the system's limit of a name: the part file's name must fit too, so each
// file arrives under its own name, at the top of the transfer and below it. Twins that share
// their start past where a part file's name is cut, and differ only at their end, arrive too:
// their part files' names differ by the tag alone. A character is never cut in half: one of two
// bytes (natively) or of two UTF-16 units (on Windows) lies across the cut.
TEST(ReceiveFiles, LongNamesArriveUnderTheirOwnNames) {
  for (const std::size_t length : {245u, 246u, 250u, 255u}) {
    SCOPED_TRACE(length);
    ScratchDir dir;
    const std::string name = std::string(length - 4, 'n') + ".txt";
    const std::string twin = std::string(length - 4, 'n').replace(0, 1, "m") + ".txt";
    const Msg::TransferStart start{1, TransferKind::Sent,
                                   {{name, 3, false}, {twin, 2, false}, {"d", 0, true}, {"d/" + name, 1, false}}, 6};
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value()) << paths.error().text();
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "files");
    PlayedLink link({chunk(0, "aaa"), Msg::FileEnd{0}, chunk(1, "bb"), Msg::FileEnd{1}, chunk(3, "c"), Msg::FileEnd{3},
                     Msg::TransferEnd{}});
    auto items = receive_files(link, start, *paths, dir.path(), record);
    ASSERT_TRUE(items.has_value()) << items.error().text();
    EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{
                                    {name, "aaa"}, {twin, "bb"}, {"d", "<folder>"}, {"d/" + name, "c"}}));
  }
  // A part file's name keeps the first 236 units of a long name (255, less the tag and the
  // suffix): the twins share 240 bytes.
#ifdef _WIN32
  // (The Linux file system under Wine takes a name of at most 255 bytes, which a part file's name
  // of 255 units would pass with a character of two bytes in it.)
  for (const std::string& across : {std::string("\xF0\x9F\x98\x80")}) {
#else
  for (const std::string& across : {std::string("\xC3\xA9"), std::string("\xF0\x9F\x98\x80")}) {
#endif
    SCOPED_TRACE(across.size());
    ScratchDir dir;
    std::string shared = std::string(235, 'n') + across;
    shared += std::string(240 - shared.size(), 'n');
    const std::string first = shared + "first.txt";
    const std::string second = shared + "other.txt";
    const Msg::TransferStart start{
        1, TransferKind::Sent,
        {{first, 1, false}, {second, 2, false}, {"d", 0, true}, {"d/" + first, 3, false}, {"d/" + second, 4, false}},
        10};
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value()) << paths.error().text();
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "files");
    PlayedLink link({chunk(0, "1"), Msg::FileEnd{0}, chunk(1, "22"), Msg::FileEnd{1}, chunk(3, "333"), Msg::FileEnd{3},
                     chunk(4, "4444"), Msg::FileEnd{4}, Msg::TransferEnd{}});
    auto items = receive_files(link, start, *paths, dir.path(), record);
    ASSERT_TRUE(items.has_value()) << items.error().text();
    // Each under its own name, and nothing else (a name numbered, a part file left).
    EXPECT_EQ(tree(dir.path()).size(), 5u);
    const std::map<std::string, std::string> expected = {
        {first, "1"}, {second, "22"}, {"d/" + first, "333"}, {"d/" + second, "4444"}};
    for (const auto& [item, content] : expected) EXPECT_EQ(content_of(dir / path_from_utf8(item)), content) << item;
    // Each part name is whole characters: it is a name the system took, valid Unicode.
    for (const std::string& twin : {first, second}) {
      EXPECT_TRUE(path_to_utf8(part_file_name(path_from_utf8(twin))).has_value());
    }
    EXPECT_NE(part_file_name(path_from_utf8(first)), part_file_name(path_from_utf8(second)));
  }
}

// A file whose name is taken and too long to be numbered (" (2)" would take it past the longest
// name) fails with that reason, not with the system's refusal of a name the user never saw:
// beside a file of the receive folder, beside another file of the transfer, and beside a file
// that took the name while the file arrived; what was there stays.
TEST(ReceiveFiles, ANameTooLongToNumberFailsWithThatReason) {
  const std::string name = std::string(248, 'n') + ".txt";  // 252 characters
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'n' ? 'N' : c; });
  const std::string why = "the name is too long to number: an item of that name is there already";
  struct Case {
    const char* what;
    std::vector<TransferEntry> entries;
    std::map<std::string, std::string> there;   // before the receive
    std::map<std::string, std::string> meanwhile;  // put there once the receive holds its folders
    std::string error;
  };
  const Case cases[] = {
      {"beside a file of the folder", {{name, 3, false}}, {{name, "theirs"}}, {}, name + ": " + why},
      {"beside another file of the transfer",
       {{"d", 0, true}, {"d/" + name, 3, false}, {"d/" + upper, 3, false}},
       {},
       {},
       upper + ": " + why},
      {"beside a file that took the name meanwhile", {{"d", 0, true}, {"d/" + name, 3, false}}, {}, {{"d/" + name, "theirs"}},
       why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const auto& [item, content] : c.there) put(dir / path_from_utf8(item), content);
    const std::vector<Msg> script = files_script(c.entries);
    const Msg::TransferStart start{1, TransferKind::Sent, c.entries, total_size(c.entries)};
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value()) << paths.error().text();
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "files");
    class PutAtTheAccept final : public PlayedLink {
     public:
      PutAtTheAccept(std::vector<Msg> script, fs::path dir, std::map<std::string, std::string> items)
          : PlayedLink(std::move(script)), dir_(std::move(dir)), items_(std::move(items)) {}
      Status send(const Msg& msg) override {
        if (msg.is<Msg::TransferAccept>()) {
          for (const auto& [item, content] : items_) put(dir_ / path_from_utf8(item), content);
        }
        return {};
      }

     private:
      fs::path dir_;
      std::map<std::string, std::string> items_;
    };
    PutAtTheAccept link(script, dir.path(), c.meanwhile);
    auto items = receive_files(link, start, *paths, dir.path(), record);
    ASSERT_FALSE(items.has_value());
    EXPECT_TRUE(items.error().text().ends_with(c.error)) << items.error().text();
    EXPECT_EQ(items.error().text().find("(os error"), std::string::npos) << items.error().text();
    for (const auto& [item, content] : c.there) EXPECT_EQ(content_of(dir / path_from_utf8(item)), content);
    for (const auto& [item, content] : c.meanwhile) EXPECT_EQ(content_of(dir / path_from_utf8(item)), content);
  }
}

// A drive that goes away while files arrive (a USB stick pulled out, a share dropped): the look
// at a name and the rename into place both fail with the device's error. The receive ends at the
// first name it tries, with that reason: taken for a name that is there, the error would have it
// try every numbered name in vain and end with "no free name". So when the top-level file's name
// is looked at before it is reserved, and when a file below is put in place, which the sender is
// told of too.
TEST(ReceiveFiles, ADriveGoneWhileFilesArriveEndsTheReceiveAtTheFirstNameWithItsReason) {
#ifdef _WIN32
  constexpr int kDeviceGone = 21;  // ERROR_NOT_READY
#else
  constexpr int kDeviceGone = EIO;
#endif
  const std::string reason = Error::os(kDeviceGone).text();
  struct Case {
    const char* what;
    std::vector<TransferEntry> entries;
    fs::path gone;  // the folder whose looks fail, below the receive folder ("": that folder)
    bool sent;      // the sender is told why
  };
  const Case cases[] = {
      {"a top-level file's name reserved", {{"a.txt", 3, false}}, "", false},
      {"a file below put in place", {{"d", 0, true}, {"d/a.txt", 3, false}}, "d", true},
  };
  struct SeamAfter {
    ~SeamAfter() { folder_detail::set_look_failure({}); }
  } seam_after;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::vector<Msg> script = files_script(c.entries);
    const Msg::TransferStart start{1, TransferKind::Sent, c.entries, total_size(c.entries)};
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value()) << paths.error().text();
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto record = new_transfer_status(tx, 1, "Main", 0, "files");
    AbortsHeard link(script);
    const fs::path gone = c.gone.empty() ? dir.path().filename() : c.gone;
    std::mutex mu;
    std::set<fs::path> looked;
    folder_detail::set_look_failure([&](const fs::path& folder, const fs::path& name) {
      if (folder.filename() != gone) return 0;
      std::lock_guard lock(mu);
      looked.insert(name);
      return kDeviceGone;
    });
    auto items = receive_files(link, start, *paths, dir.path(), record);
    folder_detail::set_look_failure({});
    ASSERT_FALSE(items.has_value());
    EXPECT_TRUE(items.error().text().ends_with(": " + reason)) << items.error().text();
    EXPECT_EQ(looked, std::set<fs::path>{"a.txt"}) << looked.size() << " names tried";
    if (c.sent) {
      ASSERT_EQ(link.reasons.size(), 1u);
      EXPECT_TRUE(link.reasons[0].ends_with("a.txt: " + reason)) << link.reasons[0];
    }
  }
}

// A file and its part file's namesake in one transfer both arrive, whichever comes first and
// whatever the order of their writes: the second takes the next name, the same way every time.
TEST(ReceiveFiles, AFileAndItsPartFilesNamesakeBothArrive) {
  for (const bool part_first : {false, true}) {
    SCOPED_TRACE(part_first);
    for (int round = 0; round < 5; ++round) {
      ScratchDir dir;
      std::vector<TransferEntry> entries{{"a.txt", 1, false}, {"a.txt.tndl-part", 2, false}, {"d", 0, true},
                                         {"d/b.txt", 3, false}, {"d/b.txt.tndl-part", 4, false}};
      if (part_first) {
        std::swap(entries[0], entries[1]);
        std::swap(entries[3], entries[4]);
      }
      const Msg::TransferStart start{1, TransferKind::Sent, entries, 10};
      auto paths = check_transfer_header(start, kNoSizeLimit);
      ASSERT_TRUE(paths.has_value());
      auto [tx, rx] = unbounded_channel<EngineEvent>();
      auto record = new_transfer_status(tx, 1, "Main", 0, "files");
      PlayedLink link(files_script(entries, [](const TransferEntry& e) { return static_cast<char>('0' + e.size); }));
      auto items = receive_files(link, start, *paths, dir.path(), record);
      ASSERT_TRUE(items.has_value()) << items.error().text();
      const std::map<std::string, std::string> expected =
          part_first ? std::map<std::string, std::string>{{"a.txt.tndl-part", "22"}, {"a (2).txt", "1"},
                                                          {"d", "<folder>"}, {"d/b.txt.tndl-part", "4444"},
                                                          {"d/b (2).txt", "333"}}
                     : std::map<std::string, std::string>{{"a.txt", "1"}, {"a.txt (2).tndl-part", "22"},
                                                          {"d", "<folder>"}, {"d/b.txt", "333"},
                                                          {"d/b.txt (2).tndl-part", "4444"}};
      EXPECT_EQ(tree(dir.path()), expected);
    }
  }
}

#ifdef _WIN32
// A receive folder right below a drive's root (a USB stick's "D:\\In"): missing, it is made
// below the root folder, not below the volume that "\\\\?\\D:" names; and what a failed receive
// into the root itself reserved goes again.
TEST(ReceiveFiles, AFolderRightBelowADrivesRootIsMadeAndCleanedUpThere) {
  const std::wstring drive = fs::temp_directory_path().native().substr(0, 3);  // "C:\\"
  const std::string unique = fmt::format("tndl-root-{:016x}", random_u64());
  const fs::path folder = fs::path(drive) / path_from_utf8(unique);
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{folder};
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  {
    const Msg::TransferStart start{1, TransferKind::Sent, {{"a.txt", 3, false}}, 3};
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value());
    auto record = new_transfer_status(tx, 1, "Main", 0, "a.txt");
    PlayedLink link({chunk(0, "aaa"), Msg::FileEnd{0}, Msg::TransferEnd{}});
    auto items = receive_files(link, start, *paths, folder, record);
    ASSERT_TRUE(items.has_value()) << items.error().text();
    EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{{"a.txt", "aaa"}}));
  }
  {
    const std::string reserved = unique + "-reserved";
    const Msg::TransferStart start{2, TransferKind::Sent, {{reserved, 0, true}, {reserved + "/b.txt", 2, false}}, 2};
    auto paths = check_transfer_header(start, kNoSizeLimit);
    ASSERT_TRUE(paths.has_value());
    auto record = new_transfer_status(tx, 2, "Main", 0, "b.txt");
    PlayedLink link({Msg::TransferAbort{"stopped"}});
    auto items = receive_files(link, start, *paths, fs::path(drive), record);
    ASSERT_FALSE(items.has_value());
    EXPECT_FALSE(fs::exists(fs::path(drive) / path_from_utf8(reserved)));
  }
}
#endif

// Another program (an antivirus scanning it) holds a part file for a moment just when its writer
// opens it: the writer tries again and the file arrives. (Only Windows refuses the open then.)
TEST(ReceiveFiles, APartFileHeldForAMomentByAnotherProgramStillArrives) {
  ScratchDir dir;
  const Msg::TransferStart start{1, TransferKind::Sent, {{"a.txt", 3, false}}, 3};
  auto paths = check_transfer_header(start, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 0, "a.txt");
  class HeldAtTheAccept final : public PlayedLink {
   public:
    HeldAtTheAccept(std::vector<Msg> script, fs::path part) : PlayedLink(std::move(script)), part_(std::move(part)) {}
    ~HeldAtTheAccept() override {
      if (letting_go_.joinable()) letting_go_.join();
    }
    Status send(const Msg& msg) override {
      if (!msg.is<Msg::TransferAccept>()) return {};
      // Held for writing, which lets no other writer open it, and let go 400 ms later.
      auto held = File::open_reserved(part_, false);
      EXPECT_TRUE(held.has_value()) << (held ? "" : held.error().text());
      if (held) {
        letting_go_ = std::thread([file = std::move(*held)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          file.close();
        });
      }
      return {};
    }

   private:
    fs::path part_;
    std::thread letting_go_;
  };
  HeldAtTheAccept link({chunk(0, "aaa"), Msg::FileEnd{0}, Msg::TransferEnd{}}, dir / "a.txt.tndl-part");
  auto items = receive_files(link, start, *paths, dir.path(), record);
  ASSERT_TRUE(items.has_value()) << items.error().text();
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"a.txt", "aaa"}}));
}

// What the sender learns of a failure here names no path of this PC (the user's profile is in
// it): a receive folder that cannot be used is told by the system's reason alone, while this
// PC's own text says which folder.
TEST(ReceiveFiles, TheSenderLearnsOfAFailureWithoutAPathOfThisPc) {
  ScratchDir dir;
  put(dir / "In", "a file where the folder should be");
  const Msg::TransferStart start{1, TransferKind::Sent, {{"a.txt", 3, false}}, 3};
  auto paths = check_transfer_header(start, kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 1, "Main", 0, "a.txt");
  AbortsHeard link({chunk(0, "aaa"), Msg::FileEnd{0}, Msg::TransferEnd{}});
  auto items = receive_files(link, start, *paths, dir / "In", record);
  ASSERT_FALSE(items.has_value());
  EXPECT_NE(items.error().text().find(path_display(dir / "In")), std::string::npos) << items.error().text();
  ASSERT_EQ(link.reasons.size(), 1u);
  EXPECT_TRUE(link.reasons[0].starts_with("the receive folder cannot be used")) << link.reasons[0];
  EXPECT_EQ(link.reasons[0].find(path_display(dir.path())), std::string::npos) << link.reasons[0];
}

// The texts of failures as they go to the sender: a path of this PC below the receive folder
// becomes relative to it, the folder itself "the receive folder", and a folder at a drive's root
// loses that root with the separator that closes it.
TEST(ReceiveFiles, TheTextsSentOutNameNoPathOfThisPc) {
  struct Case {
    const char* what;
    fs::path root;
    std::string text;
    std::string sent;
  };
  const std::string rlo = "\xE2\x80\xAE";
#ifdef _WIN32
  const fs::path cases_root = L"\\\\?\\C:\\In";
#else
  const fs::path cases_root = "/in";
#endif
  const std::vector<Case> cases = {
#ifdef _WIN32
      {"a file below", L"\\\\?\\C:\\Users\\anna\\Downloads", "C:\\Users\\anna\\Downloads\\t\\a.txt: no room",
       "t\\a.txt: no room"},
      {"the folder", L"\\\\?\\C:\\Users\\anna\\Downloads", "C:\\Users\\anna\\Downloads: no room",
       "the receive folder: no room"},
      {"a context chain", L"\\\\?\\C:\\In", "C:\\In\\t: C:\\In\\t\\x is a link: not followed",
       "t: t\\x is a link: not followed"},
      {"a file at a drive's root", L"\\\\?\\E:\\", "E:\\a.txt: no room", "a.txt: no room"},
      {"a drive's root", L"\\\\?\\E:\\", "E:\\: its drive or share is not there",
       "the receive folder: its drive or share is not there"},
      {"a file at a share's root", L"\\\\?\\UNC\\server\\share\\", "\\\\server\\share\\a.txt: no room",
       "a.txt: no room"},
      {"another folder that starts alike", L"\\\\?\\C:\\In", "C:\\Inbox\\a.txt: no room",
       "C:\\Inbox\\a.txt: no room"},
#else
      {"a file below", "/home/anna/Downloads", "/home/anna/Downloads/t/a.txt: no room", "t/a.txt: no room"},
      {"the folder", "/home/anna/Downloads", "/home/anna/Downloads: no room", "the receive folder: no room"},
      {"a context chain", "/in", "/in/t: /in/t/x is a link: not followed", "t: t/x is a link: not followed"},
      {"a file at the root", "/", "/a.txt: no room", "a.txt: no room"},
      {"the root", "/", "/: no room", "the receive folder: no room"},
      {"another folder that starts alike", "/in", "/inbox/a.txt: no room", "/inbox/a.txt: no room"},
#endif
      {"a received name that turns text around", cases_root, "pay" + rlo + "fdp.exe: no room", "payfdp.exe: no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transfer_detail::outward_text(c.text, c.root), c.sent);
  }
}

// The clipboard cache is reached from the user's temporary folder without following a link: a
// link put at the cache folder, or at the program's folder above it, leads the sweep of old
// entries nowhere, and what it names keeps everything.
TEST(CacheSweep, ALinkAtTheCacheFolderLeadsTheSweepNowhere) {
  ScratchDir dir;
  std::error_code ec;
  fs::create_directory_symlink(dir.path(), dir / "probe", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::remove(dir / "probe");
  const fs::path temp = dir / "Temp";
  fs::create_directories(temp);
  set_user_place_roots({temp});
  struct RootsAfter {
    ~RootsAfter() { set_user_place_roots({}); }
  } roots_after;
  const fs::path victim = dir / "victim";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(72);
  for (const char* name : {"a", "b"}) {
    put(victim / name / "precious.txt", "precious");
    fs::last_write_time(victim / name, old);
  }
  for (const fs::path& at : {temp / "Tandrel", temp / "Tandrel" / "clipboard"}) {
    SCOPED_TRACE(at.string());
    fs::remove_all(temp / "Tandrel");
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(victim, at);
    EXPECT_FALSE(remove_stale_entries(*system_file_hooks(), temp / "Tandrel" / "clipboard").has_value());
    for (const char* name : {"a", "b"}) EXPECT_EQ(read_file(victim / name / "precious.txt").value_or(""), "precious");
  }
  // A real cache folder loses its old entries and keeps the new.
  fs::remove_all(temp / "Tandrel");
  put(temp / "Tandrel" / "clipboard" / "old" / "x.txt", "x");
  put(temp / "Tandrel" / "clipboard" / "new" / "y.txt", "y");
  fs::last_write_time(temp / "Tandrel" / "clipboard" / "old", old);
  ASSERT_TRUE(remove_stale_entries(*system_file_hooks(), temp / "Tandrel" / "clipboard").has_value());
  EXPECT_FALSE(fs::exists(temp / "Tandrel" / "clipboard" / "old"));
  EXPECT_TRUE(fs::exists(temp / "Tandrel" / "clipboard" / "new" / "y.txt"));
}

// ----- Copied and dragged files -----------------------------------------------------------------

class FetchTest : public FilesTest {
 protected:
  FetchTest() {
    put(main_pc.dir / "copied" / "report.pdf", report);
    put(main_pc.dir / "copied" / "photos" / "x.png", photo);
  }
  std::vector<fs::path> offered() const { return {main_pc.dir / "copied" / "report.pdf", main_pc.dir / "copied" / "photos"}; }
  void fetch(std::uint64_t offer) {
    transfer_detail::fetch_copied(desk.shared, server.address(), "Main", offer, transfer_detail::FetchTimes{});
  }
  std::string report = text_of(5000);
  std::string photo = random_text(3 * 1024 * 1024);
};

TEST_F(FetchTest, ACopyIsFetchedIntoTheCacheOnceAndFoundThereTheNextTime) {
  LogCapture logs;
  main_pc.shared->current_copy.set(FileOffer{0x2a3f, offered()});
  fetch(0x2a3f);
  ASSERT_TRUE(server_result().has_value());
  const fs::path folder = desk.dir / "clipboard" / "0000000000002a3f";
  auto ev = desk.next_other();
  ASSERT_TRUE(ev.has_value());
  auto* ready = ev->get_if<EngineEvent::CopiedFilesReady>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->offer, 0x2a3fu);
  EXPECT_EQ(ready->paths, (std::vector<fs::path>{folder / "report.pdf", folder / "photos"}));
  EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{
                              {"report.pdf", report}, {"photos", "<folder>"}, {"photos/x.png", photo}}));
  EXPECT_EQ(logs.count(Level::Info, "copied files from Main are ready to paste"), 1);
  EXPECT_EQ(logs.count(Level::Info, "copied files (report.pdf and 1 more) sent to Desk"), 1);
  const auto reports = desk.reports();
  EXPECT_EQ(last_state(reports), TransferState(TransferState::Done{}));
  EXPECT_EQ(reports.back().folder, std::optional<fs::path>(folder));

  // The second fetch opens no link.
  fetch(0x2a3f);
  EXPECT_EQ(logs.count(Level::Info, "copied files from Main are here already"), 1);
  ev = desk.next_other();
  ASSERT_TRUE(ev.has_value());
  ASSERT_NE(ev->get_if<EngineEvent::CopiedFilesReady>(), nullptr);
  EXPECT_EQ(ev->get_if<EngineEvent::CopiedFilesReady>()->paths, ready->paths);
  EXPECT_FALSE(server.next_result(300ms).has_value());

  // With one item gone, everything comes again into the emptied folder.
  fs::remove(folder / "report.pdf");
  fetch(0x2a3f);
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(content_of(folder / "report.pdf"), report);
  EXPECT_FALSE(fs::exists(folder / "report (2).pdf"));
}

// Every copy is fetched into a folder of its own: what the fetches left is remembered only for
// the folders used last, as many as there are offers that can be asked for again. A copy among
// them is found where it was fetched, one found again counts as used last, and an older one is
// fetched anew from the source that still has it.
TEST_F(FetchTest, TheRecordOfFetchedFoldersKeepsOnlyTheFoldersUsedLast) {
  LogCapture logs;
  const std::vector<fs::path> small{main_pc.dir / "copied" / "report.pdf"};
  const std::uint64_t first = 0x7000;
  const std::uint64_t count = kFetchedFoldersKept + 10;
  for (std::uint64_t offer = first; offer < first + count; ++offer) {
    main_pc.shared->current_copy.set(FileOffer{offer, small});
    fetch(offer);
    ASSERT_TRUE(server_result().has_value()) << offer;
    ASSERT_LE(transfer_detail::fetched_folders_remembered(), kFetchedFoldersKept) << offer;
  }
  EXPECT_EQ(transfer_detail::fetched_folders_remembered(), kFetchedFoldersKept);
  const auto here_already = [&] { return logs.count(Level::Info, "copied files from Main are here already"); };
  EXPECT_EQ(here_already(), 0);

  // The copy remembered longest ago is still found, without a link.
  const std::uint64_t oldest_kept = first + count - kFetchedFoldersKept;
  fetch(oldest_kept);
  EXPECT_EQ(here_already(), 1);
  EXPECT_FALSE(server.next_result(300ms).has_value());

  // One fetched before it is fetched anew into its folder: the one now used longest ago gives
  // way to it, and that is no longer the copy just found.
  main_pc.shared->current_copy.set(FileOffer{first, small});
  fetch(first);
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(here_already(), 1);
  EXPECT_EQ(content_of(desk.dir / "clipboard" / offer_folder_name(first) / "report.pdf"), report);
  EXPECT_EQ(transfer_detail::fetched_folders_remembered(), kFetchedFoldersKept);
  fetch(oldest_kept);
  EXPECT_EQ(here_already(), 2);
  fetch(first);
  EXPECT_EQ(here_already(), 3);
  EXPECT_FALSE(server.next_result(300ms).has_value());

  // The copy remembered longest ago when that one came again was dropped: it comes again.
  main_pc.shared->current_copy.set(FileOffer{oldest_kept + 1, small});
  fetch(oldest_kept + 1);
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(here_already(), 3);
}

TEST_F(FetchTest, WhatAnEarlierAttemptLeftGoesWithoutFollowingALinkInIt) {
  const fs::path folder = desk.dir / "clipboard" / offer_folder_name(0x51);
  put(folder / "report.pdf", "half");
  put(folder / "junction" / "precious.doc", "keep me");
  desk.hooks->take_for_link(folder / "junction");
  main_pc.shared->current_copy.set(FileOffer{0x51, offered()});
  fetch(0x51);
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(content_of(folder / "junction" / "precious.doc"), "keep me");
  EXPECT_EQ(content_of(folder / "report.pdf"), report);
  EXPECT_EQ(desk.hooks->removed_links(), std::vector<fs::path>{folder / "junction"});
}

TEST_F(FetchTest, AnOfferIsFoundInTheCurrentCopyTheCurrentDragOrTheRecentCopies) {
  main_pc.shared->current_drag.set(FileOffer{7, {main_pc.dir / "copied" / "report.pdf"}});
  main_pc.shared->recent_offers.set({FileOffer{8, {main_pc.dir / "copied" / "photos"}}, FileOffer{7, {}}});
  EXPECT_EQ(find_offer(*main_pc.shared, 7), std::optional<std::vector<fs::path>>({main_pc.dir / "copied" / "report.pdf"}));
  EXPECT_EQ(find_offer(*main_pc.shared, 8), std::optional<std::vector<fs::path>>({main_pc.dir / "copied" / "photos"}));
  EXPECT_FALSE(find_offer(*main_pc.shared, 9).has_value());
}

TEST_F(FetchTest, AnExpiredOfferCannotFollow) {
  LogCapture logs;
  fetch(0x99);
  const Status served = server_result();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "fetch for an expired offer");
  EXPECT_EQ(logs.count(Level::Warn, "copied files from Main could not follow: those copied files are no longer on the clipboard"),
            1);
  EXPECT_EQ(last_state(desk.reports()),
            TransferState(TransferState::Failed{"those copied files are no longer on the clipboard"}));
  EXPECT_FALSE(desk.events.try_recv().has_value());
}

TEST_F(FetchTest, ACopyAboveTheLimitIsRefusedButTheSameFilesDraggedComeThrough) {
  LogCapture logs;
  main_pc.shared->current_copy.set(FileOffer{5, offered()});
  desk.shared->clipboard_files_limit = 1024 * 1024;
  fetch(5);
  const std::string refusal = "too large for this path (3 MB, limit 1 MB): use Send files";
  const Status served = server_result();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "refused: " + refusal);
  EXPECT_EQ(logs.count(Level::Warn, "copied files from Main could not follow: " + refusal), 1);
  EXPECT_FALSE(fs::exists(desk.dir / "clipboard" / offer_folder_name(5)));

  main_pc.shared->current_drag.set(FileOffer{6, offered()});
  auto ready = DragReady::pending();
  const fs::path folder = desk.dir / "clipboard" / drag_folder_name(6);
  transfer_detail::fetch_dragged(desk.shared, server.address(), "Main", 6, folder, {"report.pdf", "photos"}, ready, {});
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(ready->state(), DragReady::State::Ready);
  EXPECT_EQ(content_of(folder / "photos" / "x.png"), photo);
  EXPECT_EQ(logs.count(Level::Info, "dragged files from Main are here"), 1);

  // A second fetch of the same drag finds the files there.
  auto again = DragReady::pending();
  transfer_detail::fetch_dragged(desk.shared, server.address(), "Main", 6, folder, {"report.pdf", "photos"}, again, {});
  EXPECT_EQ(again->state(), DragReady::State::Ready);
  EXPECT_EQ(logs.count(Level::Info, "dragged files from Main are here already"), 1);
}

// A system case table that pairs Ș with ș, which the portable table leaves apart, as Windows
// pairs many letters outside it.
char16_t upcase_with_s_comma(char16_t c) {
  if (c == u'\u0219') return u'\u0218';
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

TEST_F(FetchTest, NamesTheSystemTakesForOneGetExactlyTheNamesTheDropPredicted) {
  set_name_upcase(upcase_with_s_comma);
  struct Restore {
    ~Restore() { set_name_upcase(nullptr); }
  } restore;
  const std::string upper = "\xC8\x98.txt", lower = "\xC8\x99.txt", lower_2 = "\xC8\x99 (2).txt";
  put(main_pc.dir / "copied" / path_from_utf8(upper), "upper");
  // On Windows the source's two names are one as well: they come from two folders.
  put(main_pc.dir / "copied" / "second" / path_from_utf8(lower), "lower");
  put(main_pc.dir / "copied" / "Note.txt", "note");
  put(main_pc.dir / "copied" / "other" / "NOTE.TXT", "NOTE");

  const auto predicted = drop_names({upper, lower, "Note.txt", "NOTE.TXT"});
  ASSERT_TRUE(predicted);
  EXPECT_EQ(*predicted, (std::vector<fs::path>{path_from_utf8(upper), path_from_utf8(lower_2), "Note.txt",
                                               "NOTE (2).TXT"}));

  main_pc.shared->current_drag.set(
      FileOffer{0x31, {main_pc.dir / "copied" / path_from_utf8(upper), main_pc.dir / "copied" / "second" / path_from_utf8(lower),
                       main_pc.dir / "copied" / "Note.txt", main_pc.dir / "copied" / "other" / "NOTE.TXT"}});
  auto ready = DragReady::pending();
  const fs::path folder = desk.dir / "clipboard" / drag_folder_name(0x31);
  transfer_detail::fetch_dragged(desk.shared, server.address(), "Main", 0x31, folder, *predicted, ready, {});
  ASSERT_TRUE(server_result().has_value());
  EXPECT_EQ(ready->state(), DragReady::State::Ready);
  // Every predicted path holds the file it stands for, and nothing else came.
  const std::vector<std::string> contents{"upper", "lower", "note", "NOTE"};
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(content_of(folder / (*predicted)[i]), contents[i]) << i;
  EXPECT_EQ(tree(folder).size(), contents.size());
}

// A predicted path that names another item than the one fetched for it (on Windows: the short
// name of the first file below is the second file's name) would hand the drop the wrong file:
// the drag fails, and nothing of it stays to be found by the next fetch of it.
TEST_F(FetchTest, ADragWhosePredictedPathNamesAnotherItemFailsAndLeavesNothingOfIt) {
  LogCapture logs;
  put(main_pc.dir / "copied" / "LongFileName1.txt", "long");
  put(main_pc.dir / "copied" / "LONGFI~1.TXT", "short");
  main_pc.shared->current_drag.set(
      FileOffer{0x41, {main_pc.dir / "copied" / "LongFileName1.txt", main_pc.dir / "copied" / "LONGFI~1.TXT"}});
  const auto predicted = drop_names({"LongFileName1.txt", "LONGFI~1.TXT"});
  ASSERT_TRUE(predicted);
  const fs::path folder = desk.dir / "clipboard" / drag_folder_name(0x41);
  desk.hooks->take_as_alias(folder / "LONGFI~1.TXT", folder / "LongFileName1.txt");
  const std::string reason = not_under_its_name("LONGFI~1.TXT");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto ready = DragReady::pending();
    transfer_detail::fetch_dragged(desk.shared, server.address(), "Main", 0x41, folder, *predicted, ready, {});
    ASSERT_TRUE(server_result().has_value());
    EXPECT_EQ(ready->state(), DragReady::State::Failed);
    EXPECT_EQ(last_state(desk.reports()), TransferState(TransferState::Failed{reason}));
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_EQ(logs.count(Level::Warn, "dragged files from Main could not follow: " + reason), 2);
  EXPECT_EQ(logs.count(Level::Info, "dragged files from Main are here already"), 0);
}

TEST_F(FetchTest, ADragThatCannotFollowFailsItsReadySignal) {
  LogCapture logs;
  auto ready = DragReady::pending();
  transfer_detail::fetch_dragged(desk.shared, server.address(), "Main", 77, desk.dir / "clipboard" / drag_folder_name(77),
                                 {"report.pdf"}, ready, {});
  EXPECT_EQ(ready->state(), DragReady::State::Failed);
  EXPECT_EQ(logs.count(Level::Warn, "dragged files from Main could not follow: those copied files are no longer on the clipboard"),
            1);
  (void)server_result();

  // Nor does a drag whose fetch thread cannot start wait forever.
  auto never = DragReady::pending();
  transfer_detail::spawn_fetch_drag([](std::string, std::function<void()>) { return Status(fail(std::string("no thread"))); },
                                    desk.shared, server.address(), "Main", 78, desk.dir / "x", {"report.pdf"}, never);
  EXPECT_EQ(never->state(), DragReady::State::Failed);
}

TEST_F(FetchTest, ASourceThatDoesNotAnswerEndsTheFetchWithTheTimeout) {
  LogCapture logs;
  TestLinkServer silent(main_pc.shared, [](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
    (void)recv_msg(link);  // the request
    (void)recv_msg(link);  // until the fetching side gives up
    return {};
  });
  transfer_detail::fetch_copied(desk.shared, silent.address(), "Main", 3, transfer_detail::FetchTimes{300ms, 300ms});
  EXPECT_TRUE(logs.contains(Level::Warn, "copied files from Main could not follow: "));
  const auto reports = desk.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::holds_alternative<TransferState::Failed>(reports.back().state));
  EXPECT_TRUE(silent.next_result().has_value());
}

TEST_F(FetchTest, TheMovedNoticeHandsTheDragToTheSourceEngineOrSaysWhyNot) {
  LogCapture logs;
  main_pc.shared->current_drag.set(FileOffer{12, offered()});
  transfer_detail::tell_moved(desk.shared, server.address(), 12, {});
  ASSERT_TRUE(server_result().has_value());
  auto ev = main_pc.next_other();
  ASSERT_TRUE(ev.has_value());
  auto* moved = ev->get_if<EngineEvent::FilesMoved>();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->to, "Desk");
  EXPECT_EQ(moved->paths, offered());

  // A PC that is off: the files stay on both PCs.
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0));
  ASSERT_TRUE(listener.has_value());
  const SocketAddr off = *listener->local_addr();
  *listener = Socket();
  transfer_detail::tell_moved(desk.shared, off, 12, {});
  EXPECT_TRUE(logs.contains(Level::Warn, "cannot tell " + off.to_string() + " that its files were moved here ("));
  EXPECT_TRUE(logs.contains(Level::Warn, "): they stay there too"));
}

// Someone who may write the tree renames a folder away while the removal walks it and puts
// another folder, or a link to one, in its place: the removal walks the folder it opened, and
// what now has the name stays whole, a link in it too, though the folder walked listed a file
// of that link's name: nothing is told or removed by a path through the link. (On Windows the
// folder it holds cannot be renamed at all, and Wine makes no links.)
TEST(RemoveTree, AFolderSwappedAfterItWasOpenedIsNotWalkedInto) {
  struct Case {
    const char* name;
    bool link;
  };
  std::vector<Case> cases = {{"another folder", false}};
#ifndef _WIN32
  cases.push_back({"a link", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path entry = dir / "cache" / "entry";
    const fs::path inner = entry / "inner";
    put(inner / "old.txt", "old");
    put(dir / "precious" / "keep.txt", "keep");
    put(dir / "elsewhere.txt", "elsewhere");
    std::error_code linked;
    fs::create_symlink(dir / "elsewhere.txt", dir / "precious" / "old.txt", linked);
    std::atomic<int> swaps{0};
    transfer_detail::set_before_listing([&](const fs::path& folder) {
      if (folder != inner || swaps.fetch_add(1) != 0) return;
      std::error_code ec;
      fs::rename(inner, dir / "away", ec);
      if (ec) return;
      if (c.link) fs::create_directory_symlink(dir / "precious", inner, ec);
      else fs::rename(dir / "precious", inner, ec);
    });
    (void)remove_tree(*system_file_hooks(), entry);
    transfer_detail::set_before_listing({});
    EXPECT_EQ(swaps.load(), 1);
    const fs::path precious = fs::exists(dir / "precious") ? dir / "precious" : inner;
    EXPECT_EQ(content_of(precious / "keep.txt"), "keep");
    if (!linked) {
      EXPECT_TRUE(fs::is_symlink(precious / "old.txt"));
    }
    EXPECT_EQ(content_of(dir / "elsewhere.txt"), "elsewhere");
    // The file listed is gone from the folder walked, wherever that is now.
    const fs::path walked = fs::exists(dir / "away") ? dir / "away" : inner;
    EXPECT_FALSE(fs::exists(fs::symlink_status(walked / "old.txt")));
  }
}

TEST(RemoveStaleEntries, RemovesWhatWasLastWrittenMoreThanADayAgo) {
  ScratchDir dir;
  put(dir / "old.txt", "a");
  put(dir / "day.txt", "b");
  put(dir / "future.txt", "f");
  // "Now" is a day after the time the file system really kept, which may be coarser.
  fs::last_write_time(dir / "day.txt", fs::file_time_type::clock::now() - 86400s);
  const auto now = fs::last_write_time(dir / "day.txt") + 86400s;
  fs::last_write_time(dir / "old.txt", now - 86401s);
  fs::last_write_time(dir / "future.txt", now + 3600s);
#ifndef _WIN32
  // A folder goes with everything in it (a folder's time cannot be set here on Windows).
  put(dir / "old folder" / "x.txt", "x");
  fs::last_write_time(dir / "old folder", now - 86401s);
#endif
  ASSERT_TRUE(transfer_detail::remove_stale_entries(*system_file_hooks(), dir.path(), now).has_value());
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"day.txt", "b"}, {"future.txt", "f"}}));
  EXPECT_FALSE(transfer_detail::remove_stale_entries(*system_file_hooks(), dir / "missing", now).has_value());
}

// A sweep while the program runs leaves every folder in use: one a fetch writes into now, and
// one the record of fetched folders keeps (its files may be on the clipboard or the shelf).
TEST(RemoveStaleEntries, AFolderInUseStays) {
  ScratchDir dir;
  for (const char* name : {"writing", "kept", "old"}) put(dir / name / "x.txt", name);
  auto now = fs::last_write_time(dir / "writing");
  for (const char* name : {"kept", "old"}) now = std::max(now, fs::last_write_time(dir / name));
  now += 86401s;
  {
    auto kept = reserve_destination(dir / "kept");
    remember_fetched(kept, {dir / "kept" / "x.txt"});
  }
  auto writing = reserve_destination(dir / "writing");
  ASSERT_TRUE(transfer_detail::remove_stale_entries(*system_file_hooks(), dir.path(), now).has_value());
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{
                                  {"writing", "<folder>"}, {"writing/x.txt", "writing"},
                                  {"kept", "<folder>"}, {"kept/x.txt", "kept"}}));
  // Once the fetch is done and the record keeps its folder, that stays as well.
  remember_fetched(writing, {dir / "writing" / "x.txt"});
  writing.release();
  ASSERT_TRUE(transfer_detail::remove_stale_entries(*system_file_hooks(), dir.path(), now).has_value());
  EXPECT_TRUE(fs::exists(dir / "writing" / "x.txt"));
}

// The folders below stand in for junctions, which Windows' own recursive removal takes for
// folders and empties: a user who can write the cache would have an elevated app delete
// whatever the junction names.
TEST(RemoveStaleEntries, ALinkInAnOldEntryGoesAsALinkAndWhatItNamesStays) {
  ScratchDir dir;
  RecordingFileHooks hooks;
  put(dir / "old" / "x.txt", "x");
  put(dir / "old" / "deep" / "junction" / "precious.doc", "keep me");
  hooks.take_for_link(dir / "old" / "deep" / "junction");
  const auto now = fs::last_write_time(dir / "old") + 86401s;
  ASSERT_TRUE(transfer_detail::remove_stale_entries(hooks, dir.path(), now).has_value());
  EXPECT_EQ(content_of(dir / "old" / "deep" / "junction" / "precious.doc"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "old" / "x.txt"));
  EXPECT_EQ(hooks.removed_links(), std::vector<fs::path>{dir / "old" / "deep" / "junction"});
}

}  // namespace
}  // namespace tndl
