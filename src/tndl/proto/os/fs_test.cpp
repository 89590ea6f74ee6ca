#include "tndl/proto/os/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tndl/proto/os/random.hpp"

namespace tndl {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tndl-fs-test-{:016x}", random_u64());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FileIoTest, WriteThenReadGivesTheSameBytes) {
  std::string big(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const fs::path p = dir_ / path_from_utf8("d\xC3\xA4ten.bin");
  for (const std::string& bytes : {std::string("\xEF\xBB\xBF{}\r\n", 7), std::string(), big, std::string("short")}) {
    ASSERT_TRUE(write_file(p, bytes).has_value());  // each write truncates the last
    auto back = read_file(p);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, bytes);
  }
}

TEST_F(FileIoTest, MissingFileIsNotFoundAndOtherFailuresCarryTheSystemError) {
  auto missing = read_file(dir_ / "nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(missing.error().os_code(), 0);

  fs::create_directories(dir_ / "folder");
  auto folder = read_file(dir_ / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(folder.error().text().find("(os error "), std::string::npos);

  auto nowhere = write_file(dir_ / "no-such-folder" / "f", "x");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace tndl
