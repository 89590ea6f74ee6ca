#include "tndl/proto/files/folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tndl/proto/files/file.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <cerrno>
#endif

namespace tndl {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(HeldFolder, HoldsAFolderByItsOwnPathAndRefusesWhatIsNoFolder) {
  ScratchDir dir;
  fs::create_directories(dir / "Downloads" / "Tandrel");
  ASSERT_TRUE(write_file(dir / "file.txt", "x").has_value());

  auto held = HeldFolder::open(dir / "Downloads" / "Tandrel");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_TRUE(held->is_open());
  EXPECT_EQ(held->path().filename(), fs::path("Tandrel"));
  // What is written below the path lands in the folder.
  ASSERT_TRUE(write_file(held->path() / "probe.txt", "p").has_value());
  EXPECT_EQ(read_file(dir / "Downloads" / "Tandrel" / "probe.txt").value_or(""), "p");
#ifdef _WIN32
  // The extended-length form, which no length limit of the old path functions applies to.
  EXPECT_TRUE(held->path().native().starts_with(L"\\\\?\\")) << path_display(held->path());
#endif
  // Not elevated, the user's rights are the process's own.
  auto may = held->user_may_create_in();
  ASSERT_TRUE(may.has_value()) << may.error().text();
  EXPECT_TRUE(*may);

  EXPECT_FALSE(HeldFolder::open(dir / "file.txt").has_value());
  EXPECT_FALSE(HeldFolder::open(dir / "missing").has_value());
  EXPECT_FALSE(HeldFolder().user_may_create_in().has_value());
}

// A received item takes its final name by a rename relative to its folder: names of every
// length, the shortest too, and never over an item that has the name already.
TEST(HeldFolder, ARenameGivesANewNameOfAnyLengthAndNeverReplaces) {
  ScratchDir dir;
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  for (const std::string& name : {std::string("m"), std::string("ab"), std::string("r.txt"), std::string(200, 'n')}) {
    {
      auto made = held->create_file("item.part", false);
      ASSERT_TRUE(made.has_value()) << made.error().text();
    }
    auto renamed = held->rename_new("item.part", name);
    ASSERT_TRUE(renamed.has_value()) << name.size() << " characters: " << renamed.error().text();
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "item.part")) << name;
    {
      auto made = held->create_file("item.part", false);
      ASSERT_TRUE(made.has_value()) << made.error().text();
    }
    EXPECT_FALSE(held->rename_new("item.part", name).has_value()) << name << " was replaced";
    EXPECT_TRUE(fs::exists(dir / "item.part")) << name;
    fs::remove(dir / "item.part");
  }
}

// Whether a name is taken, as the search for a free name asks it: something that may not be
// looked at (no right to it, held open without sharing, being deleted) is there; a look that
// fails otherwise (a drive gone, a share out of reach, a name the system refuses) says nothing of
// the name and is an error with the system's reason, so that the search ends there rather than
// taking every numbered name for taken. The system's answers stand in through the seam; a real
// name and a missing one (natively one too long too) are asked of the system itself.
TEST(HeldFolder, ANameIsTakenOnlyWhenTheSystemSaysSomethingHasIt) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "there.txt", "x").has_value());
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  enum Answer { kFree, kTaken, kFailed };
  struct Case {
    const char* what;
    int code;  // the look's failure; 0: the system is asked
    fs::path name;
    Answer answer;
  };
  const Case cases[] = {
      {"an item there", 0, "there.txt", kTaken},
      {"nothing there", 0, "missing.txt", kFree},
#ifdef _WIN32
      // (A name too long for the system is asked of the system natively alone: Wine tells one missing.)
      {"nothing there", ERROR_FILE_NOT_FOUND, "x", kFree},
      {"no folder on the way", ERROR_PATH_NOT_FOUND, "x", kFree},
      {"no right to look at it", ERROR_ACCESS_DENIED, "x", kTaken},
      {"open without sharing", ERROR_SHARING_VIOLATION, "x", kTaken},
      {"being deleted", ERROR_DELETE_PENDING, "x", kTaken},
      {"no medium in the drive", ERROR_NOT_READY, "x", kFailed},
      {"the device removed", ERROR_DEV_NOT_EXIST, "x", kFailed},
      {"the volume gone from under the folder", ERROR_FILE_INVALID, "x", kFailed},
      {"no such server", ERROR_BAD_NETPATH, "x", kFailed},
      {"no such share", ERROR_BAD_NET_NAME, "x", kFailed},
      {"a failing disk", ERROR_CRC, "x", kFailed},
      {"a name the system refuses", ERROR_INVALID_NAME, "x", kFailed},
      {"a name too long", ERROR_FILENAME_EXCED_RANGE, "x", kFailed},
#else
      {"a name too long for the system", 0, std::string(300, 'n'), kFailed},
      {"nothing there", ENOENT, "x", kFree},
      {"no right to look at it", EACCES, "x", kTaken},
      {"not permitted", EPERM, "x", kTaken},
      {"too large to be told of", EOVERFLOW, "x", kTaken},
      {"a disk gone or failing", EIO, "x", kFailed},
      {"the device removed", ENODEV, "x", kFailed},
      {"no such device", ENXIO, "x", kFailed},
      {"no medium in the drive", ENOMEDIUM, "x", kFailed},
      {"a share's item its server knows no more", ESTALE, "x", kFailed},
      {"a name too long", ENAMETOOLONG, "x", kFailed},
#endif
  };
  struct SeamAfter {
    ~SeamAfter() { folder_detail::set_look_failure({}); }
  } seam_after;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder_detail::set_look_failure([&c](const fs::path&, const fs::path&) { return c.code; });
    const auto there = held->holds(c.name);
    if (c.answer == kFailed) {
      EXPECT_FALSE(there.has_value()) << "taken for " << (*there ? "taken" : "free");
      if (!there && c.code != 0) {
        EXPECT_EQ(there.error().text(), Error::os(c.code).text());
      }
    } else if (there) {
      EXPECT_EQ(*there, c.answer == kTaken);
    } else {
      ADD_FAILURE() << there.error().text();
    }
  }
}

#ifndef _WIN32
// A removal of one very item deletes that item, also when another took its name after it was
// checked: the item checked is what goes, and the other stays under the name. (Windows deletes
// through the handle it checked; Wine deletes such a handle's item by its name again, so this is
// shown here only.)
TEST(HeldFolder, ARemovalOfOneItemDeletesTheItemItChecked) {
  ScratchDir dir;
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  ASSERT_TRUE(write_file(dir / "item", "ours").has_value());
  ASSERT_TRUE(write_file(dir / "theirs", "theirs").has_value());
  const auto ours = item_identity(dir / "item");
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  // Between the check and the deletion another item takes the name.
  folder_detail::set_before_removal([&](const fs::path& name) { fs::rename(dir / "theirs", dir / name); });
  const auto removed = held->remove("item", *ours);
  folder_detail::set_before_removal({});
  EXPECT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(read_file(dir / "item").value_or(""), "theirs");

  // Another item is left as it is, under its name; so is a folder that is not empty.
  const auto refused = held->remove("item", *ours);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(read_file(dir / "item").value_or(""), "theirs");
  fs::create_directories(dir / "full" / "sub");
  const auto full = item_identity(dir / "full");
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(held->remove("full", *full).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "full" / "sub"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"full", "item"})) << "nothing is left under another name";
}
#endif

// A link goes as itself, relative to the folder held, and what it names stays; anything at the
// name that is no link is left as it is, an empty folder too. (Wine makes no links.)
TEST(HeldFolder, ALinkIsRemovedAsItselfAndNothingElseIs) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "file.txt", "x").has_value());
  fs::create_directory(dir / "empty");
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  for (const char* name : {"file.txt", "empty"}) {
    const Status removed = held->remove_link(name);
    ASSERT_FALSE(removed.has_value()) << name;
    EXPECT_EQ(removed.error().kind(), ErrorKind::PermissionDenied) << name;
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  const Status missing = held->remove_link("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  std::error_code ec;
  fs::create_directory_symlink(dir / "empty", dir / "folder-link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(dir / "file.txt", dir / "file-link", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* name : {"folder-link", "file-link"}) {
    const Status removed = held->remove_link(name);
    EXPECT_TRUE(removed.has_value()) << name << ": " << removed.error().text();
    EXPECT_EQ(fs::symlink_status(dir / name).type(), fs::file_type::not_found) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  EXPECT_EQ(read_file(dir / "file.txt").value_or(""), "x");
}

// Every item below the folder by its relative path ("/" between components): "<folder>", a
// file's content, or "<link>".
std::map<std::string, std::string> tree_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) out[rel] = "<link>";
    else if (it->is_directory()) out[rel] = "<folder>";
    else out[rel] = read_file(it->path()).value_or("?");
  }
  return out;
}

ItemIdentity identity_of(const fs::path& path) {
  auto id = item_identity(path);
  EXPECT_TRUE(id.has_value()) << path_display(path);
  return id.value_or(ItemIdentity{});
}

// A removal limited to one folder takes nothing when another item has the folder's name by the
// time it opens it, and takes the very folder with everything in it. One limited to the folders
// made takes those alone, each once it is empty: a file, a link and every other folder stay, and
// so do the folders above them.
TEST(RemoveTree, ALimitedRemovalTakesOnlyTheFolderGivenAndTheFoldersMade) {
  ScratchDir dir;
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  const auto only = [](const ItemIdentity& folder) { return HeldFolder::TreeLimits{folder, {}}; };

  fs::create_directories(dir / "t" / "sub");
  const ItemIdentity made = identity_of(dir / "t");
  fs::rename(dir / "t", dir / "away");
  ASSERT_TRUE(write_file(dir / "t", "theirs").has_value());
  EXPECT_FALSE(held->remove_tree("t", {}, only(made)));
  EXPECT_EQ(read_file(dir / "t").value_or(""), "theirs");
  fs::remove(dir / "t");
  fs::create_directories(dir / "t" / "empty");
  ASSERT_TRUE(write_file(dir / "t" / "keep.txt", "keep").has_value());
  EXPECT_FALSE(held->remove_tree("t", {}, only(made)));
  EXPECT_EQ(tree_below(dir / "t"), (std::map<std::string, std::string>{{"empty", "<folder>"}, {"keep.txt", "keep"}}));
  fs::remove_all(dir / "t");
  fs::rename(dir / "away", dir / "t");
  ASSERT_TRUE(write_file(dir / "t" / "sub" / "x.txt", "x").has_value());
  EXPECT_TRUE(held->remove_tree("t", {}, only(made)));
  EXPECT_FALSE(fs::exists(dir / "t"));

  fs::create_directories(dir / "t" / "x" / "y");
  fs::create_directories(dir / "t" / "z");
  ASSERT_TRUE(write_file(dir / "t" / "z" / "f.txt", "f").has_value());
  std::set<std::pair<std::uint64_t, std::uint64_t>> folders_made;
  for (const char* name : {"t", "t/x", "t/x/y", "t/z"}) {
    const ItemIdentity id = identity_of(dir / name);
    folders_made.emplace(id.volume, id.index);
  }
  fs::create_directories(dir / "t" / "theirs");
  std::error_code ec;
  fs::create_directory_symlink(dir / "t" / "z", dir / "t" / "link", ec);
  HeldFolder::TreeLimits limits{identity_of(dir / "t"), [&](const ItemIdentity& folder) {
                                  return folders_made.contains({folder.volume, folder.index});
                                }};
  EXPECT_FALSE(held->remove_tree("t", {}, limits));
  std::map<std::string, std::string> left{{"z", "<folder>"}, {"z/f.txt", "f"}, {"theirs", "<folder>"}};
  if (!ec) left["link"] = "<link>";
  EXPECT_EQ(tree_below(dir / "t"), left);
}

#ifndef _WIN32
// Someone who may write the folder renames a folder away once the removal opened it and puts
// another, empty one in its place: the folder opened is emptied, and the one that has its name
// by then stays. (On Windows the folder held cannot be renamed.)
TEST(RemoveTree, AnEmptiedFolderGoesOnlyWhileItsNameStillHoldsIt) {
  ScratchDir dir;
  auto held = HeldFolder::open(dir.path());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  ASSERT_TRUE(fs::create_directories(dir / "t" / "sub"));
  ASSERT_TRUE(write_file(dir / "t" / "sub" / "x.txt", "x").has_value());
  HeldFolder::LinkSeam seam;
  seam.before_listing = [&](const fs::path& path) {
    if (path != dir / "t") return;
    fs::rename(dir / "t", dir / "away");
    fs::create_directory(dir / "t");
  };
  EXPECT_FALSE(held->remove_tree("t", seam));
  EXPECT_TRUE(fs::is_directory(dir / "t"));
  EXPECT_TRUE(fs::is_empty(dir / "away"));
}
#endif

#ifdef _WIN32
// A volume that has no drive letter (one mounted in a folder only) has no path with a letter: a
// folder on it is held all the same, by the path that names its volume by its GUID.
TEST(HeldFolder, AFolderOnAVolumeWithoutADriveLetterIsHeldByItsVolumesOwnPath) {
  ScratchDir dir;
  fs::create_directories(dir / "In");
  folder_detail::refuse_dos_paths(true);
  auto held = HeldFolder::open(dir / "In");
  folder_detail::refuse_dos_paths(false);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_TRUE(held->path().native().starts_with(L"\\\\?\\Volume{")) << path_display(held->path());
  EXPECT_EQ(held->path().filename(), fs::path("In"));
  {
    auto made = held->create_file("a.txt", false);
    ASSERT_TRUE(made.has_value()) << made.error().text();
  }
  EXPECT_TRUE(fs::exists(dir / "In" / "a.txt"));
  auto inner = held->make_folder("sub");
  ASSERT_TRUE(inner.has_value()) << inner.error().text();
  EXPECT_TRUE(fs::is_directory(dir / "In" / "sub"));
}

// While the folder is held no one can rename it away (to put a link in its place); once the
// hold ends, they can.
TEST(HeldFolder, AHeldFolderCannotBeRenamedUntilTheHoldEnds) {
  ScratchDir dir;
  fs::create_directories(dir / "Tandrel");
  {
    auto held = HeldFolder::open(dir / "Tandrel");
    ASSERT_TRUE(held.has_value()) << held.error().text();
    EXPECT_FALSE(MoveFileExW((dir / "Tandrel").c_str(), (dir / "Moved").c_str(), 0));
    EXPECT_TRUE(fs::is_directory(dir / "Tandrel"));
  }
  EXPECT_TRUE(MoveFileExW((dir / "Tandrel").c_str(), (dir / "Moved").c_str(), 0));
}

struct FreeDescriptor {
  void operator()(void* p) const { LocalFree(p); }
};
struct CloseToken {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

// The check that decides for the user's filtered token, made here with this process's own
// token against folders guarded for everyone, for SYSTEM alone, and for reading only.
TEST(HeldFolder, TheAccessCheckLetsCreateOnlyWhereTheTokenMayAddFilesAndFolders) {
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process));
  std::unique_ptr<void, CloseToken> owned_process(process);
  HANDLE token = nullptr;
  ASSERT_TRUE(DuplicateToken(process, SecurityIdentification, &token));
  std::unique_ptr<void, CloseToken> owned_token(token);

  struct Case {
    const wchar_t* sddl;
    bool allowed;
  };
  const Case cases[] = {
      {L"O:BAG:BAD:(A;;FA;;;WD)", true},           // everyone may do everything
      {L"O:BAG:BAD:(A;;0x6;;;WD)", true},          // everyone may add files and folders
      {L"O:BAG:BAD:(A;;FA;;;SY)", false},          // SYSTEM alone
      {L"O:BAG:BAD:(A;;0x1200a9;;;WD)", false},    // everyone may read only
      {L"O:BAG:BAD:(A;;0x2;;;WD)", false},         // files but no folders
      {L"O:BAG:BAD:(D;;0x4;;;WD)(A;;FA;;;WD)", false},  // folders denied first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_display(fs::path(c.sddl)));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
    std::unique_ptr<void, FreeDescriptor> owned(descriptor);
    auto may = folder_detail::token_may_create_in(token, descriptor);
    ASSERT_TRUE(may.has_value()) << may.error().text();
    EXPECT_EQ(*may, c.allowed);
  }
}
#endif

}  // namespace
}  // namespace tndl
