// The app's own file work under Windows (Wine): the file that a test instance's phone code goes
// to is written through the door, for this Windows user alone.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "tndl/app/app.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/security.hpp"

namespace tndl::app {
namespace {

// The accounts the file's access list lets in (SID text), and whether it has any other entry.
struct PrivateFileEntries {
  std::vector<std::string> allowed;
  bool others = false;
};

std::optional<PrivateFileEntries> private_file_entries(const std::filesystem::path& file) {
  auto folder = HeldFolder::open(file.parent_path());
  if (!folder) return std::nullopt;
  auto opened = folder->open_read(file.filename());
  if (!opened) return std::nullopt;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(static_cast<HANDLE>(opened->os_handle()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  PrivateFileEntries out;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.others = true;
      continue;
    }
    if (auto sid = win::sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)) out.allowed.push_back(*sid);
  }
  LocalFree(descriptor);
  return out;
}

// An elevated copy takes the user's own rights for every call of the door: the file and its
// folder are reached, made and renamed so, never by a path with the process's own rights; and
// only this Windows user may read what it wrote (Wine lists SYSTEM with every file).
TEST(PrivateFileTest, ThePhoneCodeIsWrittenWithTheUsersRightsForThisUserAlone) {
  testing::ScratchDir dir;
  const auto file = dir / "code.txt";
  ASSERT_TRUE(write_file(file, "old content that anybody could read").has_value());
  ASSERT_TRUE(write_file(dir / "code.txt.new", "left by a write that failed").has_value());

  struct AsTestUser {
    AsTestUser() { door_detail::set_test_user(door_detail::TestUser{}); }
    ~AsTestUser() {
      door_detail::set_rights_observer({});
      door_detail::set_test_user(std::nullopt);
    }
  };
  std::atomic<int> calls{0};
  std::atomic<int> not_as_user{0};
  {
    const AsTestUser user;
    door_detail::set_rights_observer([&] {
      ++calls;
      const auto facts = door_detail::current_token_facts();
      if (!facts || !facts->impersonating || !facts->administrators_deny_only) ++not_as_user;
    });
    const auto written = write_private_file(file, "123456");
    ASSERT_TRUE(written.has_value()) << written.error().text();
  }
  EXPECT_GT(calls.load(), 0) << "written with the process's own rights";
  EXPECT_EQ(not_as_user.load(), 0);
  EXPECT_EQ(read_file(file).value(), "123456");
  EXPECT_FALSE(std::filesystem::exists(dir / "code.txt.new"));

  const auto entries = private_file_entries(file);
  ASSERT_TRUE(entries.has_value());
  const std::string me = win::process_account_sid().value();
  EXPECT_NE(std::find(entries->allowed.begin(), entries->allowed.end(), me), entries->allowed.end());
  for (const auto& sid : entries->allowed) EXPECT_TRUE(sid == me || sid == "S-1-5-18") << sid;
  EXPECT_FALSE(entries->others);

  // A folder that is not there is not made for it.
  EXPECT_FALSE(write_private_file(dir / "missing" / "code.txt", "123456").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace tndl::app
