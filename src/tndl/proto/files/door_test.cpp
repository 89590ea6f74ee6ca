#include "tndl/proto/files/door.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tndl {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The uid and gid that stand in natively for the signed-in user's everyday rights.
constexpr std::uint32_t kNobody = 65534;

// Takes the user's rights as an elevated app does for as long as it lives (natively only where
// the tests run as root, which can give up its rights for a thread); `ok` says whether it could.
class AsTestUser {
 public:
  AsTestUser() {
#ifndef _WIN32
    if (::geteuid() != 0) return;
#endif
    door_detail::set_test_user(door_detail::TestUser{kNobody, kNobody});
    ok = true;
  }
  ~AsTestUser() {
    door_detail::set_test_user(std::nullopt);
    door_detail::set_rights_observer({});
  }
  AsTestUser(const AsTestUser&) = delete;
  AsTestUser& operator=(const AsTestUser&) = delete;
  bool ok = false;
};

// A folder the stand-in user owns, as the user's own places are.
void give_to_test_user(const fs::path& path) {
#ifndef _WIN32
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
#else
  (void)path;
#endif
}

#ifdef _WIN32
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

bool can_link(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory_symlink(dir, dir / "probe-link", ec);
  if (ec) return false;
  fs::remove(dir / "probe-link", ec);
  return true;
}

class DoorTest : public ::testing::Test {
 protected:
  void TearDown() override { set_user_place_roots({}); }
  ScratchDir dir;
};

// Each file-system call runs with the user's rights taken for its span and given back after it:
// on Windows an impersonation of a token with the Administrators group for deny only, no
// privilege but traversing folders and medium integrity; natively (as root) the file-system
// identity of a plain user.
TEST_F(DoorTest, EachCallRunsWithTheUsersRightsTakenForItsSpanAlone) {
  AsTestUser user;
  if (!user.ok) GTEST_SKIP() << "only root can stand in for another user here";
  give_to_test_user(dir.path());
  if (auto reach = HeldFolder::open(dir.path()); !reach) {
    GTEST_SKIP() << "another user cannot reach the temporary folder here: " << reach.error().text();
  }
  std::atomic<int> calls{0};
#ifdef _WIN32
  std::optional<door_detail::TokenFacts> inside;
#else
  std::uint32_t inside_uid = 0;
#endif
  door_detail::set_rights_observer([&] {
    ++calls;
#ifdef _WIN32
    inside = door_detail::current_token_facts();
#else
    inside_uid = static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
#endif
  });
  ASSERT_TRUE(write_user_file(dir / "settings.json", "{}").has_value());
  EXPECT_EQ(read_user_file(dir / "settings.json", 100).value_or("missing"), "{}");
  EXPECT_GT(calls.load(), 0);
  EXPECT_FALSE(acting_as_user());
#ifdef _WIN32
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(inside->impersonating);
  // Wine keeps no integrity level of a token: the level it is given reads back unchanged there.
  if (!under_wine()) {
    EXPECT_EQ(inside->integrity, 0x2000u);
  }
  for (const auto& name : inside->privilege_names) EXPECT_EQ(name, "SeChangeNotifyPrivilege");
  const auto after = door_detail::current_token_facts();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->impersonating);
#else
  EXPECT_EQ(inside_uid, kNobody);
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "what it makes is the user's";
#endif
  // A place only administrators may change is written with the process's own rights.
  calls = 0;
  {
    const OwnRights own("a test's own place");
    ASSERT_TRUE(write_file(dir / "own.txt", "x").has_value());
  }
  EXPECT_EQ(calls.load(), 0);
}

// Whether the calling thread acts with the stand-in for the user's rights now: natively its
// file-system identity is the test user's, on Windows it impersonates.
bool acts_as_test_user() {
#ifdef _WIN32
  const auto facts = door_detail::current_token_facts();
  return facts && facts->impersonating;
#else
  return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) == kNobody;
#endif
}

// Natively, whose the item is on the disk (nothing to tell on Windows).
std::optional<std::uint32_t> owner_of(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
#endif
}

// The user's places keep the user's rights whatever OwnRights lives on the thread: every function
// of the user's places, and every folder and file they give (held from before the OwnRights or
// opened inside it), takes them for each of its calls, and what they make is the user's. A call
// that names its place (a path, a folder opened by its path under OwnRights) still acts with the
// process's own rights, between them and after them; a folder opened so acts with the user's
// rights again once no OwnRights lives.
TEST_F(DoorTest, TheUsersPlacesKeepTheUsersRightsWhileOwnRightsLivesOnTheThread) {
  AsTestUser user;
  if (!user.ok) GTEST_SKIP() << "only root can stand in for another user here";
  give_to_test_user(dir.path());
  if (auto reach = HeldFolder::open(dir.path()); !reach) {
    GTEST_SKIP() << "another user cannot reach the temporary folder here: " << reach.error().text();
  }
  const fs::path appdata = dir / "AppData";
  const fs::path data = appdata / "Tandrel";
  set_user_place_roots({appdata});
  std::atomic<int> calls{0};
  std::atomic<int> not_as_user{0};
  door_detail::set_rights_observer([&] {
    ++calls;
    if (!acts_as_test_user()) ++not_as_user;
  });
  fs::create_directories(appdata);
  give_to_test_user(appdata);
  auto early = open_user_folder(data, true);
  ASSERT_TRUE(early.has_value()) << early.error().text();
  ASSERT_TRUE(write_user_file(data / "settings.json", "{}").has_value());
  const std::optional<std::uint32_t> users = owner_of(data / "settings.json");
#ifndef _WIN32
  ASSERT_EQ(users, kNobody);
#endif
  // Whether `step` took the user's rights for its calls, while an OwnRights lives.
  const auto as_user = [&](const char* step, const std::function<bool()>& act) {
    calls = 0;
    EXPECT_TRUE(act()) << step;
    EXPECT_GT(calls.load(), 0) << step << " ran with the process's own rights";
  };
  const auto as_own = [&](const char* step, const std::function<bool()>& act) {
    calls = 0;
    EXPECT_TRUE(act()) << step;
    EXPECT_EQ(calls.load(), 0) << step << " ran with the user's rights";
  };
  std::optional<HeldFolder> own_folder;
  {
    const OwnRights own("a test's own place");
    as_own("a file named by its path", [&] { return write_file(dir / "own.txt", "x").has_value(); });
    as_user("write_user_file", [&] { return write_user_file(data / "settings.json", "{\"a\":1}").has_value(); });
    as_user("read_user_file", [&] { return read_user_file(data / "settings.json", 100).value_or("") == "{\"a\":1}"; });
    as_user("open_user_folder", [&] { return open_user_folder(data / "logs", true).has_value(); });
    as_user("open_user_append", [&] {
      auto log = open_user_append(data / "logs" / "tndl.log");
      return log && log->write_all("line\n").has_value();
    });
    as_user("remove_user_item", [&] { return remove_user_item(data / "logs" / "tndl.log"); });
    // A folder of the user's place held from before, and one given inside the OwnRights.
    as_user("a held folder's rename", [&] { return early->rename_over("settings.json", "settings.old").has_value(); });
    auto logs = open_user_folder(data / "logs", false);
    ASSERT_TRUE(logs.has_value()) << logs.error().text();
    as_user("a held folder's new file", [&] { return logs->create_file("made.txt", false).has_value(); });
    as_user("a held folder's new folder", [&] { return logs->make_folder("sub").has_value(); });
    as_user("a held folder's listing", [&] { return logs->list().has_value(); });
    as_user("a held folder's removal", [&] { return logs->remove_tree("sub"); });
    // Between them, and after a UserPlace ended, what names its place has the process's rights.
    as_own("a folder opened by its path", [&] {
      auto opened = HeldFolder::open(dir.path());
      if (!opened) return false;
      own_folder.emplace(std::move(*opened));
      return own_folder->create_file("own-made.txt", false).has_value() && own_folder->make_folder("own-sub").has_value();
    });
    {
      const UserPlace place;
      as_user("a path named inside a UserPlace", [&] { return write_file(dir / "user-named.txt", "x").has_value(); });
    }
    as_own("a path named after the UserPlace", [&] { return write_file(dir / "own2.txt", "x").has_value(); });
  }
  // Without an OwnRights a folder opened under one acts with the user's rights.
  as_user("a folder opened under OwnRights, used after it", [&] {
    return own_folder->create_file("after.txt", false).has_value();
  });
  EXPECT_EQ(not_as_user.load(), 0);
#ifndef _WIN32
  EXPECT_EQ(owner_of(data / "settings.old"), kNobody);
  EXPECT_EQ(owner_of(data / "logs"), kNobody);
  EXPECT_EQ(owner_of(data / "logs" / "made.txt"), kNobody);
  EXPECT_EQ(owner_of(dir / "user-named.txt"), kNobody);
  EXPECT_EQ(owner_of(dir / "after.txt"), kNobody);
  EXPECT_EQ(owner_of(dir / "own.txt"), 0u);
  EXPECT_EQ(owner_of(dir / "own-made.txt"), 0u);
  EXPECT_EQ(owner_of(dir / "own-sub"), 0u);
  EXPECT_EQ(owner_of(dir / "own2.txt"), 0u);
#else
  (void)users;
#endif
}

#ifndef _WIN32
// What the user could not do alone, the door does not do: a file only root may read is not read
// through a name the user planted, and a folder only root may change keeps what is in it.
TEST_F(DoorTest, ALinkToWhatTheUserMayNotTouchGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can stand in for another user here";
  const fs::path secret_dir = dir / "system";
  fs::create_directories(secret_dir);
  ASSERT_TRUE(write_file(secret_dir / "secret.txt", "secret").has_value());
  ::chmod((secret_dir / "secret.txt").c_str(), 0600);
  ::chmod(secret_dir.c_str(), 0755);
  const fs::path home = dir / "home";
  fs::create_directories(home);
  give_to_test_user(home);
  // A path the user named: the file itself, a hard link cannot be made to it by the user, a
  // symbolic link can.
  fs::create_symlink(secret_dir / "secret.txt", home / "named.txt");
  AsTestUser user;
  if (!HeldFolder::open(home)) GTEST_SKIP() << "another user cannot reach the temporary folder here";
  EXPECT_FALSE(read_file(home / "named.txt").has_value());
  EXPECT_FALSE(File::open_read(secret_dir / "secret.txt").has_value());
  // Removing what a named folder holds, through its path.
  auto held = HeldFolder::open(secret_dir);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_FALSE(held->remove("secret.txt").has_value());
  EXPECT_EQ(read_file(secret_dir / "secret.txt").error().kind(), ErrorKind::PermissionDenied);
  door_detail::set_test_user(std::nullopt);
  EXPECT_EQ(read_file(secret_dir / "secret.txt").value_or(""), "secret");
}
#endif

// Below a registered root every level is reached from the one above without following a link:
// a link at any level is refused and nothing is made or written through it; what is missing is
// made; a path outside every root is reached as it is named, its missing part made the same way.
TEST_F(DoorTest, BelowARootNoLinkIsFollowedAndMissingLevelsAreMade) {
  const fs::path appdata = dir / "AppData";
  fs::create_directories(appdata);
  set_user_place_roots({appdata});
  auto made = open_user_folder(appdata / "Tandrel" / "logs", true);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(fs::is_directory(appdata / "Tandrel" / "logs"));
  // A folder reached so is held as one opened by its path: its security can be read.
  auto may = made->user_may_create_in();
  ASSERT_TRUE(may.has_value()) << may.error().text();
  EXPECT_TRUE(*may);
  ASSERT_TRUE(write_user_file(appdata / "Tandrel" / "config.json", "{}").has_value());
  EXPECT_EQ(read_user_file(appdata / "Tandrel" / "config.json", 10).value_or(""), "{}");
  EXPECT_EQ(read_user_file(appdata / "Tandrel" / "config.json", 1).error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(open_user_folder(appdata / "Tandrel" / "missing", false).error().kind(), ErrorKind::NotFound);
  // Outside every root: the part that is there is the user's choice, the rest is made.
  const fs::path chosen = dir / "Chosen" / "deep" / "In";
  fs::create_directories(dir / "Chosen");
  ASSERT_TRUE(open_user_folder(chosen, true).has_value());
  EXPECT_TRUE(fs::is_directory(chosen));

  if (!can_link(dir.path())) GTEST_SKIP() << "no symbolic links here";
  const fs::path victim = dir / "victim";
  fs::create_directories(victim);
  ASSERT_TRUE(write_file(victim / "keep.txt", "keep").has_value());
  // The data folder itself, and a level below it.
  fs::remove_all(appdata / "Tandrel");
  fs::create_directory_symlink(victim, appdata / "Tandrel");
  for (const fs::path& p : {appdata / "Tandrel", appdata / "Tandrel" / "logs"}) {
    auto opened = open_user_folder(p, true);
    ASSERT_FALSE(opened.has_value()) << p;
    EXPECT_EQ(opened.error().kind(), ErrorKind::PermissionDenied) << opened.error().text();
  }
  EXPECT_FALSE(write_user_file(appdata / "Tandrel" / "config.json", "x").has_value());
  EXPECT_FALSE(open_user_append(appdata / "Tandrel" / "logs" / "tndl.log").has_value());
  EXPECT_FALSE(remove_user_item(appdata / "Tandrel" / "keep.txt"));
  EXPECT_EQ(fs::directory_entry(victim / "keep.txt").file_size(), 4u);
  EXPECT_FALSE(fs::exists(victim / "config.json"));
  EXPECT_FALSE(fs::exists(victim / "logs"));
}

// A file written whole replaces a link at its name as a link, and a link left at the new file's
// name goes first: nothing is ever written through either.
TEST_F(DoorTest, AFileWrittenWholeNeverWritesThroughALinkAtItsNames) {
  if (!can_link(dir.path())) GTEST_SKIP() << "no symbolic links here";
  const fs::path data = dir / "data";
  fs::create_directories(data);
  ASSERT_TRUE(write_file(dir / "victim.txt", "victim").has_value());
  for (const char* planted : {"list.txt", "list.txt.new"}) {
    fs::create_symlink(dir / "victim.txt", data / planted);
    ASSERT_TRUE(write_user_file(data / "list.txt", "mine").has_value()) << planted;
    EXPECT_EQ(read_file(dir / "victim.txt").value_or(""), "victim") << planted;
    EXPECT_EQ(fs::symlink_status(data / "list.txt").type(), fs::file_type::regular) << planted;
    EXPECT_EQ(read_file(data / "list.txt").value_or(""), "mine") << planted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "list.txt.new"))) << planted;
    fs::remove(data / "list.txt");
  }
}

// The log is appended to only when its name is the file's one name: a link or a hard link put
// there is refused, and the file it names stays as it was.
TEST_F(DoorTest, AnAppendedFileIsRefusedWhenItsNameIsALinkOrOneOfSeveral) {
  const fs::path logs = dir / "logs";
  auto file = open_user_append(logs / "tndl.log");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(file->write_all("one\n").has_value());
  auto again = open_user_append(logs / "tndl.log");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(again->write_all("two\n").has_value());
  EXPECT_EQ(read_file(logs / "tndl.log").value_or(""), "one\ntwo\n");

  ASSERT_TRUE(write_file(dir / "victim.txt", "victim").has_value());
  std::error_code ec;
  fs::create_hard_link(dir / "victim.txt", logs / "hard.log", ec);
  if (!ec) {
    auto hard = open_user_append(logs / "hard.log");
    ASSERT_FALSE(hard.has_value());
    EXPECT_EQ(hard.error().kind(), ErrorKind::PermissionDenied);
  }
  if (can_link(dir.path())) {
    fs::create_symlink(dir / "victim.txt", logs / "soft.log");
    auto soft = open_user_append(logs / "soft.log");
    ASSERT_FALSE(soft.has_value());
    EXPECT_EQ(soft.error().kind(), ErrorKind::PermissionDenied);
  }
  EXPECT_EQ(read_file(dir / "victim.txt").value_or(""), "victim");
}

// An item is removed with everything in it; a link inside goes as a link and what it names stays.
TEST_F(DoorTest, RemovingAnItemTakesNothingALinkInsideItNames) {
  fs::create_directories(dir / "cache" / "offer" / "sub");
  ASSERT_TRUE(write_file(dir / "cache" / "offer" / "sub" / "a.txt", "a").has_value());
  ASSERT_TRUE(write_file(dir / "precious.txt", "p").has_value());
  if (can_link(dir.path())) {
    fs::create_directory_symlink(dir.path(), dir / "cache" / "offer" / "sub" / "up");
    fs::create_symlink(dir / "precious.txt", dir / "cache" / "offer" / "file-link");
  }
  EXPECT_TRUE(remove_user_item(dir / "cache" / "offer"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cache" / "offer")));
  EXPECT_TRUE(fs::exists(dir / "precious.txt"));
  EXPECT_TRUE(remove_user_item(dir / "cache" / "missing"));
}

#ifdef _WIN32
// A file right below a drive's root named in the extended form is in that root folder, not in
// the volume the library's own parent of "\\?\C:\x" names.
TEST_F(DoorTest, AFileRightBelowADrivesRootInTheExtendedFormIsInThatRootFolder) {
  const std::wstring name = L"tndl-door-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  const fs::path file = L"\\\\?\\C:\\" + name;
  const fs::path usual = L"C:\\" + name;
  const auto written = write_user_file(file, "at the root");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(read_file(usual).value_or(""), "at the root");
  const auto read = read_user_file(file, 100);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, "at the root");
  {
    auto appended = open_user_append(file);
    ASSERT_TRUE(appended.has_value()) << appended.error().text();
  }
  EXPECT_TRUE(remove_user_item(file));
  EXPECT_FALSE(fs::exists(usual));
}
#endif

// The parent of a path in every form; a drive's root keeps its separator, and a root has none.
TEST(ParentFolder, StopsAtTheRootOfADriveOrAShare) {
  struct Case {
    const char* path;
    std::optional<const char*> parent;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"\\\\?\\D:\\In", "\\\\?\\D:\\"},
      {"\\\\?\\D:\\In\\", "\\\\?\\D:\\"},
      {"\\\\?\\D:\\a\\b", "\\\\?\\D:\\a"},
      {"\\\\?\\D:\\", std::nullopt},
      {"\\\\?\\Volume{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\\In", "\\\\?\\Volume{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\\"},
      {"\\\\?\\volume{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\a\\b", "\\\\?\\volume{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\a"},
      {"\\\\?\\Volume{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\\", std::nullopt},
      {"\\\\?\\Volume{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", std::nullopt},
      {"\\\\?\\Volume{not-a-guid}\\In", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\in", "\\\\?\\UNC\\server\\share\\"},
      {"\\\\?\\UNC\\server\\share\\in\\deep", "\\\\?\\UNC\\server\\share\\in"},
      {"\\\\?\\UNC\\server\\share", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\", std::nullopt},
      {"\\\\server\\share\\in", "\\\\server\\share\\"},
      {"C:\\Users", "C:\\"},
      {"C:\\", std::nullopt},
      {"relative\\path", std::nullopt},
  };
#else
  const Case cases[] = {
      {"/media/usb/In", "/media/usb"}, {"/In", "/"}, {"/In/", "/"}, {"/", std::nullopt}, {"relative/path", std::nullopt},
  };
#endif
  for (const auto& c : cases) {
    const auto got = parent_folder(path_from_utf8(c.path));
    if (!c.parent) {
      EXPECT_FALSE(got.has_value()) << c.path << " gave " << path_display(got.value_or(""));
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(got->native(), path_from_utf8(*c.parent).native()) << c.path;
    }
  }
}

}  // namespace
}  // namespace tndl
