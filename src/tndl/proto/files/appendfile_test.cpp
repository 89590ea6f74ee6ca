#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tndl/proto/files/appendfile.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_plain(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

TEST(AppendFileTest, CreatesAMissingFileAndAppendsToAnExistingOne) {
  testing::ScratchDir dir;
  {
    auto f = AppendFile::open(dir / "new.log");
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write_all("one\n"));
    EXPECT_EQ(*f->size(), 4u);
  }
  EXPECT_EQ(read_all(dir / "new.log"), "one\n");

  write_plain(dir / "old.log", "kept\n");
  auto f = AppendFile::open(dir / "old.log");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->size(), 5u);
  ASSERT_TRUE(f->write_all("two\n"));
  ASSERT_TRUE(f->write_all(""));
  EXPECT_EQ(*f->size(), 9u);
  EXPECT_EQ(read_all(dir / "old.log"), "kept\ntwo\n");
}

TEST(AppendFileTest, WritesLandAtTheEndEvenWhenTheFileGrowsElsewhere) {
  testing::ScratchDir dir;
  auto a = AppendFile::open(dir / "x.log");
  auto b = AppendFile::open(dir / "x.log");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write_all("a1\n"));
  ASSERT_TRUE(b->write_all("b1\n"));
  ASSERT_TRUE(a->write_all("a2\n"));
  EXPECT_EQ(read_all(dir / "x.log"), "a1\nb1\na2\n");
  EXPECT_EQ(*a->size(), 9u);
}

TEST(AppendFileTest, AnOpenFileCanBeRenamedOverAnotherAndKeepsBeingWritten) {
  // What a log rotation does: the open file moves to the rotated name (replacing the older
  // copy); the handle follows it, and the old name can be opened afresh.
  testing::ScratchDir dir;
  write_plain(dir / "x.log.1", "older copy\n");
  auto f = AppendFile::open(dir / "x.log");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("before\n"));
  auto moved = replace_file(dir / "x.log", dir / "x.log.1");
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_TRUE(f->write_all("after\n"));
  EXPECT_EQ(*f->size(), 13u);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.log"));

  auto fresh = AppendFile::open(dir / "x.log");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write_all("new\n"));
  *f = std::move(*fresh);  // the old handle is closed here
  ASSERT_TRUE(f->write_all("more\n"));
  EXPECT_EQ(read_all(dir / "x.log.1"), "before\nafter\n");
  EXPECT_EQ(read_all(dir / "x.log"), "new\nmore\n");
}

TEST(AppendFileTest, AnOpenFileCanBeRemoved) {
  testing::ScratchDir dir;
  auto f = AppendFile::open(dir / "gone.log");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("x\n"));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(dir / "gone.log", ec)) << ec.message();
}

TEST(AppendFileTest, OpenFailsInAMissingFolderOrOnAFolder) {
  testing::ScratchDir dir;
  auto missing = AppendFile::open(dir / "no" / "such" / "x.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().text();
  EXPECT_FALSE(AppendFile::open(dir.path()));
}

TEST(AppendFileTest, AMovedFromHandleReportsErrors) {
  testing::ScratchDir dir;
  auto f = AppendFile::open(dir / "x.log");
  ASSERT_TRUE(f);
  AppendFile g = std::move(*f);
  EXPECT_FALSE(f->write_all("x"));
  EXPECT_FALSE(f->size());
  EXPECT_TRUE(g.write_all("x"));
  EXPECT_EQ(*g.size(), 1u);
}

}  // namespace
}  // namespace tndl
