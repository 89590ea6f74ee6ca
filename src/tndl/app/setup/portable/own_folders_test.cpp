// The folders setup deletes, with links planted at and below each of them: real symbolic
// links, and folders taken for links the way Windows takes a junction (which no library call
// here tells from a folder, and which the toolchain's recursive removal empties). Whatever a
// link names stays whole; the link itself goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/own_folders.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl::app::setup {
namespace {

namespace fs = std::filesystem;

// The system's hooks, but some real folders stand in for junctions: "removing" such a link
// leaves the folder and what is in it, as removing a junction leaves the folder it names.
class PlantedJunctions final : public FileHooks {
 public:
  Status mark_downloaded_file(const File&, const fs::path&) const override { return {}; }
  bool is_name_surrogate(const fs::path& p) const override {
    return junctions_.contains(p) || system_file_hooks()->is_name_surrogate(p);
  }
  std::optional<std::uint64_t> free_space(const fs::path& folder) const override {
    return system_file_hooks()->free_space(folder);
  }
  bool stands_for_link(const ItemIdentity& folder) const override {
    return folders_.contains({folder.volume, folder.index});
  }
  Status remove_stand_in(const fs::path& p) const override {
    std::lock_guard lock(mu_);
    removed_.push_back(p);
    return {};
  }
  // The folder `at` (which is there) stands for a junction from now on.
  void take_for_junction(const fs::path& at) {
    junctions_.insert(at);
    const auto folder = tndl::item_identity(at);
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    folders_.emplace(folder->volume, folder->index);
  }
  std::vector<fs::path> removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  std::set<fs::path> junctions_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> folders_;
  mutable std::mutex mu_;
  mutable std::vector<fs::path> removed_;
};

enum class LinkKind { Symlink, Junction };

void put_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "precious";
}

// A link planted at `at` that names a folder holding one precious file; the file's path.
fs::path plant(LinkKind kind, PlantedJunctions& hooks, const fs::path& at, const fs::path& victim) {
  if (kind == LinkKind::Junction) {
    put_file(at / "precious.txt");
    hooks.take_for_junction(at);
    return at / "precious.txt";
  }
  put_file(victim / "precious.txt");
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(victim, at);
  return victim / "precious.txt";
}

bool gone_as_link(LinkKind kind, const PlantedJunctions& hooks, const fs::path& at) {
  if (kind == LinkKind::Junction) return std::ranges::count(hooks.removed(), at) > 0;
  std::error_code ec;
  return fs::symlink_status(at, ec).type() == fs::file_type::not_found;
}

// Renames the held folder `from` to `to`, which stands for a path that leads elsewhere once the
// folder was checked; false when the test cannot go on. Windows keeps a held folder from being
// renamed: there the rename must fail, and the test ends.
bool move_held_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
#ifdef _WIN32
  EXPECT_TRUE(ec) << "a held folder was renamed";
  if (ec) return false;
#endif
  EXPECT_FALSE(ec) << ec.message();
  return !ec;
}

class OwnFoldersTest : public ::testing::TestWithParam<LinkKind> {
 protected:
  void SetUp() override {
    if (GetParam() != LinkKind::Symlink) return;
    // Wine makes no symbolic links: there only the junctions' stand-ins run.
    testing::ScratchDir probe;
    std::error_code ec;
    fs::create_directory_symlink(probe.path(), probe / "link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
};

TEST_P(OwnFoldersTest, SettingsFoldersGoAndWhatLinksNameStays) {
  const LinkKind kind = GetParam();
  testing::ScratchDir dir;
  PlantedJunctions hooks;
  const fs::path appdata = dir / "AppData";
  const fs::path temp = dir / "Temp";
  // Below a settings folder, at a further instance's folder, and below the temporary folder.
  put_file(appdata / "Tandrel" / "config.json");
  const fs::path below = plant(kind, hooks, appdata / "Tandrel" / "logs", dir / "victim-1");
  const fs::path at = plant(kind, hooks, appdata / "Tandrel-2", dir / "victim-2");
  put_file(temp / "Tandrel" / "clip-1" / "a.txt");
  const fs::path in_temp = plant(kind, hooks, temp / "Tandrel" / "clip-2", dir / "victim-3");
  put_file(appdata / "Tandrel Backups" / "f.txt");

  delete_settings_folders_in(appdata, {temp}, hooks, [](const HeldFolder&) { return true; });

  for (const fs::path& precious : {below, at, in_temp}) EXPECT_TRUE(fs::exists(precious)) << precious;
  EXPECT_TRUE(gone_as_link(kind, hooks, appdata / "Tandrel" / "logs"));
  EXPECT_TRUE(gone_as_link(kind, hooks, appdata / "Tandrel-2"));
  EXPECT_TRUE(gone_as_link(kind, hooks, temp / "Tandrel" / "clip-2"));
  EXPECT_FALSE(fs::exists(appdata / "Tandrel" / "config.json"));
  EXPECT_FALSE(fs::exists(temp / "Tandrel" / "clip-1"));
  EXPECT_TRUE(fs::exists(appdata / "Tandrel Backups" / "f.txt"));
}

// The temporary folder of SYSTEM is shared with every user: one of them plants a link named
// "Tandrel" there, or makes a folder of that name of their own.
TEST_P(OwnFoldersTest, TheTemporaryFolderIsALinkOrSomeoneElses) {
  const LinkKind kind = GetParam();
  testing::ScratchDir dir;
  PlantedJunctions hooks;
  const fs::path temp = dir / "Temp";
  const fs::path precious = plant(kind, hooks, temp / "Tandrel", dir / "victim");
  // No APPDATA (the machine account may have none): the temporary folder still goes.
  delete_settings_folders_in(std::nullopt, {temp}, hooks, [](const HeldFolder&) { return false; });
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(gone_as_link(kind, hooks, temp / "Tandrel"));

  // A real folder that is not ours is left as it is, links and all.
  testing::ScratchDir other;
  PlantedJunctions other_hooks;
  put_file(other / "Temp" / "Tandrel" / "a.txt");
  const fs::path inside = plant(kind, other_hooks, other / "Temp" / "Tandrel" / "clip", other / "victim");
  std::vector<ItemIdentity> asked;
  delete_settings_folders_in(std::nullopt, {other / "Temp"}, other_hooks, [&](const HeldFolder& held) {
    asked.push_back(held.identity().value_or(ItemIdentity{}));
    return false;
  });
  EXPECT_EQ(asked, std::vector<ItemIdentity>{item_identity(other / "Temp" / "Tandrel").value_or(ItemIdentity{})});
  EXPECT_TRUE(fs::exists(other / "Temp" / "Tandrel" / "a.txt"));
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_TRUE(other_hooks.removed().empty());
}

// Another user who may rename in the shared temporary folder swaps a folder of their own in at
// "Tandrel" once ours was judged there (as a junction to a folder of the administrators' could
// be judged and their own folder swapped back for the walk). The folder judged is the one
// emptied, through the handle it was judged by: theirs is never walked. Windows keeps the held
// folder from being renamed at all.
TEST(OwnTemporaryFolderTest, TheFolderJudgedIsTheFolderEmptied) {
  testing::ScratchDir dir;
  const fs::path temp = dir / "Temp";
  put_file(temp / "Tandrel" / "clip-1" / "a.txt");
  put_file(dir / "Theirs" / "clip" / "precious.txt");
  PlantedJunctions hooks;
  int asked = 0;
  bool swapped = false;
  delete_settings_folders_in(std::nullopt, {temp}, hooks, [&](const HeldFolder&) {
    ++asked;
    if (!move_held_folder(temp / "Tandrel", dir / "Judged")) return true;
    std::error_code ec;
    fs::rename(dir / "Theirs", temp / "Tandrel", ec);
    swapped = !ec;
    EXPECT_FALSE(ec) << ec.message();
    return true;
  });
  EXPECT_EQ(asked, 1);
  const fs::path theirs = swapped ? temp / "Tandrel" : dir / "Theirs";
  EXPECT_TRUE(fs::exists(theirs / "clip" / "precious.txt"));
  if (swapped) {
    EXPECT_FALSE(fs::exists(dir / "Judged" / "clip-1"));
  } else {
    EXPECT_FALSE(fs::exists(temp / "Tandrel"));
  }
}

TEST_P(OwnFoldersTest, AgentFoldersGoFromTheProgramFolder) {
  const LinkKind kind = GetParam();
  testing::ScratchDir dir;
  PlantedJunctions hooks;
  const fs::path program = dir / "Tandrel";
  put_file(program / "agent" / "config.json");
  const fs::path below = plant(kind, hooks, program / "agent" / "logs", dir / "victim-1");
  // What the agent put aside: a link it moved without following, and a folder with a link.
  const fs::path at = plant(kind, hooks, program / "agent.untrusted", dir / "victim-2");
  put_file(program / "agent.untrusted-2" / "config.json");
  const fs::path deeper = plant(kind, hooks, program / "agent.untrusted-2" / "logs", dir / "victim-3");
  put_file(program / "tandrel.exe");
  put_file(program / "agents" / "f.txt");

  // An install clears away what the agent put aside and keeps the agent's folder.
  remove_agent_folders(program, hooks, false);
  EXPECT_TRUE(fs::exists(program / "agent" / "config.json"));
  EXPECT_FALSE(fs::exists(program / "agent.untrusted-2" / "config.json"));
  // A removal takes the agent's folder too.
  remove_agent_folders(program, hooks, true);

  for (const fs::path& precious : {below, at, deeper}) EXPECT_TRUE(fs::exists(precious)) << precious;
  EXPECT_TRUE(gone_as_link(kind, hooks, program / "agent.untrusted"));
  EXPECT_FALSE(fs::exists(program / "agent" / "config.json"));
  EXPECT_FALSE(fs::exists(program / "agent.untrusted-2" / "config.json"));
  EXPECT_TRUE(fs::exists(program / "tandrel.exe"));
  EXPECT_TRUE(fs::exists(program / "agents" / "f.txt"));
}

INSTANTIATE_TEST_SUITE_P(Links, OwnFoldersTest, ::testing::Values(LinkKind::Symlink, LinkKind::Junction),
                         [](const ::testing::TestParamInfo<LinkKind>& p) {
                           return p.param == LinkKind::Symlink ? std::string("Symlink") : std::string("Junction");
                         });

// An uninstall removes from the program folder it held since its check: when the folder's path
// names another folder by then (renamed away, a folder or a junction put in its place), nothing
// of the setup's names goes there, and the folder held is emptied of the setup's files alone.
TEST(UninstallFolderTest, WhatGoesGoesFromTheHeldFolderWhateverItsPathNamesNow) {
  testing::ScratchDir dir;
  const fs::path program = dir / "Tandrel";
  for (const char* name : {"tandrel.exe", "README.md", "install.log", "notes.txt", "agent/config.json"}) {
    put_file(program / name);
  }
  auto held = hold_program_folder(program);
  ASSERT_TRUE(held);
  if (!move_held_folder(program, dir / "Moved")) return;
  const std::vector<std::string> theirs = {"tandrel.exe", "README.md", "install.log", "agent/keep.txt"};
  for (const auto& name : theirs) put_file(program / name);

  remove_agent_folders(*held, *system_file_hooks(), true);
  EXPECT_FALSE(remove_setup_files(*held, std::nullopt));
  remove_held_folder(std::move(*held));

  for (const auto& name : theirs) EXPECT_TRUE(fs::exists(program / name)) << name;
  for (const char* name : {"tandrel.exe", "README.md", "install.log", "agent"}) {
    EXPECT_FALSE(fs::exists(dir / "Moved" / name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "Moved" / "notes.txt"));
}

// The running program's own file stays for the deletion handed on; the folder goes once it is
// empty, and only while its name still names the folder held.
TEST(UninstallFolderTest, TheRunningFileStaysAndAnEmptiedFolderGoes) {
  testing::ScratchDir dir;
  const fs::path program = dir / "Tandrel";
  for (const char* name : {"tandrel.exe", "README.md"}) put_file(program / name);
  auto held = hold_program_folder(program);
  ASSERT_TRUE(held);
  EXPECT_FALSE(remove_setup_files(*held, fs::path("TANDREL.EXE")));
  EXPECT_TRUE(fs::exists(program / "tandrel.exe"));
  EXPECT_FALSE(fs::exists(program / "README.md"));
  EXPECT_FALSE(remove_setup_files(*held, std::nullopt));
  remove_held_folder(std::move(*held));
  EXPECT_FALSE(fs::exists(program));

  // Another empty folder put at the name meanwhile stays.
  fs::create_directories(program);
  held = hold_program_folder(program);
  ASSERT_TRUE(held);
  if (!move_held_folder(program, dir / "Moved")) return;
  fs::create_directories(program);
  remove_held_folder(std::move(*held));
  EXPECT_TRUE(fs::exists(program));
}

TEST(OwnFolderOwnerTest, OnlyThisUserAndAdministrators) {
  const std::string self = "S-1-5-21-1-2-3-1001";
  EXPECT_TRUE(owned_by_us_or_admins(self, self));
  EXPECT_TRUE(owned_by_us_or_admins(kSidSystem, self));
  EXPECT_TRUE(owned_by_us_or_admins(kSidAdministrators, self));
  EXPECT_TRUE(owned_by_us_or_admins(kSidTrustedInstaller, self));
  EXPECT_FALSE(owned_by_us_or_admins("S-1-5-21-1-2-3-1002", self));
  EXPECT_FALSE(owned_by_us_or_admins("S-1-5-32-545", self));
  EXPECT_FALSE(owned_by_us_or_admins("", ""));
}

}  // namespace
}  // namespace tndl::app::setup
