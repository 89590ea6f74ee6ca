#include "tndl/proto/os/file.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "tndl/proto/os/fs.hpp"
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

TEST(DownloadMark, IsTheZoneStreamOnWindowsAndUnsupportedElsewhere) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "got.pdf", "pdf").has_value());
  const Status st = write_download_mark(dir / "got.pdf");
#ifdef _WIN32
  if (!st) GTEST_SKIP() << "no alternate data streams on this file system: " << st.error().text();
  auto stream = read_file(dir.path().native() + L"\\got.pdf:Zone.Identifier");
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(*stream, "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(*read_file(dir / "got.pdf"), "pdf");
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

}  // namespace
}  // namespace tndl
