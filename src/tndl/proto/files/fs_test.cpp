#include "tndl/proto/files/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tndl/proto/os/random.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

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

// A look that fails because the drive or share is not there (a card reader without its card, a
// stick pulled out, a share or server out of reach) is told apart from one that says something
// of the path itself: the receive folder is refused as a drive that is gone for the first alone.
TEST(DriveNotThere, TheSystemsErrorsOfADriveOrShareGoneAndNoOthers) {
  struct Case {
    const char* what;
    int code;
    bool gone;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"no medium in the drive", ERROR_NOT_READY, true},
      {"no medium, as a removable drive tells it", ERROR_NO_MEDIA_IN_DRIVE, true},
      {"the device removed", ERROR_DEV_NOT_EXIST, true},
      {"the volume gone from under a handle", ERROR_FILE_INVALID, true},
      {"no such server", ERROR_BAD_NETPATH, true},
      {"no such share", ERROR_BAD_NET_NAME, true},
      {"the share gone while used", ERROR_NETNAME_DELETED, true},
      {"the server not listening", ERROR_REM_NOT_LIST, true},
      {"no network provider for the path", ERROR_NO_NET_OR_BAD_PATH, true},
      {"the network out of reach", ERROR_NETWORK_UNREACHABLE, true},
      {"the server out of reach", ERROR_HOST_UNREACHABLE, true},
      {"nothing at the path", ERROR_FILE_NOT_FOUND, false},
      {"nothing at a folder on the way", ERROR_PATH_NOT_FOUND, false},
      {"no right to it", ERROR_ACCESS_DENIED, false},
      {"held by another", ERROR_SHARING_VIOLATION, false},
      {"a name the system refuses", ERROR_INVALID_NAME, false},
      {"a failing disk", ERROR_CRC, false},
#else
      {"no medium in the drive", ENOMEDIUM, true},
      {"the device removed", ENODEV, true},
      {"no such device", ENXIO, true},
      {"a share's item its server knows no more", ESTALE, true},
      {"the server down", EHOSTDOWN, true},
      {"the server out of reach", EHOSTUNREACH, true},
      {"the network out of reach", ENETUNREACH, true},
      {"nothing at the path", ENOENT, false},
      {"no right to it", EACCES, false},
      {"not permitted", EPERM, false},
      {"a name too long", ENAMETOOLONG, false},
      {"a failing disk", EIO, false},
#endif
      {"no system error", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive_not_there(Error::os(c.code)), c.gone) << c.what;
  }
  EXPECT_FALSE(drive_not_there(Error(ErrorKind::NotFound, "gone"))) << "only the system's own error tells";
}

struct ExtendedCase {
  std::wstring_view given;
  std::optional<std::wstring_view> extended;  // none: refused
};

TEST(ExtendedPath, DrivePathsAndSharesTakeThePrefixAndEverythingElseIsRefused) {
  const ExtendedCase cases[] = {
      {L"C:\\Users\\anna\\Downloads", L"\\\\?\\C:\\Users\\anna\\Downloads"},
      {L"d:/photos//2024/", L"\\\\?\\d:\\photos\\2024"},
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"C:\\a\\.\\b\\..\\c\\..\\..\\..\\d", L"\\\\?\\C:\\d"},
      // What the system cuts off a usual name is cut off here too: in the extended form it would stay.
      {L"C:\\in. \\x...\\y", L"\\\\?\\C:\\in\\x\\y"},
      {L"\\\\server\\share\\in\\..\\..\\f", L"\\\\?\\UNC\\server\\share\\f"},
      {L"//server/share", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\\\?\\C:\\x\\..\\y", L"\\\\?\\C:\\x\\..\\y"},  // in the form already: as it is
      {L"\\\\?\\UNC\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
      {L"in\\folder", std::nullopt},
      {L"\\in\\folder", std::nullopt},
      {L"C:in", std::nullopt},
      {L"C:", std::nullopt},
      {L"", std::nullopt},
      {L"\\\\server", std::nullopt},
      {L"\\\\server\\..\\x", std::nullopt},
      {L"\\\\.\\C:\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = extended_path_text(c.given);
    SCOPED_TRACE(fs::path(std::wstring(c.given)).string());
    ASSERT_EQ(got.has_value(), c.extended.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.extended);
    }
  }
}

TEST(ExtendedPath, TheUsualFormComesBackAndTheShellGetsItWhileItFits) {
  const std::pair<std::wstring_view, std::wstring_view> cases[] = {
      {L"\\\\?\\C:\\Users\\anna", L"C:\\Users\\anna"},
      {L"\\\\?\\UNC\\server\\share\\f", L"\\\\server\\share\\f"},
      {L"C:\\Users\\anna", L"C:\\Users\\anna"},
      {L"\\\\?\\Volume{0b1e}\\f", L"\\\\?\\Volume{0b1e}\\f"},  // no usual form
  };
  for (const auto& [given, usual] : cases) {
    EXPECT_EQ(normal_path_text(given), usual);
    EXPECT_EQ(shell_path_text(given), usual);
    // The way there and back gives the usual form again.
    if (usual.starts_with(L"C:") || usual.starts_with(L"\\\\s")) {
      EXPECT_EQ(normal_path_text(*extended_path_text(usual)), usual);
    }
  }
  // At 259 characters the usual form still fits; one more, and the shell gets the extended form.
  for (const std::size_t length : {kMaxUsualPath, kMaxUsualPath + 1, std::size_t{300}}) {
    const std::wstring usual = L"C:\\" + std::wstring(length - 3, L'x');
    const std::wstring extended = L"\\\\?\\" + usual;
    const std::wstring& expected = length <= kMaxUsualPath ? usual : extended;
    EXPECT_EQ(shell_path_text(extended), expected) << length;
    EXPECT_EQ(shell_path_text(usual), expected) << length;
  }
}

TEST(ExtendedPath, AFolderIsTakenAbsoluteAndShownInItsUsualForm) {
  const fs::path relative = "some folder";
  const fs::path taken = extended_absolute(relative);
  EXPECT_EQ(normal_path(taken), fs::absolute(relative));
  EXPECT_EQ(extended_absolute(taken), taken);
  EXPECT_EQ(path_display(taken), path_display(fs::absolute(relative)));
  EXPECT_FALSE(extended_path(relative).has_value());
#ifdef _WIN32
  EXPECT_TRUE(taken.native().starts_with(L"\\\\?\\")) << path_display(taken);
#endif
}

#ifdef _WIN32
// What the program takes as a folder or a file (a receive folder, a file copied from a share, a
// drag's paths): a drive's or a share's path in either separator takes the extended form as it
// is, never made a folder of the current drive; only a relative form is resolved.
TEST(ExtendedPath, SharesAndDrivesAreTakenAsTheyAreAndOnlyRelativeFormsResolved) {
  const std::wstring here = std::filesystem::current_path().native();
  const std::wstring drive = here.substr(0, 2);
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\server\\share\\in", L"\\\\?\\UNC\\server\\share\\in"},
      {L"//server/share/in", L"\\\\?\\UNC\\server\\share\\in"},
      {L"\\\\server\\share\\a\\..\\b.txt", L"\\\\?\\UNC\\server\\share\\b.txt"},
      {L"D:\\In", L"\\\\?\\D:\\In"},
      {L"d:/photos/", L"\\\\?\\d:\\photos"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"relative\\in", L"\\\\?\\" + here + L"\\relative\\in"},
      {L"\\rooted\\in", L"\\\\?\\" + drive + L"\\rooted\\in"},
  };
  for (const auto& [given, taken] : cases) {
    EXPECT_EQ(extended_absolute(fs::path(given)).native(), taken) << fs::path(given).string();
  }
}
#endif

// A path the layer takes is converted once: taking it again changes nothing, and what is made of
// it (its folder, an entry below it) keeps its form, a drive's root folder included.
TEST(ExtendedPath, APathTakenOnceKeepsItsFormInEverythingMadeOfIt) {
  const FullPath taken = FullPath::of("some folder");
  EXPECT_EQ(taken.path(), extended_absolute("some folder"));
  EXPECT_EQ(FullPath::of(taken.path()).path(), taken.path());
  const FullPath below = taken / "a.txt";
  EXPECT_EQ(below.name(), fs::path("a.txt"));
  ASSERT_TRUE(below.parent().has_value());
  EXPECT_EQ(below.parent()->path(), taken.path());
#ifdef _WIN32
  const FullPath at_root = FullPath::of(L"D:/a.txt");
  EXPECT_EQ(at_root.path().native(), L"\\\\?\\D:\\a.txt");
  ASSERT_TRUE(at_root.parent().has_value());
  EXPECT_EQ(at_root.parent()->path().native(), L"\\\\?\\D:\\");
  EXPECT_FALSE(at_root.parent()->parent().has_value());
#else
  const FullPath at_root = FullPath::of("/a.txt");
  ASSERT_TRUE(at_root.parent().has_value());
  EXPECT_EQ(at_root.parent()->path(), fs::path("/"));
  EXPECT_FALSE(at_root.parent()->parent().has_value());
#endif
}

TEST(ExtendedPath, APathMadeBelowAFolderInTheExtendedFormIsFoundBelowIt) {
  const fs::path root = extended_absolute("in");
  EXPECT_EQ(relative_below(root, root / "a" / "b"), fs::path("a") / "b");
  const fs::path top = *extended_path(fs::absolute("in").root_path());
  EXPECT_EQ(relative_below(top, top / "a"), fs::path("a"));
}

}  // namespace
}  // namespace tndl
