#include "tndl/proto/files/file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tndl/proto/files/appendfile.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using testing::ScratchDir;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(File, CreatingANewFileNeverTouchesWhatHasTheName) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "taken.txt", "keep me").has_value());
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"taken.txt", "folder"}) {
    auto f = File::create_new(dir / name);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_EQ(f.error().kind(), ErrorKind::AlreadyExists) << f.error().text();
  }
  EXPECT_EQ(*read_file(dir / "taken.txt"), "keep me");

  auto f = File::create_new(dir / "new.bin");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  ASSERT_TRUE(f->write_all(bytes_of("abc")).has_value());
  // A length set ahead reserves the space; writing goes on from the current position.
  ASSERT_TRUE(f->set_length(10).has_value());
  ASSERT_TRUE(f->write_all(bytes_of("de")).has_value());
  f->close();
  EXPECT_EQ(*read_file(dir / "new.bin"), std::string("abcde") + std::string(5, '\0'));
}

#ifndef _WIN32
TEST(File, ALengthSetAheadTakesItsSpaceOnTheDiskAndALengthCutGivesItBack) {
  ScratchDir dir;
  {
    const int probe = ::open((dir / "probe").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(probe, 0);
    const bool can = ::fallocate(probe, 0, 0, 4096) == 0;
    ::close(probe);
    if (!can) GTEST_SKIP() << "this file system takes no space ahead";
  }
  auto f = File::create_new(dir / "big.bin");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  constexpr std::uint64_t kLength = 4u << 20;
  ASSERT_TRUE(f->set_length(kLength).has_value());
  struct stat st{};
  ASSERT_EQ(::stat((dir / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kLength);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kLength) << "the length was set as a hole";
  ASSERT_TRUE(f->set_length(3).has_value());
  ASSERT_EQ(::stat((dir / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kLength);
}
#endif

// Bytes that tell every position apart, so a block written twice, out of order or shifted
// shows.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 4093) & 0xFF);
  return b;
}

std::vector<std::uint8_t> read_back(const std::filesystem::path& path) {
  auto f = File::open_read(path);
  if (!f) return {};
  std::vector<std::uint8_t> out(std::filesystem::file_size(path));
  (void)f->read_full(out);
  return out;
}

// A file written in blocks holds exactly the bytes given, whatever the pieces they came in:
// aligned buffers of whole blocks pass as they are, the rest is gathered, and the last block
// is padded and cut back. A direct file and one through the cache alike.
TEST(BlockWriter, TheFileHoldsExactlyTheBytesGivenInAnyPieces) {
  constexpr std::size_t B = File::kDirectBlock;
  constexpr std::size_t K = BlockWriter::kBytes;
  struct Case {
    const char* name;
    std::size_t total;
    std::vector<std::size_t> pieces;  // sizes, repeated until the total is given
    bool aligned;                     // pieces come in aligned buffers (BlockBuffer)
  };
  const Case cases[] = {
      {"empty", 0, {1}, false},
      {"one byte", 1, {1}, false},
      {"a block less one", B - 1, {B - 1}, false},
      {"one block", B, {B}, true},
      {"a block and one", B + 1, {B + 1}, true},
      {"odd pieces", 3 * K + 12345, {1000, 77777, 1, 4096}, false},
      {"the buffer exactly", K, {K}, false},
      {"aligned batches, an odd last one", 2 * K + 5000, {K}, true},
      {"aligned but ragged pieces", K + 3 * B, {B + 17, 2 * B}, true},
  };
  ScratchDir dir;
  BlockWriter writer;  // one writer for every file, as the receiver keeps it
  int n = 0;
  for (const Case& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", through the cache"));
      const auto path = dir / ("f" + std::to_string(n++));
      auto file = direct ? File::create_new_direct(path) : File::create_new(path);
      ASSERT_TRUE(file.has_value()) << file.error().text();
      writer.start(std::move(*file));
      const auto want = counting_bytes(c.total);
      std::size_t at = 0;
      for (std::size_t i = 0; at < c.total; ++i) {
        const std::size_t len = std::min(c.pieces[i % c.pieces.size()], c.total - at);
        const std::span<const std::uint8_t> piece(want.data() + at, len);
        if (c.aligned) {
          BlockBuffer buffer(len);
          buffer.append(piece);
          ASSERT_TRUE(writer.write_all(buffer.bytes()).has_value());
        } else {
          ASSERT_TRUE(writer.write_all(piece).has_value());
        }
        at += len;
      }
      ASSERT_TRUE(writer.finish().has_value());
      writer.file().close();
      EXPECT_EQ(std::filesystem::file_size(path), c.total);
      EXPECT_TRUE(read_back(path) == want);
    }
  }
}

// Stands in for a file system that refuses writes past its cache, for one scope.
struct RefusedDirectWrites {
  explicit RefusedDirectWrites(std::function<bool(std::uint64_t)> refuse) {
    file_detail::set_direct_write_refusal(std::move(refuse));
  }
  ~RefusedDirectWrites() { file_detail::set_direct_write_refusal({}); }
};

// Such a file system says so only when a write comes: the file goes on through the cache from
// the refused write, which is made again at its own place, so that it holds exactly the bytes
// given, none lost or written twice.
TEST(BlockWriter, AWriteRefusedPastTheCacheIsMadeAgainThroughItAtTheSamePlace) {
  constexpr std::size_t K = BlockWriter::kBytes;
  struct Case {
    const char* name;
    std::function<bool(std::uint64_t)> refuse;
  };
  const Case cases[] = {
      {"at the first write", [](std::uint64_t) { return true; }},
      {"halfway", [](std::uint64_t at) { return at >= 2 * K; }},
  };
  ScratchDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusedDirectWrites refused(c.refuse);
    const auto path = dir / ("f" + std::to_string(n++));
    auto file = File::create_new_direct(path);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    if (!file->direct()) GTEST_SKIP() << "this file system takes no writes past its cache";
    BlockWriter writer;
    writer.start(std::move(*file));
    const auto want = counting_bytes(3 * K + 12345);
    for (std::size_t at = 0; at < want.size(); at += 77777) {
      const std::size_t len = std::min<std::size_t>(77777, want.size() - at);
      ASSERT_TRUE(writer.write_all(std::span(want).subspan(at, len)).has_value());
    }
    ASSERT_TRUE(writer.finish().has_value());
    EXPECT_FALSE(writer.file().direct());
    writer.file().close();
    EXPECT_EQ(std::filesystem::file_size(path), want.size());
    EXPECT_TRUE(read_back(path) == want);
  }
}

TEST(BlockWriter, ADirectFileIsOnlyEverNew) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "taken.bin", "keep me").has_value());
  auto f = File::create_new_direct(dir / "taken.bin");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), ErrorKind::AlreadyExists) << f.error().text();
  EXPECT_EQ(*read_file(dir / "taken.bin"), "keep me");
}

TEST(File, ReadsUntilTheBufferIsFullOrTheFileEnds) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "f.txt", "0123456789").has_value());
  auto f = File::open_read(dir / "f.txt");
  ASSERT_TRUE(f.has_value());
  std::uint8_t buf[4];
  EXPECT_EQ(*f->read_full(buf), 4u);
  std::uint8_t rest[16];
  EXPECT_EQ(*f->read_full(rest), 6u);
  EXPECT_EQ(*f->read_full(rest), 0u);
  // A file opened for reading may be renamed and removed meanwhile, on Windows too.
  EXPECT_TRUE(replace_file(dir / "f.txt", dir / "g.txt").has_value());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(dir / "g.txt", ec)) << ec.message();
  EXPECT_EQ(File::open_read(dir / "missing").error().kind(), ErrorKind::NotFound);
}

// The mark goes on the very file the handle is open on: renamed away and another file put in its
// place, the file keeps it and the newcomer gets none.
TEST(DownloadMark, IsTheZoneStreamOfTheOpenFileOnWindowsAndUnsupportedElsewhere) {
  ScratchDir dir;
  auto file = File::create_new(dir / "got.pdf.part");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>("pdf"), 3)).has_value());
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::rename(dir / "got.pdf.part", dir / "moved.pdf", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(write_file(dir / "got.pdf.part", "other").has_value());
#endif
  const Status st = file->write_download_mark();
#ifdef _WIN32
  if (!st) GTEST_SKIP() << "no alternate data streams on this file system: " << st.error().text();
  file->close();
  auto stream = read_file(dir.path().native() + L"\\moved.pdf:Zone.Identifier");
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(*stream, "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(*read_file(dir / "moved.pdf"), "pdf");
  EXPECT_FALSE(read_file(dir.path().native() + L"\\got.pdf.part:Zone.Identifier").has_value());
#else
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Unsupported);
#endif
}

TEST(NameSurrogate, OnlyLinksThatNameAnotherPlaceCount) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "file.txt", "x").has_value());
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(is_name_surrogate(dir / "file.txt"));
  EXPECT_FALSE(is_name_surrogate(dir / "folder"));
  EXPECT_FALSE(is_name_surrogate(dir / "missing"));
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_symlink(dir / "file.txt", dir / "file-link", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(is_name_surrogate(dir / "folder-link"));
  EXPECT_TRUE(is_name_surrogate(dir / "file-link"));
  std::filesystem::create_symlink(dir / "missing", dir / "dangling", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(is_name_surrogate(dir / "dangling"));
}

// Whether an item counts as a link: its path's own report decides before a handle's, which may
// tell only what a link leads to.
TEST(NameSurrogate, WhatThePathReportsDecidesBeforeWhatAHandleTells) {
  using file_detail::ReparseReport;
  constexpr std::uint32_t kSymlink = 0xA000000C;
  constexpr std::uint32_t kJunction = 0xA0000003;
  constexpr std::uint32_t kCloudFile = 0x9000001A;  // a placeholder of a synced folder: no link
  const ReparseReport plain{false, 0};
  struct Case {
    const char* what;
    std::optional<ReparseReport> listed;
    std::optional<ReparseReport> opened;
    bool link;
  };
  const Case cases[] = {
      {"a symbolic link, listed", ReparseReport{true, kSymlink}, std::nullopt, true},
      {"a junction, listed", ReparseReport{true, kJunction}, std::nullopt, true},
      {"a reparse point that names no other place", ReparseReport{true, kCloudFile}, std::nullopt, false},
      {"a reparse point listed without its tag", ReparseReport{true, 0}, std::nullopt, true},
      {"a link listed, shown through a handle as the folder it names", ReparseReport{true, 0}, plain, true},
      {"a plain folder, listed", plain, std::nullopt, false},
      {"a plain folder listed, whatever a handle opened later tells", plain, ReparseReport{true, kJunction}, false},
      {"no listing, a handle on the link itself", std::nullopt, ReparseReport{true, kJunction}, true},
      {"no listing, a handle on a plain folder", std::nullopt, plain, false},
      {"nothing there", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(file_detail::taken_for_link(c.listed, c.opened), c.link) << c.what;
}


// Two names of one file are one item, two files are two, and the identity the handle that made
// a file (relative to its folder, as a receive makes it) gives is the one its final name gives.
// A link is never taken for what it names.
TEST(ItemIdentity, EveryNameOfOneItemGivesItsIdentityAndALinkIsRefused) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "one.txt", "1").has_value());
  ASSERT_TRUE(write_file(dir / "two.txt", "1").has_value());
  std::filesystem::create_directory(dir / "folder");
  std::error_code ec;
  std::filesystem::create_hard_link(dir / "one.txt", dir / "one-again.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto one = item_identity(dir / "one.txt");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(item_identity(dir / "one-again.txt"), one);
  const auto two = item_identity(dir / "two.txt");
  ASSERT_TRUE(two.has_value()) << two.error().text();
  EXPECT_NE(*two, *one);
  const auto folder = item_identity(dir / "folder");
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_NE(*folder, *one);
  EXPECT_EQ(item_identity(dir / "missing").error().kind(), ErrorKind::NotFound);

  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  auto made = held->create_file("made.part", false);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const auto by_handle = made->identity();
  ASSERT_TRUE(by_handle.has_value()) << by_handle.error().text();
  made->close();
  ASSERT_TRUE(held->rename_new("made.part", "made.txt").has_value());
  EXPECT_EQ(item_identity(dir / "made.txt"), by_handle);

  std::filesystem::create_symlink(dir / "one.txt", dir / "file-link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* link : {"file-link", "folder-link"}) {
    const auto through = item_identity(dir / link);
    ASSERT_FALSE(through.has_value()) << link;
    EXPECT_EQ(through.error().kind(), ErrorKind::PermissionDenied) << link;
  }
}


// One way to open what a path names, as a file to read or to write.
struct NamedOpen {
  const char* what;
  std::function<Status(const std::filesystem::path&)> open;
  bool refused_as_not_on_a_disk;  // with exactly that refusal
};

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

std::vector<NamedOpen> opens_by_path() {
  return {
      {"File::open_read", [](const auto& p) { return status_of(File::open_read(p)); }, true},
      {"read_file", [](const auto& p) { return status_of(read_file(p)); }, true},
      {"File::create_replace", [](const auto& p) { return status_of(File::create_replace(p)); }, true},
      {"write_file", [](const auto& p) { return write_file(p, "nothing"); }, true},
      {"AppendFile::open", [](const auto& p) { return status_of(AppendFile::open(p)); }, true},
      {"File::open_reserved", [](const auto& p) { return status_of(File::open_reserved(p, false)); }, false},
  };
}

#ifndef _WIN32
// Runs `act` on a thread of its own: true when it ended within seconds. When it did not, the
// FIFO `fifo` is opened at both ends until it does (an open of both ends never waits, and lets
// an open that waits at either end go on), so that the test ends.
bool ends_at_once(const std::filesystem::path& fifo, const std::function<void()>& act) {
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread runner([&] {
    act();
    done.set_value();
  });
  const bool in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int both = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (both >= 0) ::close(both);
  }
  runner.join();
  return in_time;
}

// A FIFO or a socket where a file is named (a path of the clipboard, a drag) is refused at once,
// never waited on: by its path and relative to its folder, for reading and for writing, with no
// one at its other end and with someone there. Nothing is written into it.
TEST(File, AFifoOrASocketNamedAsAFileIsRefusedAtOnce) {
  ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = dir / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(sock, 4), 0);

  EXPECT_EQ(item_info(fifo)->type, std::filesystem::file_type::fifo);
  EXPECT_EQ(item_info(socket_path)->type, std::filesystem::file_type::socket);
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  std::vector<NamedOpen> relative = {
      {"HeldFolder::open_read", [&](const auto& p) { return status_of(held->open_read(p.filename())); }, true},
      {"HeldFolder::read", [&](const auto& p) { return status_of(held->read(p.filename(), 100)); }, true},
      {"HeldFolder::open_append", [&](const auto& p) { return status_of(held->open_append(p.filename())); }, false},
      {"HeldFolder::open_reserved", [&](const auto& p) { return status_of(held->open_reserved(p.filename(), false)); },
       false},
  };
  std::vector<NamedOpen> all = opens_by_path();
  all.insert(all.end(), relative.begin(), relative.end());

  // With no one at the other end, then with both ends held open by the test.
  int both = -1;
  for (const bool peer : {false, true}) {
    if (peer) {
      both = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(both, 0);
    }
    for (const auto& path : {fifo, socket_path}) {
      for (const auto& o : all) {
        SCOPED_TRACE(std::string(o.what) + " of " + path.filename().string() + (peer ? " with a peer" : " alone"));
        Status got;
        ASSERT_TRUE(ends_at_once(fifo, [&] { got = o.open(path); })) << "waited on it";
        ASSERT_FALSE(got.has_value());
        if (o.refused_as_not_on_a_disk) {
          EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput) << got.error().text();
          EXPECT_EQ(got.error().text(), "not a file on a disk");
        }
      }
    }
  }
  char byte = 0;
  EXPECT_LT(::read(both, &byte, 1), 0) << "something was written into the FIFO";
  ::close(both);
  ::close(sock);
  // A folder where a file is named is refused as one, also by its path.
  EXPECT_EQ(File::open_read(dir.path()).error().os_code(), EISDIR);
}
#else
bool on_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine shows a link to a folder as that folder through an open handle, yet lists it as a reparse
// point: the path's own report tells it. The host's /bin is such a link where /bin lives in /usr.
TEST(NameSurrogate, ALinkIsToldByItsPathBeforeItIsOpened) {
  if (!on_wine()) GTEST_SKIP() << "only Wine's drive of the host's root holds a link every system has";
  const std::filesystem::path bin = L"Z:\\bin";
  auto held = HeldFolder::open(bin);
  if (!held || held->reached_without_link()) GTEST_SKIP() << "the host's /bin is no link here";
  EXPECT_TRUE(is_name_surrogate(bin));
}

// A pipe of another program (as code of the user could make one): its instances wait for clients
// on threads of their own, and each records how far its server could act as the client that
// connected (the impersonation level its thread's token had; -1 when it could not act as it).
class PipeServer {
 public:
  PipeServer(std::wstring name, int instances) : name_(std::move(name)) {
    for (int i = 0; i < instances; ++i) {
      HANDLE pipe = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) continue;
      ++listening_;
      threads_.emplace_back([this, pipe] { serve(pipe); });
    }
  }
  ~PipeServer() {
    stopping_ = true;
    // Every instance still waiting gets a client of the test's, which it lets go unasked.
    std::vector<HANDLE> wakers;
    for (int tries = 0; listening_.load() > 0 && tries < 1000; ++tries) {
      HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
      if (h != INVALID_HANDLE_VALUE) wakers.push_back(h);
      else Sleep(5);
    }
    for (auto& t : threads_) t.join();
    for (HANDLE h : wakers) CloseHandle(h);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  bool ready() const { return listening_.load() > 0; }
  const std::wstring& name() const { return name_; }
  std::vector<int> levels() {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  void serve(HANDLE pipe) {
    const BOOL connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
                           GetLastError() == ERROR_NO_DATA;
    --listening_;
    if (connected && !stopping_) {
      int level = -1;
      if (ImpersonateNamedPipeClient(pipe)) {
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
          SECURITY_IMPERSONATION_LEVEL got{};
          DWORD size = 0;
          if (GetTokenInformation(token, TokenImpersonationLevel, &got, sizeof got, &size)) level = got;
          CloseHandle(token);
        }
        RevertToSelf();
      }
      std::lock_guard lock(mu_);
      levels_.push_back(level);
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }

  std::wstring name_;
  std::atomic<int> listening_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int> levels_;
};

// A pipe named where a file or a folder is (a path on the clipboard, a drag, the drag helper's)
// is refused as not a file on a disk, and its server can at most learn who opened it: it can
// never act as this process.
TEST(File, APipeNamedAsAFileIsRefusedAndItsServerCannotActAsTheOpener) {
  PipeServer server(L"\\\\.\\pipe\\tndl-test-" + std::to_wstring(GetCurrentProcessId()), 24);
  ASSERT_TRUE(server.ready());
  const std::filesystem::path pipe(server.name());
  // Whether this system keeps to what a client asks (Wine lets every server act as its clients):
  // a client that lets the server know nothing of it.
  {
    HANDLE anonymous = CreateFileW(server.name().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    ASSERT_NE(anonymous, INVALID_HANDLE_VALUE);
    for (int tries = 0; tries < 500 && server.levels().empty(); ++tries) Sleep(10);
    CloseHandle(anonymous);
  }
  const auto control = server.levels();
  ASSERT_EQ(control.size(), 1u);
  const bool kept = control.front() <= static_cast<int>(SecurityAnonymous);
  for (const auto& o : opens_by_path()) {
    SCOPED_TRACE(o.what);
    const Status got = o.open(pipe);
    ASSERT_FALSE(got.has_value());
    if (o.refused_as_not_on_a_disk) {
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput) << got.error().text();
      EXPECT_EQ(got.error().text(), "not a file on a disk");
    }
  }
  const auto folder = HeldFolder::open(pipe);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "not a file on a disk");
  const auto names = folder_names(pipe);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().text(), "not a file on a disk");
  const auto info = item_info(pipe);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->type, std::filesystem::file_type::fifo);
  EXPECT_FALSE(is_name_surrogate(pipe));
  EXPECT_FALSE(item_identity(pipe).has_value());
  // Every client the server saw: nothing beyond identification.
  for (int tries = 0; tries < 200 && server.levels().size() < 2; ++tries) Sleep(10);
  const auto levels = server.levels();
  EXPECT_GT(levels.size(), 1u) << "no open reached the pipe";
  if (!kept) {
    ASSERT_TRUE(on_wine()) << "a client that asked to stay anonymous was impersonated at level " << control.front();
    std::printf("Wine lets a pipe's server act as every client: the levels are not checked here\n");
    return;
  }
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_LE(levels[i], static_cast<int>(SecurityIdentification)) << "the pipe's server could act as this process";
  }
}
#endif

}  // namespace
}  // namespace tndl
