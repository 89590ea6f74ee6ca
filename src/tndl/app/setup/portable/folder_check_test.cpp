// The install folder rules over a table of system facts: every refusal in its fixed order,
// the writer test on the folders above, and the path comparisons the rules rest on.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "tndl/app/setup/portable/folder_check.hpp"

namespace tndl::app::setup {
namespace {

// A PC as the folder rules see it. Paths are compared in lower case.
class FakeFacts final : public FolderFacts {
 public:
  std::map<std::string, std::string> vars{{"SystemRoot", "C:\\Windows"},
                                          {"SystemDrive", "C:"},
                                          {"PUBLIC", "C:\\Users\\Public"},
                                          {"ProgramW6432", "C:\\Program Files"}};
  std::map<std::string, std::uint32_t> drive_types{{"C:\\", kDriveFixed}, {"D:\\", kDriveFixed}, {"E:\\", 2}};
  std::map<std::string, std::uint32_t> flags{{"C:\\", 0x2 | kPersistentAcls}, {"D:\\", 0x2}};
  std::map<std::string, Kind> kinds{{"c:\\", Kind::Folder}, {"c:\\program files", Kind::Folder}};
  std::set<std::string> links, non_empty, unlistable;
  std::map<std::string, FolderSecurity> security_of;
  std::map<std::string, std::string> security_error;
  std::optional<std::uint64_t> free = 1ull << 40;

  FakeFacts() {
    admin_owned("c:\\");
    admin_owned("c:\\program files");
    // The usual drive root: users may create folders and the owner's entries apply below.
    security_of["c:\\"].entries.push_back({"S-1-5-32-545", 0x1301bf /* modify */, false});
  }
  void admin_owned(const std::string& p) {
    security_of[p] = FolderSecurity{std::string(kSidAdministrators), {{std::string(kSidSystem), kGenericAll, false}}};
  }
  void folder(const std::string& p) {
    kinds[key(p)] = Kind::Folder;
    admin_owned(key(p));
  }

  std::optional<std::string> system_value(std::string_view name) override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t drive_type(const std::string& d) override { return drive_types.contains(d) ? drive_types[d] : 1; }
  std::optional<std::uint32_t> volume_flags(const std::string& d) override {
    if (!flags.contains(d)) return std::nullopt;
    return flags[d];
  }
  static std::string key(const std::string& p) {
    std::string k = normalized_path_text(p);
    if (k.ends_with(':')) k += "\\";
    return k;
  }
  Kind kind(const std::string& p) override {
    auto it = kinds.find(key(p));
    return it == kinds.end() ? Kind::Missing : it->second;
  }
  bool is_reparse_point(const std::string& p) override { return links.contains(key(p)); }
  std::optional<bool> folder_is_empty(const std::string& p) override {
    if (unlistable.contains(key(p))) return std::nullopt;
    return !non_empty.contains(key(p));
  }
  Result<FolderSecurity> security(const std::string& p) override {
    const std::string k = key(p);
    if (security_error.contains(k)) return fail(security_error[k]);
    if (!security_of.contains(k)) return fail("no such fact " + k);
    return security_of[k];
  }
  std::string account_name(const std::string& sid) override {
    if (sid == "S-1-5-32-545") return "BUILTIN\\Users";
    if (sid == "S-1-5-21-1-2-3-1001") return "OFFICE-PC\\anna";
    return sid;
  }
  std::optional<std::uint64_t> free_space(const std::string&) override { return free; }
};

std::optional<std::string> check(FakeFacts& f, const std::string& path,
                                 const std::optional<std::string>& installed = std::nullopt) {
  return check_install_folder(path, installed, f);
}

TEST(FolderNameTest, WrittenFormRules) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"C:\\Program Files\\Tandrel", std::nullopt},
      {"\\\\server\\share\\Tandrel", "Choose a folder on a drive of this PC, not a network folder."},
      {"\\\\?\\UNC\\server\\share\\T", "Choose a folder on a drive of this PC, not a network folder."},
      {"\\\\?\\C:\\Tandrel", "Type the full path of a folder, like C:\\Program Files\\Tandrel."},
      {"\\\\.\\C:\\Tandrel", "Type the full path of a folder, like C:\\Program Files\\Tandrel."},
      {"Tandrel", "Type the full path of a folder, like C:\\Program Files\\Tandrel."},
      {"\\Tandrel", "Type the full path of a folder, like C:\\Program Files\\Tandrel."},
      {"C:", "Type the full path of a folder, like C:\\Program Files\\Tandrel."},
      {"C:folder", "Type the full path of a folder, like C:\\Program Files\\Tandrel."},
      {"C:\\Apps\\Tand?rel", "\"Tand?rel\" cannot be the name of a folder."},
      {"C:\\Apps\\a:b\\c", "\"a:b\" cannot be the name of a folder."},
      {"C:\\Apps\\Tandrel.", "\"Tandrel.\": a folder name cannot start with a space or end with a dot or space."},
      {"C:\\ Apps\\Tandrel", "\" Apps\": a folder name cannot start with a space or end with a dot or space."},
      {"C:\\apps\\..\\Tandrel", "Do not use . or .. in the path."},
      {"C:\\apps\\..\\Tand|rel", "\"Tand|rel\" cannot be the name of a folder."},
      {"C:\\apps\\.\\Tandrel", std::nullopt},
      {"C:\\", "Choose a folder, not the whole drive."},
      {"C:\\.\\", "Choose a folder, not the whole drive."},
      {"c:\\WINDOWS\\Tandrel\\", "Not inside the Windows folder."},
      {"C:\\Windows", "Not inside the Windows folder."},
      {"C:\\WindowsApps\\x", std::nullopt},
      {"C:\\Users", "Not inside C:\\Users: everyone who signs in could change the program there."},
      {"C:/Users/anna/Tandrel", "Not inside C:\\Users: everyone who signs in could change the program there."},
  };
  for (const auto& [path, refusal] : cases) {
    EXPECT_EQ(check_folder_name(path, "C:\\Windows", "C:\\Users"), refusal) << path;
  }
  // The sentence names C:\Users even when the profiles lie elsewhere.
  EXPECT_EQ(check_folder_name("E:\\Profiles\\x", "C:\\Windows", "E:\\Profiles"),
            "Not inside C:\\Users: everyone who signs in could change the program there.");
}

TEST(FolderCheckTest, DrivesInTheirOrder) {
  FakeFacts f;
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);
  EXPECT_EQ(check(f, "e:\\Tandrel"),
            "E:\\ is not a drive inside this PC (USB, network or CD drives cannot hold the program).");
  EXPECT_EQ(check(f, "D:\\Tandrel"),
            "Drive D:\\ cannot keep Windows permissions (FAT or exFAT): choose an NTFS drive, like C:.");
  f.drive_types["F:\\"] = kDriveFixed;
  EXPECT_EQ(check(f, "F:\\Tandrel"), "Drive F:\\ cannot be read.");
  // The Users folder comes from PUBLIC's parent.
  f.vars["PUBLIC"] = "D:\\Profiles\\Public";
  f.flags["D:\\"] |= kPersistentAcls;
  EXPECT_EQ(check(f, "D:\\Profiles\\T"), "Not inside C:\\Users: everyone who signs in could change the program there.");
}

TEST(FolderCheckTest, TheFolderItself) {
  FakeFacts f;
  f.kinds["c:\\program files\\tandrel"] = FolderFacts::Kind::File;
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), "A file already has that name: choose another folder.");
  f.folder("C:\\Program Files\\Tandrel");
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);  // empty
  f.non_empty.insert("c:\\program files\\tandrel");
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), "That folder is not empty: choose a new folder or an empty one.");
  // ... unless it is the installed folder (any case, trailing backslash) or an earlier
  // install left its program there.
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel", std::string("c:\\PROGRAM FILES\\tandrel\\")), std::nullopt);
  f.kinds["c:\\program files\\tandrel\\tandrel.exe"] = FolderFacts::Kind::File;
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);
  f.kinds.erase("c:\\program files\\tandrel\\tandrel.exe");
  f.non_empty.clear();
  f.unlistable.insert("c:\\program files\\tandrel");
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), "That folder is not empty: choose a new folder or an empty one.");
  f.unlistable.clear();
  f.links.insert("c:\\program files\\tandrel");
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), "That folder is a link to another place: choose a normal folder.");
}

// A folder that exists already is the one the program will run from: a standard user who
// made it, or may change it, keeps a handle with those rights through the install.
TEST(FolderCheckTest, AnExistingFolderOthersCanChange) {
  FakeFacts f;
  f.folder("C:\\Program Files\\Tandrel");
  f.security_of["c:\\program files\\tandrel"].owner = "S-1-5-21-1-2-3-1001";
  const std::string by_anna =
      "C:\\Program Files\\Tandrel can be changed by OFFICE-PC\\anna, who is not an administrator. The program runs "
      "with full rights from here, so choose a folder only administrators can change (like C:\\Program "
      "Files\\Tandrel).";
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), by_anna);
  // Empty, left by an earlier install, or the installed folder itself: all the same.
  f.kinds["c:\\program files\\tandrel\\tandrel.exe"] = FolderFacts::Kind::File;
  f.non_empty.insert("c:\\program files\\tandrel");
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel\\", std::string("C:\\Program Files\\Tandrel")), by_anna);
  // The rule comes after "installed elsewhere", like the rules on the folders above.
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel", std::string("D:\\Old")),
            "Tandrel is installed in D:\\Old already. To move it, uninstall it first.");
  // Owned by an administrator, but a grant that lets users rename it.
  f.admin_owned("c:\\program files\\tandrel");
  f.security_of["c:\\program files\\tandrel"].entries.push_back({"S-1-5-32-545", 0x1301bf /* modify */, false});
  EXPECT_TRUE(check(f, "C:\\Program Files\\Tandrel")
                  .value_or("")
                  .starts_with("C:\\Program Files\\Tandrel can be changed by BUILTIN\\Users, who is not"));
  f.security_of["c:\\program files\\tandrel"].entries.back().mask = 0x1200a9;  // read and execute
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);
  f.security_error["c:\\program files\\tandrel"] = "Access is denied. (os error 5)";
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"),
            "Cannot read the permissions of C:\\Program Files\\Tandrel: Access is denied. (os error 5)");
}

TEST(FolderCheckTest, InstalledElsewhereRefusesEveryOtherFolder) {
  FakeFacts f;
  EXPECT_EQ(check(f, "C:\\Program Files\\New", std::string("D:\\Old\\Tandrel")),
            "Tandrel is installed in D:\\Old\\Tandrel already. To move it, uninstall it first.");
}

TEST(FolderCheckTest, FoldersAboveThatOthersCanChange) {
  FakeFacts f;
  f.folder("C:\\Apps");
  // Users with Modify (which holds DELETE) on a parent: refused, naming the group.
  f.security_of["c:\\apps"].entries.push_back({"S-1-5-32-545", 0x1301bf, false});
  EXPECT_EQ(check(f, "C:\\Apps\\Tandrel"),
            "C:\\Apps can be changed by BUILTIN\\Users, who is not an administrator. The program runs with full rights "
            "from here, so choose a folder only administrators can change (like C:\\Program Files\\Tandrel).");
  // The same grant for children only does not count.
  f.security_of["c:\\apps"].entries.back().inherit_only = true;
  EXPECT_EQ(check(f, "C:\\Apps\\Tandrel"), std::nullopt);
  // An owner who is an ordinary user.
  f.security_of["c:\\apps"].owner = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(check(f, "C:\\Apps\\Tandrel\\Deeper")->substr(0, 43), "C:\\Apps can be changed by OFFICE-PC\\anna, w");
  f.security_of["c:\\apps"].owner = std::string(kSidAdministrators);
  // Unreadable permissions, and a junction on the way.
  f.security_error["c:\\apps"] = "Access is denied. (os error 5)";
  EXPECT_EQ(check(f, "C:\\Apps\\Tandrel"), "Cannot read the permissions of C:\\Apps: Access is denied. (os error 5)");
  f.links.insert("c:\\apps");
  EXPECT_EQ(check(f, "C:\\Apps\\Tandrel"), "C:\\Apps is a link to another place: choose a normal folder.");
}

// An uninstall that found its folder without a record deletes its running file and the emptied
// folder by path after it has ended: every folder above must be one nobody but administrators
// may rename, the folder itself aside (its hold and its own check stand for it).
TEST(FolderCheckTest, TheFoldersAboveAnUnrecordedProgramFolder) {
  const std::string users_may_modify = "users-may-modify";
  struct Case {
    const char* what;
    std::string folder;
    std::string changed;  // the folder whose facts are changed; empty: none
    std::string how;      // users-may-modify, link, owner, unreadable
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"only administrators on the way", "C:\\Program Files\\Tandrel", "", "", std::nullopt},
      {"in the extended form", "\\\\?\\C:\\Program Files\\Tandrel", "", "", std::nullopt},
      {"the folder itself is not judged here", "C:\\Program Files\\Tandrel", "c:\\program files\\tandrel",
       users_may_modify, std::nullopt},
      {"a parent users may change", "C:\\Program Files\\Tandrel", "c:\\program files", users_may_modify,
       "C:\\Program Files can be changed by BUILTIN\\Users, who is not an administrator. The program runs with full "
       "rights from here, so choose a folder only administrators can change (like C:\\Program Files\\Tandrel)."},
      {"a parent a user owns", "C:\\Program Files\\Tandrel", "c:\\program files", "owner",
       "C:\\Program Files can be changed by OFFICE-PC\\anna, who is not an administrator. The program runs with full "
       "rights from here, so choose a folder only administrators can change (like C:\\Program Files\\Tandrel)."},
      {"a parent that is a link", "C:\\Program Files\\Tandrel", "c:\\program files", "link",
       "C:\\Program Files is a link to another place: choose a normal folder."},
      {"a parent whose permissions cannot be read", "C:\\Program Files\\Tandrel", "c:\\program files", "unreadable",
       "Cannot read the permissions of C:\\Program Files: Access is denied. (os error 5)"},
      {"the drive's root as usual", "C:\\Tandrel", "", "", std::nullopt},
      {"a network folder", "\\\\server\\share\\Tandrel", "", "",
       "Choose a folder on a drive of this PC, not a network folder."},
      {"the whole drive", "C:\\", "", "", "Choose a folder, not the whole drive."},
  };
  for (const Case& k : cases) {
    FakeFacts f;
    f.folder("C:\\Program Files\\Tandrel");
    f.folder("C:\\Tandrel");
    if (k.how == users_may_modify) f.security_of[k.changed].entries.push_back({"S-1-5-32-545", 0x1301bf, false});
    if (k.how == "owner") f.security_of[k.changed].owner = "S-1-5-21-1-2-3-1001";
    if (k.how == "link") f.links.insert(k.changed);
    if (k.how == "unreadable") f.security_error[k.changed] = "Access is denied. (os error 5)";
    EXPECT_EQ(check_folders_above(k.folder, f), k.refusal) << k.what;
  }
}

// Makes folders on the fake PC as setup does, recording each call. A folder in `taken` was
// made by someone else after the rules were checked: it reads as missing until setup tries
// to make it, and then has the facts given here.
class FakeMaker final : public FolderMaker {
 public:
  explicit FakeMaker(FakeFacts& f) : f_(f) {}
  Result<Made> make(const std::string& folder) override {
    calls.push_back("make " + folder);
    if (make_error) return fail(*make_error);
    const std::string k = FakeFacts::key(folder);
    if (auto it = taken.find(k); it != taken.end()) {
      f_.kinds[k] = FolderFacts::Kind::Folder;
      f_.security_of[k] = it->second;
      if (taken_links.contains(k)) f_.links.insert(k);
      return Made::Existed;
    }
    f_.folder(folder);
    return Made::Created;
  }
  Status secure(const std::string& folder) override {
    calls.push_back("secure " + folder);
    return {};
  }
  std::vector<std::string> calls;
  std::map<std::string, FolderSecurity> taken;
  std::set<std::string> taken_links;
  std::optional<std::string> make_error;

 private:
  FakeFacts& f_;
};

Status prepare(FakeFacts& f, FakeMaker& m, const std::string& path) { return prepare_program_folder(path, f, m); }

TEST(ProgramFolderTest, MissingFoldersAreMadeOutermostFirstThenSecured) {
  FakeFacts f;
  FakeMaker m(f);
  ASSERT_EQ(check(f, "C:\\Apps\\Deep\\Tandrel\\"), std::nullopt);
  ASSERT_TRUE(prepare(f, m, "C:\\Apps\\Deep\\Tandrel\\"));
  EXPECT_EQ(m.calls, (std::vector<std::string>{"make C:\\Apps", "make C:\\Apps\\Deep", "make C:\\Apps\\Deep\\Tandrel",
                                               "secure C:\\Apps\\Deep\\Tandrel"}));
  // An existing folder that passes: nothing to make, secured.
  FakeMaker again(f);
  ASSERT_TRUE(prepare(f, again, "C:\\Apps\\Deep\\Tandrel"));
  EXPECT_EQ(again.calls, std::vector<std::string>{"secure C:\\Apps\\Deep\\Tandrel"});
  // A system error ends it.
  FakeFacts g;
  FakeMaker failing(g);
  failing.make_error = "Access is denied. (os error 5)";
  const auto st = prepare(g, failing, "C:\\Apps\\Tandrel");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Access is denied. (os error 5)");
  EXPECT_EQ(failing.calls, std::vector<std::string>{"make C:\\Apps"});
}

// While setup waits for the service and the app, a standard user makes the folder (or one
// above it) and keeps a handle on it.
TEST(ProgramFolderTest, AFolderMadeByAnotherSinceTheCheckIsNotTakenOver) {
  const FolderSecurity annas{"S-1-5-21-1-2-3-1001", {}};
  const FolderSecurity admins{std::string(kSidAdministrators), {{std::string(kSidSystem), kGenericAll, false}}};
  struct Case {
    std::string what;
    std::string taken;  // which level someone made
    FolderSecurity security;
    bool link;
    std::optional<std::string> refusal;  // none: accepted
  };
  const Case cases[] = {
      {"the folder, by a user", "c:\\apps\\tandrel", annas, false,
       "C:\\Apps\\Tandrel can be changed by OFFICE-PC\\anna, who is not an administrator. The program runs with full "
       "rights from here, so choose a folder only administrators can change (like C:\\Program Files\\Tandrel)."},
      {"a level above, by a user", "c:\\apps", annas, false,
       "C:\\Apps can be changed by OFFICE-PC\\anna, who is not an administrator. The program runs with full rights "
       "from here, so choose a folder only administrators can change (like C:\\Program Files\\Tandrel)."},
      {"the folder, as a junction", "c:\\apps\\tandrel", admins, true,
       "C:\\Apps\\Tandrel is a link to another place: choose a normal folder."},
      {"the folder, by an administrator", "c:\\apps\\tandrel", admins, false, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeFacts f;
    FakeMaker m(f);
    ASSERT_EQ(check(f, "C:\\Apps\\Tandrel"), std::nullopt) << c.what;
    m.taken[c.taken] = c.security;
    if (c.link) m.taken_links.insert(c.taken);
    const auto st = prepare(f, m, "C:\\Apps\\Tandrel");
    if (!c.refusal) {
      EXPECT_TRUE(st) << c.what;
      EXPECT_EQ(m.calls.back(), "secure C:\\Apps\\Tandrel") << c.what;
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), *c.refusal) << c.what;
    EXPECT_EQ(std::ranges::count(m.calls, "secure C:\\Apps\\Tandrel"), 0) << c.what;
  }
}

TEST(ProgramFolderTest, TheOwnerIsCheckedAgainRightBeforeThePermissions) {
  FakeFacts f;
  f.folder("C:\\Program Files\\Tandrel");
  ASSERT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);
  // Taken over while setup stopped the service and the app.
  f.security_of["c:\\program files\\tandrel"].owner = "S-1-5-21-1-2-3-1001";
  FakeMaker m(f);
  const auto st = prepare(f, m, "C:\\Program Files\\Tandrel");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("C:\\Program Files\\Tandrel can be changed by OFFICE-PC\\anna"))
      << st.error().text();
  EXPECT_TRUE(m.calls.empty());
  // Or made into a link to another place.
  f.admin_owned("c:\\program files\\tandrel");
  f.links.insert("c:\\program files\\tandrel");
  EXPECT_EQ(prepare(f, m, "C:\\Program Files\\Tandrel").error().text(),
            "C:\\Program Files\\Tandrel is a link to another place: choose a normal folder.");
  EXPECT_TRUE(m.calls.empty());
}

TEST(WriterTest, MasksAndAccounts) {
  const std::string admins(kSidAdministrators);
  struct Case {
    std::string owner;
    std::vector<AccessEntry> entries;
    bool root;
    std::optional<std::string> writer;
  };
  const Case cases[] = {
      {admins, {{"S-1-5-11", 0x1200a9, false}}, false, std::nullopt},        // read and execute
      {admins, {{"S-1-5-11", kDelete, false}}, false, "S-1-5-11"},
      {admins, {{"S-1-5-11", kDelete, false}}, true, std::nullopt},         // DELETE is not tested on a root
      {admins, {{"S-1-5-11", kDeleteChild, false}}, true, "S-1-5-11"},
      {admins, {{"S-1-5-11", kWriteDac, false}}, true, "S-1-5-11"},
      {admins, {{"S-1-5-11", kWriteOwner, false}}, false, "S-1-5-11"},
      {admins, {{"S-1-1-0", kGenericAll, false}}, false, "S-1-1-0"},       // a missing access list
      {admins, {{"S-1-3-4", kGenericAll, false}, {std::string(kSidTrustedInstaller), kGenericAll, false}}, false, std::nullopt},
      {admins, {{"S-1-5-11", 0x116 /* create files and folders, write data */, false}}, true, std::nullopt},
      {"S-1-5-21-9", {}, false, "S-1-5-21-9"},
      {std::string(kSidTrustedInstaller), {}, false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_unsafe_writer(c.owner, c.entries, c.root), c.writer) << c.entries.size();
}

TEST(FolderCheckTest, FreeSpace) {
  FakeFacts f;
  f.free = kNeededFreeBytes;
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);
  f.free = kNeededFreeBytes - 1;
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), "Not enough free space on C:\\ (64 MB needed).");
  f.free = std::nullopt;
  EXPECT_EQ(check(f, "C:\\Program Files\\Tandrel"), std::nullopt);
}

TEST(PathRulesTest, ComparisonsAndProposals) {
  EXPECT_TRUE(same_folder("C:\\Program Files\\Tandrel\\", "c:\\program files\\TANDREL"));
  EXPECT_TRUE(same_folder("C:\\ÄPFEL\\ΣΟΦΙΑ", "c:\\äpfel\\σοφια"));
  EXPECT_TRUE(path_in_folder("C:\\Apps\\Tandrel\\x\\y.exe", "c:\\apps\\tandrel"));
  EXPECT_TRUE(path_in_folder("C:\\Apps\\Tandrel", "c:\\apps\\tandrel\\"));
  EXPECT_FALSE(path_in_folder("C:\\Apps\\Tandrel2\\tandrel.exe", "C:\\Apps\\Tandrel"));
  EXPECT_FALSE(path_in_folder("C:\\x", ""));
  EXPECT_EQ(product_folder_path("D:\\Apps"), "D:\\Apps\\Tandrel");
  EXPECT_EQ(product_folder_path("D:\\Apps\\TANDREL"), "D:\\Apps\\TANDREL");
  EXPECT_EQ(product_folder_path("D:\\"), "D:\\Tandrel");
  EXPECT_EQ(drive_text("d:\\apps"), "D:\\");
  EXPECT_EQ(drive_text("\\\\s\\x"), std::nullopt);
  FakeFacts f;
  EXPECT_EQ(default_install_folder(f), "C:\\Program Files\\Tandrel");
  f.vars.erase("ProgramW6432");
  f.vars["ProgramFiles"] = "D:\\PF";
  EXPECT_EQ(default_install_folder(f), "D:\\PF\\Tandrel");
  f.vars.erase("ProgramFiles");
  EXPECT_EQ(default_install_folder(f), "C:\\Program Files\\Tandrel");
}

}  // namespace
}  // namespace tndl::app::setup
