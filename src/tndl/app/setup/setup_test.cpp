// TNDL_TEST_USES_DESKTOP: it makes a TNDL_Tray window and the wizard's window.
// Installing and removing the program for real under Wine: a silent install into a test
// folder and the silent uninstall of that copy, read back from what they leave (the install
// log, the uninstall entry, the task, the shortcuts, the files), the refusals with their codes
// and texts, and the mends (a program file left behind fails the uninstall; only the program's
// own settings folders are deleted).
// Wine reads every folder as owned by the user, so the folder rules get their owners from an
// injected reader that answers as Windows does for folders only administrators can change.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tndl/app/portable/version.hpp"
#include "tndl/app/setup/install.hpp"
#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/portable/own_folders.hpp"
#include "tndl/app/setup/setup.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/app/testing/program_run.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/setup/dll_loading.hpp"
#include "tndl/win/setup/registry.hpp"
#include "tndl/win/setup/service.hpp"
#include "tndl/win/setup/shortcuts.hpp"
#include "tndl/win/setup/task.hpp"

namespace tndl::app::setup {
namespace {

using namespace std::chrono_literals;

// The real facts, but folders read as owned by Administrators with SYSTEM's full access.
class AdminOwnedFacts final : public WinFolderFacts {
 public:
  Result<FolderSecurity> security(const std::string&) override {
    return FolderSecurity{std::string(kSidAdministrators),
                          {{std::string(kSidSystem), kGenericAll, false}, {"S-1-5-32-545", 0x1200a9, false}}};
  }
};

// As AdminOwnedFacts, but a standard user made a folder on the way (the install folder or one
// above it): before the check (then it reads as theirs from the start), in the seconds after
// it (it and what lies below read as missing to the rules until setup finds it made), or only
// once the install has got to its folder step.
class TakenFolderFacts final : public WinFolderFacts {
 public:
  enum class When { Before, AfterTheCheck, AtTheFolderStep };
  TakenFolderFacts(std::filesystem::path taken, When when)
      : taken_path_(text_of(taken)), when_(when), taken_(when != When::AtTheFolderStep) {}
  Kind kind(const std::string& path) override {
    if (when_ == When::AfterTheCheck && path_in_folder(path, taken_path_)) return Kind::Missing;
    return WinFolderFacts::kind(path);
  }
  Result<FolderSecurity> security(const std::string& path) override {
    if (taken_ && same_folder(path, taken_path_)) return FolderSecurity{std::string(kUser), {}};
    return FolderSecurity{std::string(kSidAdministrators), {{std::string(kSidSystem), kGenericAll, false}}};
  }
  std::string account_name(const std::string& sid) override {
    return sid == kUser ? std::string("OFFICE-PC\\mallory") : WinFolderFacts::account_name(sid);
  }
  void take() { taken_ = true; }

  static constexpr std::string_view kUser = "S-1-5-21-1-2-3-1001";

 private:
  std::string taken_path_;
  When when_;
  std::atomic<bool> taken_;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::vector<std::string> log_texts(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find("\r\n", start);
    const std::string line = log.substr(start, end - start);
    const auto gap = line.find("  ");
    out.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Each test starts and ends without the program installed.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(L"C:\\tndl-setup-test-" + std::to_wstring(GetCurrentProcessId()));
    folder_ = root_ / L"Tandrel";
    clear();
  }
  void TearDown() override {
    clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void clear() {
    win::delete_reg_key(kUninstallKey);
    win::delete_task(kTaskName);
    (void)win::delete_service(kServiceName);
    for (auto f : {win::common_programs_folder(), win::public_desktop_folder()}) {
      if (f) DeleteFileW((*f / L"Tandrel.lnk").c_str());
    }
    // The delete-at-restart marks an uninstall leaves for the test folder.
    if (auto v = win::read_reg_multi_sz("SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations")) {
      if (auto kept = pending_renames_without(*v, text_of(root_))) {
        win::replace_reg_multi_sz("SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations", *kept);
      }
    }
  }
  SetupOptions options(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"/S", "--dir", text_of(folder_), "--for-user", "OFFICE-PC\\tester", "--no-service"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::get<SetupOptions>(parse_setup_args(args));
  }
  int install(const SetupOptions& o) {
    AdminOwnedFacts facts;
    return run_silent_setup(false, o, InstallSources{&facts, testing::tandrel_exe()});
  }

  std::filesystem::path root_;
  std::filesystem::path folder_;
};

TEST_F(SetupTest, SilentInstallLeavesEverythingAndSilentUninstallTakesItAway) {
  ASSERT_EQ(install(options({"--no-desktop-icon"})), kExitOk);

  // The files.
  const std::filesystem::path program = folder_ / L"tandrel.exe";
  ASSERT_TRUE(is_plain_file(program));
  EXPECT_EQ(std::filesystem::file_size(program), std::filesystem::file_size(testing::tandrel_exe()));
  EXPECT_EQ(read_file(folder_ / L"README.md"), program_documents()[0].bytes);
  EXPECT_TRUE(present(folder_ / L"USER-GUIDE.md"));
  EXPECT_FALSE(present(folder_ / L"tandrel.setup.tmp"));

  // The install log: the header made before the folder existed, each label, "Done".
  const std::string log = read_file(folder_ / L"install.log");
  ASSERT_TRUE(log.ends_with("\r\n"));
  auto texts = log_texts(log);
  std::erase_if(texts, [](const std::string& t) { return t.starts_with("WARNING: the firewall rules"); });
  EXPECT_EQ(texts, (std::vector<std::string>{"Tandrel 0.9.4 setup, for OFFICE-PC\\tester", "Stopping Tandrel",
                                             "Preparing the folder", "Copying the program",
                                             "Firewall rules (Private and Domain networks)", "Start when you sign in",
                                             "Shortcuts", "Entry in Settings > Apps", "Done"}));
  EXPECT_EQ(log.substr(4, 1), "-");

  // The uninstall entry, read back as the next setup reads it.
  const auto state = read_install_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(same_folder(state->location, text_of(folder_)));
  EXPECT_EQ(state->version, std::string(kVersion));
  EXPECT_EQ(state->autostart, Choice::Yes);
  EXPECT_EQ(state->service, Choice::No);
  EXPECT_EQ(state->start_menu, Choice::Yes);
  EXPECT_EQ(state->desktop_icon, Choice::No);
  EXPECT_EQ(win::read_reg_string(kUninstallKey, "UninstallString"), "\"" + text_of(program) + "\" --uninstall");
  EXPECT_EQ(win::read_reg_string(kUninstallKey, "InstallDate")->size(), 8u);
  EXPECT_EQ(win::read_reg_dword(kUninstallKey, "EstimatedSize"),
            estimated_size_kib(std::filesystem::file_size(program)));

  // The task is registered. (Wine's scheduler keeps neither a task's triggers nor its
  // action's command when it gives the XML back; the XML itself is tested byte for byte
  // natively.)
  const auto xml = win::task_xml(kTaskName);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<Description>Starts Tandrel (one keyboard"), std::string::npos) << *xml;

  // The Start-menu shortcut only.
  ASSERT_TRUE(win::common_programs_folder());
  EXPECT_TRUE(present(*win::common_programs_folder() / L"Tandrel.lnk"));
  EXPECT_FALSE(present(*win::public_desktop_folder() / L"Tandrel.lnk"));
  EXPECT_FALSE(win::service_command_line(kServiceName));

  // The installed program removes itself: everything goes, its own file after it ended.
  testing::ProgramRun run({"--uninstall", "/S"}, root_ / L"out", program);
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.wait_exit(60s), 0u) << run.stderr_text();
  for (const char* label : {"Stopping Tandrel", "Start at sign-in", "Firewall rules", "Shortcuts",
                            "Entry in Settings > Apps", "Program files", "Done"}) {
    EXPECT_NE(run.stderr_text().find(label), std::string::npos) << label;
  }
  EXPECT_FALSE(read_install_state());
  EXPECT_FALSE(win::task_xml(kTaskName));
  EXPECT_FALSE(present(*win::common_programs_folder() / L"Tandrel.lnk"));
  EXPECT_FALSE(present(folder_ / L"README.md"));
  EXPECT_FALSE(present(folder_ / L"install.log"));
  // The command interpreter deletes the ended program and then the folder.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (present(folder_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(present(program));
  EXPECT_FALSE(present(folder_));
  // ... and Windows would delete both at the next restart too.
  const auto pending = win::read_reg_multi_sz("SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                              "PendingFileRenameOperations");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending_renames_without(*pending, text_of(folder_)).has_value());

  // Nothing left to remove.
  testing::ProgramRun again({"--uninstall", "/S", "--dir", text_of(folder_)}, root_ / L"out2");
  ASSERT_EQ(again.wait_exit(60s), 4u);
  EXPECT_EQ(again.stderr_text(), "Tandrel is not installed here\n");
}

TEST_F(SetupTest, ReinstallKeepsTheRecordedChoicesAndUninstallFromOutsideDeletesDirectly) {
  ASSERT_EQ(install(options({"--no-autostart", "--no-start-menu"})), kExitOk);
  // Nothing given the second time: the recorded choices hold.
  SetupOptions o = options();
  ASSERT_EQ(install(o), kExitOk);
  const auto state = read_install_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->autostart, Choice::No);
  EXPECT_EQ(state->start_menu, Choice::No);
  EXPECT_EQ(state->desktop_icon, Choice::Yes);
  EXPECT_TRUE(win::task_xml(kTaskName)) << "the task stays, without the sign-in start";
  EXPECT_NE(read_file(folder_ / L"install.log").find("Start from the shortcuts"), std::string::npos);

  // A user's own file stays, and with it the folder; everything of setup's goes.
  { std::ofstream(folder_ / L"notes.txt") << "mine"; }
  SetupOptions u;
  u.silent = true;
  u.dir = text_of(folder_);
  EXPECT_EQ(run_silent_setup(true, u, {}), kExitOk);
  EXPECT_FALSE(present(folder_ / L"tandrel.exe"));
  EXPECT_TRUE(present(folder_ / L"notes.txt"));
  EXPECT_FALSE(read_install_state());
}

// A folder named on the command line that this PC's record does not name is removed only where
// only administrators may change it: a process of the user could start the uninstall, name a
// folder of its own and put a junction in its place while the program's files are removed. So
// it is when the uninstall runs elevated over the user's rights, and when it runs as SYSTEM (a
// deployment tool's silent uninstall), whose token has no everyday one linked to it. Every
// folder above reads as the administrators' here: what refuses is the folder's own judgement.
TEST_F(SetupTest, AnUninstallOfAFolderTheRecordDoesNotNameTouchesNothing) {
  ASSERT_EQ(install(options()), kExitOk);
  // A copy in a folder of its own, which the user may change (as every folder here is one to
  // this process).
  const auto other = root_ / L"Other";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(std::filesystem::copy_file(testing::tandrel_exe(), other / L"tandrel.exe"));
  { std::ofstream(other / L"README.md") << "theirs"; }
  struct Reset {
    ~Reset() { folder_detail::take_process_rights(std::nullopt); }
  } reset;
  AdminOwnedFacts admin;
  SetupOptions u;
  u.silent = true;
  u.dir = text_of(other);
  for (const ProcessRights rights : {ProcessRights::elevated, ProcessRights::unfiltered}) {
    SCOPED_TRACE(rights == ProcessRights::elevated ? "elevated" : "as SYSTEM");
    folder_detail::take_process_rights(rights);
    EXPECT_FALSE(installed_program_folder(u, &admin));
    EXPECT_EQ(run_silent_setup(true, u, InstallSources{&admin, std::nullopt}), kExitNotInstalled);
    EXPECT_TRUE(present(other / L"tandrel.exe"));
    EXPECT_TRUE(present(other / L"README.md"));
    // The installed copy was not touched either.
    EXPECT_TRUE(read_install_state());
    EXPECT_TRUE(present(folder_ / L"tandrel.exe"));
    EXPECT_TRUE(win::task_xml(kTaskName));

    // The folder the record names is found, named or not.
    SetupOptions named = u;
    named.dir = text_of(folder_);
    ASSERT_TRUE(installed_program_path(named));
    EXPECT_EQ(normalized_path_text(*installed_program_path(named)), normalized_path_text(text_of(folder_)));
    named.dir.reset();
    ASSERT_TRUE(installed_program_path(named));
    EXPECT_EQ(normalized_path_text(*installed_program_path(named)), normalized_path_text(text_of(folder_)));
  }
}

// A program file that can be neither deleted nor handed on makes the silent uninstall fail.
TEST_F(SetupTest, UninstallThatLeavesTheProgramBehindFails) {
  ASSERT_EQ(install(options()), kExitOk);
  HANDLE held = CreateFileW((folder_ / L"tandrel.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto first = hold_program_folder(folder_);
  ASSERT_TRUE(first);
  const auto st = uninstall_program(std::move(*first), text_of(folder_), [](std::string_view) {});
  CloseHandle(held);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("tandrel.exe could not be deleted"), std::string::npos) << st.error().text();
  // Once the file is free it goes. (The first try took the install record with it: a silent
  // uninstall naming the folder then takes it only where only administrators may change it, as
  // an installed copy's folder is on a PC but no folder of this test is.)
  auto second = hold_program_folder(folder_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(uninstall_program(std::move(*second), text_of(folder_), [](std::string_view) {}));
  EXPECT_FALSE(present(folder_ / L"tandrel.exe"));
}

// The uninstall holds the folder it checked until it ends and removes relative to it: a process
// of the user that renames the folder away at any step, to put a folder of its own (or a junction
// to one) in its place, gets nothing, and nothing of the setup's names is deleted there.
TEST_F(SetupTest, TheUninstallRemovesOnlyFromTheFolderItHolds) {
  ASSERT_EQ(install(options()), kExitOk);
  SetupOptions u;
  u.silent = true;
  u.dir = text_of(folder_);
  auto installed = installed_program_folder(u);
  ASSERT_TRUE(installed);
  const auto moved = root_ / L"Moved";
  std::vector<std::string> swapped_at;
  const auto swap = [&](std::string_view step) {
    if (!MoveFileExW(folder_.c_str(), moved.c_str(), 0)) return;
    swapped_at.emplace_back(step);
    // The folder of the user's in its place, with files of the names setup gives its own.
    std::filesystem::create_directories(folder_ / L"agent");
    for (const wchar_t* name : {L"tandrel.exe", L"README.md", L"install.log", L"agent\\keep.txt"}) {
      std::ofstream(folder_ / name) << "theirs";
    }
  };
  EXPECT_TRUE(uninstall_program(std::move(installed->held), installed->text, swap));
  EXPECT_EQ(swapped_at, std::vector<std::string>{}) << "the folder was renamed away while the uninstall held it";
  if (!swapped_at.empty()) {
    for (const wchar_t* name : {L"tandrel.exe", L"README.md", L"install.log", L"agent\\keep.txt"}) {
      EXPECT_TRUE(present(folder_ / name)) << text_of(folder_ / name);
    }
  }
  // What the uninstall held is gone, the folder with it.
  EXPECT_FALSE(present(moved));
  if (swapped_at.empty()) {
    EXPECT_FALSE(present(folder_));
  }
  EXPECT_FALSE(read_install_state());
}

// As AdminOwnedFacts (this system's own access lists do not say who may change a folder), but
// every user may change the folder given; the folders asked about are kept.
class UsersMayChange final : public WinFolderFacts {
 public:
  explicit UsersMayChange(std::optional<std::filesystem::path> folder = std::nullopt)
      : folder_(folder ? text_of(*folder) : std::string()) {}
  Result<FolderSecurity> security(const std::string& path) override {
    asked.push_back(normalized_path_text(path));
    FolderSecurity security{std::string(kSidAdministrators),
                            {{std::string(kSidSystem), kGenericAll, false}, {"S-1-5-32-545", 0x1200a9, false}}};
    if (!folder_.empty() && same_folder(path, folder_)) {
      security.entries.push_back({"S-1-5-32-545", 0x1301bf /* modify */, false});
    }
    return security;
  }
  std::vector<std::string> asked;

 private:
  std::string folder_;
};

// A folder named with --dir that nothing records is uninstalled only where nobody but
// administrators may rename a folder above it: what is left for deletion once the uninstall
// has ended goes by path, and a user who may rename a parent could put another folder there.
// (This system's access lists never let an unrecorded folder pass its own check, so what is
// shown here is that every folder above is judged, and that one users may change refuses.)
TEST_F(SetupTest, AnUnrecordedFolderIsUninstalledOnlyBelowFoldersOnlyAdministratorsMayChange) {
  ASSERT_EQ(install(options()), kExitOk);
  clear();  // the copy stays, nothing records it
  ASSERT_FALSE(read_install_state());
  SetupOptions u;
  u.silent = true;
  u.dir = text_of(folder_);
  UsersMayChange above(root_);
  EXPECT_FALSE(installed_program_folder(u, &above)) << "found below a folder users may rename";
  UsersMayChange none;
  (void)installed_program_folder(u, &none);
  const std::string drive = normalized_path_text(text_of(root_.root_path()));
  EXPECT_EQ(none.asked, (std::vector<std::string>{normalized_path_text(text_of(root_)), drive}));
  // The recorded folder was judged with its parents at install.
  ASSERT_EQ(install(options()), kExitOk);
  UsersMayChange recorded(root_);
  EXPECT_TRUE(installed_program_folder(u, &recorded));
  EXPECT_EQ(recorded.asked, std::vector<std::string>{});
}

// The Logs folder of Windows, where an elevated setup keeps its error log (made when this
// Wine prefix has none, as every Windows has one).
std::filesystem::path windows_logs_folder() {
  wchar_t windows[MAX_PATH + 1];
  const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  const std::filesystem::path logs = std::filesystem::path(std::wstring(windows, n)) / L"Logs";
  std::filesystem::create_directories(logs);
  return logs;
}

TEST_F(SetupTest, RefusalsGiveTheirCodesAndReachTheSetupLog) {
  // Setup runs elevated here: its log is in the Logs folder of Windows, which only
  // administrators can change (as the facts say).
  AdminOwnedFacts facts;
  const std::filesystem::path logs = windows_logs_folder();
  const auto found = setup_log_path(true, facts);
  ASSERT_TRUE(found.has_value());
  const std::filesystem::path setup_log = *found;
  EXPECT_EQ(setup_log, logs / L"Tandrel-setup.log");
  const auto before = read_file(setup_log).size();

  // A folder with a file of its own is refused before anything is done.
  std::filesystem::create_directories(folder_);
  { std::ofstream(folder_ / L"notes.txt") << "mine"; }
  EXPECT_EQ(install(options()), kExitFolderRefused);
  // With a leftover program it passes the rules, and the install stops at the foreign file.
  { std::ofstream(folder_ / L"tandrel.exe") << "old"; }
  EXPECT_EQ(install(options()), kExitFailed);
  EXPECT_NE(read_file(folder_ / L"install.log").find("ERROR: the folder holds \"notes.txt\""), std::string::npos);
  EXPECT_EQ(read_file(folder_ / L"tandrel.exe"), "old") << "nothing was copied";
  std::filesystem::remove(folder_ / L"notes.txt");
  ASSERT_EQ(install(options()), kExitOk);

  // Installed: every other folder is refused.
  SetupOptions elsewhere = options();
  elsewhere.dir = text_of(root_ / L"Other");
  EXPECT_EQ(install(elsewhere), kExitFolderRefused);

  const std::string added = read_file(setup_log).substr(before);
  EXPECT_NE(added.find("  That folder is not empty: choose a new folder or an empty one.\r\n"), std::string::npos);
  EXPECT_NE(added.find("  setup failed: the folder holds \"notes.txt\""), std::string::npos);
  EXPECT_NE(added.find("  Tandrel is installed in "), std::string::npos);
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 3);

  // Options and roles through the real program.
  testing::ProgramRun bad({"--setup", "/S", "--dir"}, root_ / L"out");
  ASSERT_EQ(bad.wait_exit(30s), 2u);
  EXPECT_EQ(bad.stderr_text(), "--dir needs a folder\n");
  testing::ProgramRun unknown({"--uninstall", "/S", "--Silent"}, root_ / L"out2");
  ASSERT_EQ(unknown.wait_exit(30s), 2u);
  EXPECT_EQ(unknown.stderr_text(), "unknown setup option --Silent\n");
}

// The folder the program runs from must be one no standard user can change: not one they
// made before setup, nor one they made while setup waited for the service and the app, nor
// one taken over before its permissions are set.
TEST_F(SetupTest, AFolderAStandardUserMadeIsNotTakenOver) {
  AdminOwnedFacts admin;
  const auto refusal = [&](const std::filesystem::path& taken) {
    return text_of(taken) +
           " can be changed by OFFICE-PC\\mallory, who is not an administrator. The program runs with full rights "
           "from here, so choose a folder only administrators can change (like " +
           default_install_folder(admin) + ").";
  };
  std::filesystem::create_directories(folder_);
  {
    TakenFolderFacts facts(folder_, TakenFolderFacts::When::Before);
    EXPECT_EQ(run_silent_setup(false, options(), InstallSources{&facts, testing::tandrel_exe()}), kExitFolderRefused);
  }
  struct Case {
    const char* what;
    std::filesystem::path taken;
    TakenFolderFacts::When when;
  };
  const Case cases[] = {
      {"the folder above, made after the check", root_, TakenFolderFacts::When::AfterTheCheck},
      {"the folder, taken at the folder step", folder_, TakenFolderFacts::When::AtTheFolderStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    std::filesystem::create_directories(c.taken);
    TakenFolderFacts facts(c.taken, c.when);
    std::vector<std::string> lines;
    const auto st = install_with_log(
        resolve_for_user(options(), std::nullopt, text_of(folder_), std::nullopt, "OFFICE-PC\\tester"), kVersion,
        program_documents(),
        [&](std::string_view line) {
          lines.emplace_back(line);
          if (line == "Preparing the folder") facts.take();
        },
        InstallSources{&facts, testing::tandrel_exe()});
    if (st) {
      ADD_FAILURE() << "the folder was taken over";
      continue;
    }
    EXPECT_EQ(st.error().text(), refusal(c.taken));
    EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "ERROR: " + refusal(c.taken));
    EXPECT_EQ(std::ranges::count(lines, std::string("Copying the program")), 0);
    EXPECT_FALSE(present(folder_ / L"tandrel.exe"));
  }
}

// Earlier agents put an agent folder they could not trust aside in the program folder: setup
// takes it for its own, clears it away at an install and with the rest at a removal.
TEST_F(SetupTest, AgentFoldersPutAsideAreSetupsOwn) {
  for (const wchar_t* name : {L"agent", L"agent.untrusted", L"agent.untrusted-2"}) {
    std::filesystem::create_directories(folder_ / name / L"logs");
    std::ofstream(folder_ / name / L"config.json") << "{}";
  }
  std::ofstream(folder_ / L"tandrel.exe") << "old";
  ASSERT_EQ(install(options()), kExitOk);
  EXPECT_TRUE(present(folder_ / L"agent" / L"config.json"));
  EXPECT_FALSE(present(folder_ / L"agent.untrusted"));
  EXPECT_FALSE(present(folder_ / L"agent.untrusted-2"));

  std::filesystem::create_directories(folder_ / L"agent.untrusted" / L"logs");
  SetupOptions u;
  u.silent = true;
  u.dir = text_of(folder_);
  EXPECT_EQ(run_silent_setup(true, u, {}), kExitOk);
  EXPECT_FALSE(present(folder_)) << "the folder is left empty and goes";
}

// Only the program's own settings folders go: a folder of the user's whose name starts with
// the same word stays. The clipboard cache in the temporary folder, made by this user, goes
// too. (Wine makes no links: links planted at and below these folders are tested natively.)
TEST_F(SetupTest, DeletingTheSettingsKeepsTheUsersOwnFolders) {
  const std::filesystem::path appdata = root_ / L"AppData";
  for (const wchar_t* name : {L"Tandrel", L"Tandrel-2", L"Tandrel Backups", L"TandrelNotes"}) {
    std::filesystem::create_directories(appdata / name);
    std::ofstream(appdata / name / L"f.txt") << "x";
  }
  const std::filesystem::path temp = root_ / L"Temp";
  std::filesystem::create_directories(temp / L"Tandrel" / L"clip-1");
  std::ofstream(temp / L"Tandrel" / L"clip-1" / L"a.txt") << "x";
  delete_settings_folders(UserFolders{appdata, {temp}});
  EXPECT_FALSE(present(temp / L"Tandrel"));
  EXPECT_FALSE(present(appdata / L"Tandrel"));
  EXPECT_FALSE(present(appdata / L"Tandrel-2"));
  EXPECT_TRUE(present(appdata / L"Tandrel Backups" / L"f.txt"));
  EXPECT_TRUE(present(appdata / L"TandrelNotes" / L"f.txt"));
}

// An elevated setup runs with the environment of the user who started it, whose temporary
// folder that user controls (and Windows' Temp, where anyone may put the name first): its
// error log goes only where only administrators can write, and never through a link.
TEST_F(SetupTest, AnElevatedSetupLogsOnlyWhereOnlyAdministratorsWriteAndNeverThroughALink) {
  const std::filesystem::path temp = root_ / L"UserTemp";
  std::filesystem::create_directories(temp);
  wchar_t had[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(L"TMP", had, MAX_PATH * 2);
  const std::optional<std::wstring> old_tmp = n != 0 && n < MAX_PATH * 2 ? std::optional(std::wstring(had, n)) : std::nullopt;
  SetEnvironmentVariableW(L"TMP", (temp.native() + L"\\").c_str());
  // The Logs folder is one a standard user could change: no log at all.
  TakenFolderFacts taken(windows_logs_folder(), TakenFolderFacts::When::Before);
  EXPECT_EQ(setup_log_path(true, taken), std::nullopt);
  report_setup_error("refused here", &taken);
  // Without elevation the log is the user's own, in the temporary folder.
  AdminOwnedFacts admin;
  const auto own = setup_log_path(false, admin);
  SetEnvironmentVariableW(L"TMP", old_tmp ? old_tmp->c_str() : nullptr);
  EXPECT_FALSE(present(temp / L"Tandrel-setup.log"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, temp / L"Tandrel-setup.log");

  // A second name of another file (a hard link) is refused, and that file is left as it was.
  const std::filesystem::path target = root_ / L"system-file.dat";
  { std::ofstream(target) << "keep"; }
  const std::filesystem::path planted = root_ / L"Tandrel-setup.log";
  ASSERT_TRUE(CreateHardLinkW(planted.c_str(), target.c_str(), nullptr));
  auto refused = append_setup_log(planted, "x\r\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the setup log has more than one name");
  EXPECT_EQ(read_file(target), "keep");
  // A file of its own takes the lines.
  const std::filesystem::path plain = root_ / L"plain.log";
  ASSERT_TRUE(append_setup_log(plain, "one\r\n").has_value());
  ASSERT_TRUE(append_setup_log(plain, "two\r\n").has_value());
  EXPECT_EQ(read_file(plain), "one\r\ntwo\r\n");
}

// Setup's folder rules and its proposed folder take the Windows folder, the public profile and
// Program Files from the system, not from the environment of the user who started it.
TEST_F(SetupTest, TheFolderRulesTakeTheSystemsFoldersNotTheEnvironments) {
  WinFolderFacts facts;
  const auto windows = facts.system_value("SystemRoot");
  const auto program_files = facts.system_value("ProgramW6432");
  const auto pub = facts.system_value("PUBLIC");
  ASSERT_TRUE(windows && program_files && pub);
  const std::wstring elsewhere = (root_ / L"Elsewhere").native();
  struct Saved {
    const wchar_t* name;
    std::optional<std::wstring> value;
  };
  std::vector<Saved> saved;
  for (const wchar_t* name : {L"SystemRoot", L"SystemDrive", L"PUBLIC", L"ProgramW6432", L"ProgramFiles"}) {
    wchar_t had[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(name, had, MAX_PATH * 2);
    saved.push_back({name, n != 0 && n < MAX_PATH * 2 ? std::optional(std::wstring(had, n)) : std::nullopt});
    SetEnvironmentVariableW(name, std::wstring(name) == L"SystemDrive" ? L"Q:" : elsewhere.c_str());
  }
  const auto root_value = facts.system_value("SystemRoot");
  const auto drive_value = facts.system_value("SystemDrive");
  const auto files_value = facts.system_value("ProgramFiles");
  const auto w6432_value = facts.system_value("ProgramW6432");
  const auto public_value = facts.system_value("PUBLIC");
  const std::string proposed = default_install_folder(facts);
  AdminOwnedFacts admin;
  const auto in_windows = check_install_folder(*windows + "\\Tandrel", std::nullopt, admin);
  for (const Saved& s : saved) SetEnvironmentVariableW(s.name, s.value ? s.value->c_str() : nullptr);

  EXPECT_EQ(root_value, windows);
  EXPECT_EQ(drive_value, windows->substr(0, 2));
  EXPECT_EQ(files_value, program_files);
  EXPECT_EQ(w6432_value, program_files);
  EXPECT_EQ(public_value, pub);
  EXPECT_EQ(proposed, *program_files + "\\Tandrel");
  EXPECT_EQ(in_windows, std::optional<std::string>("Not inside the Windows folder."));
}

// An elevated purge runs with the environment of the user who started it: the folders it
// empties are the ones the system keeps for the process's user, whatever APPDATA, TMP and
// TEMP say.
TEST_F(SetupTest, ThePurgeTakesTheUsersFoldersFromTheSystemNotTheEnvironment) {
  const std::filesystem::path decoy = root_ / L"Decoy";
  const auto system = users_folders();
  ASSERT_TRUE(system.appdata.has_value());
  ASSERT_FALSE(system.temps.empty());
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved;
  for (const wchar_t* name : {L"APPDATA", L"TMP", L"TEMP"}) {
    wchar_t had[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(name, had, MAX_PATH * 2);
    saved.emplace_back(name, n != 0 && n < MAX_PATH * 2 ? std::optional<std::wstring>(std::wstring(had, n))
                                                        : std::nullopt);
    SetEnvironmentVariableW(name, decoy.c_str());
  }
  const auto chosen = users_folders();
  for (const auto& [name, value] : saved) SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  EXPECT_EQ(chosen.appdata, system.appdata);
  EXPECT_EQ(chosen.temps, system.temps);
  EXPECT_NE(chosen.appdata, std::optional<std::filesystem::path>(decoy));
  for (const auto& temp : chosen.temps) EXPECT_NE(temp, decoy);
  EXPECT_EQ(chosen.temps.front().filename(), std::filesystem::path(L"Temp"));
}

// An elevated removal runs with the environment of the user who started it: the command
// interpreter that deletes the ended program comes from the system folder the system names,
// not from a SystemRoot the user set. (Wine gives every new process its own SystemRoot, so
// the hand-over is run here, in the process whose environment says otherwise.)
TEST_F(SetupTest, TheRemovalTakesTheInterpreterFromTheSystemFolder) {
  std::filesystem::create_directories(folder_);
  { std::ofstream(folder_ / L"tandrel.exe") << "ended"; }
  const std::filesystem::path elsewhere = root_ / L"NotWindows";
  std::filesystem::create_directories(elsewhere / L"System32");
  wchar_t old[MAX_PATH + 1];
  const DWORD had = GetEnvironmentVariableW(L"SystemRoot", old, MAX_PATH + 1);
  SetEnvironmentVariableW(L"SystemRoot", elsewhere.c_str());
  const auto st = hand_on_deletion(folder_ / L"tandrel.exe", text_of(folder_));
  SetEnvironmentVariableW(L"SystemRoot", had != 0 && had <= MAX_PATH ? old : nullptr);
  ASSERT_TRUE(st) << st.error().text();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (present(folder_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(present(folder_)) << "no command interpreter deleted the program and its folder";
}

// Closing the wizard on its first page exits with 1; the remove wizard with nothing installed
// says so and exits with 4.
TEST_F(SetupTest, WizardWithoutSuccessAndRemoveWithNothingInstalled) {
  testing::ProgramRun wizard({"--setup"}, root_ / L"out");
  HWND window = nullptr;
  for (int i = 0; i < 300 && window == nullptr; ++i) {
    std::this_thread::sleep_for(100ms);
    HWND w = FindWindowW(nullptr, L"Tandrel Setup");
    DWORD pid = 0;
    if (w != nullptr) GetWindowThreadProcessId(w, &pid);
    if (pid == wizard.pid()) window = w;
  }
  ASSERT_NE(window, nullptr);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(wizard.wait_exit(30s), 1u);

  testing::ProgramRun remove({"--uninstall", "--dir", text_of(folder_)}, root_ / L"out2");
  EXPECT_EQ(testing::close_next_box(remove.pid(), 30s, L"Remove Tandrel"), "Tandrel is not installed on this PC.");
  EXPECT_EQ(remove.wait_exit(30s), 4u);
}

// Only a copy running from the folder is asked to quit: the tray window of a copy elsewhere
// (here the test's own) gets no message, and the folder's copy is ended.
TEST_F(SetupTest, QuitGoesOnlyToTheCopiesOfTheFolder) {
  std::filesystem::create_directories(folder_);
  const std::filesystem::path copy = folder_ / L"tandrel-helper.exe";
  ASSERT_TRUE(CopyFileW((testing::tandrel_exe().parent_path() / L"latency_target.exe").c_str(), copy.c_str(), FALSE));
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TNDL_Tray";
  RegisterClassW(&wc);
  HWND decoy = CreateWindowExW(0, L"TNDL_Tray", L"Tandrel tray", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(decoy, nullptr);
  testing::ProgramRun run({}, root_ / L"out-quit", copy);
  ASSERT_TRUE(run.started());
  std::vector<DWORD> found;
  for (int i = 0; i < 100 && found.empty(); ++i) {
    found = find_running_copies(text_of(folder_));
    if (found.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(found, std::vector<DWORD>{run.pid()});
  // The caller is never one of the copies, even when it runs from the folder asked about.
  EXPECT_EQ(std::ranges::count(find_running_copies(text_of(testing::tandrel_exe().parent_path())), GetCurrentProcessId()), 0);

  ask_running_copy_to_quit(text_of(folder_));
  EXPECT_TRUE(run.wait_exit(5000ms).has_value());
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, decoy, WM_APP + 0x21, WM_APP + 0x21, PM_REMOVE)) << "another folder's copy was asked to quit";
  DestroyWindow(decoy);
}

// The RGB pixels of a page picture, whose PNG keeps the rows in stored deflate blocks.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rows;  // each row: the filter byte, then 3 bytes a pixel
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t o = std::size_t{y} * (1 + 3 * std::size_t{width}) + 1 + 3 * std::size_t{x};
    return {std::uint8_t(rows[o]), std::uint8_t(rows[o + 1]), std::uint8_t(rows[o + 2])};
  }
};
std::optional<Picture> read_picture(const std::string& png) {
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  Picture p;
  std::string stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = u32(at);
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      p.width = u32(at + 8);
      p.height = u32(at + 12);
    }
    if (type == "IDAT") stream += png.substr(at + 8, length);
    at += 12 + std::size_t{length};
  }
  for (std::size_t at = 2; at + 5 <= stream.size();) {
    const bool last = (stream[at] & 1) != 0;
    const std::size_t length = std::uint8_t(stream[at + 1]) | std::size_t(std::uint8_t(stream[at + 2])) << 8;
    p.rows += stream.substr(at + 5, length);
    at += 5 + length;
    if (last) break;
  }
  if (p.width == 0 || p.rows.size() != std::size_t{p.height} * (1 + 3 * std::size_t{p.width})) return std::nullopt;
  return p;
}

// The text inside the cards of a page keeps off the card's inner margin of 18 on the right.
// The page's cards span the page area: from 32 after the step panel (220 wide) to 32 before
// the window's right edge, above the bottom bar (68 high); a row crosses a card where the
// pixel just inside its left edge is not the page's own fill.
void expect_text_inside_cards(const Picture& p, const std::string& page) {
  const std::uint32_t left = 220 + 32;
  const std::uint32_t right = p.width - 32;  // one past the border
  std::uint32_t rows_looked_at = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first_text;
  auto in_card = [&](std::uint32_t row) { return p.at(left + 4, row) != p.at(left - 12, row); };
  for (std::uint32_t y = 14; y + 14 < p.height - 68; ++y) {  // above the bottom bar
    // Only rows clear of the rounded corners (radius 14).
    bool clear = true;
    for (std::uint32_t r = y - 14; r <= y + 14; ++r) clear = clear && in_card(r);
    if (!clear) continue;
    ++rows_looked_at;
    for (std::uint32_t x = right - 18; x < right - 1 && !first_text; ++x) {
      if (p.at(x, y) != p.at(left + 4, y)) first_text = {x, y};
    }
  }
  EXPECT_GT(rows_looked_at, 0u) << page << ": no card found";
  EXPECT_FALSE(first_text) << page << ": text in the card's margin at (" << first_text->first << ", "
                           << first_text->second << ")";
}

// "--setup-preview DIR" writes the five install pages, none for the progress page, replacing
// files of an earlier run, and says where; a page that cannot be written is reported with the
// system's reason and the others are still written.
TEST_F(SetupTest, SetupPreviewWritesItsFivePages) {
  const std::filesystem::path dir = root_ / L"preview";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / L"setup-2-folder.png") << "old"; }
  const std::filesystem::path blocked = dir / L"setup-3-options.png";
  std::filesystem::create_directories(blocked);
  const auto why = tndl::write_file(blocked, "x");
  ASSERT_FALSE(why);
  testing::ProgramRun run({"--setup-preview", text_of(dir)}, root_ / L"out");
  ASSERT_EQ(run.wait_exit(120s), 0u) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "saved to " + text_of(dir) + "\n");
  EXPECT_EQ(run.stderr_text(), text_of(blocked) + ": " + why.error().text() + "\n");
  std::set<std::wstring> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().native());
    if (e.path() == blocked) continue;
    EXPECT_EQ(read_file(e.path()).substr(0, 8), "\x89PNG\r\n\x1a\n") << e.path().string();
  }
  EXPECT_EQ(names, (std::set<std::wstring>{L"setup-1-welcome.png", L"setup-2-folder.png", L"setup-3-options.png",
                                           L"setup-4-ready.png", L"setup-5-finish.png"}));
  for (const wchar_t* page : {L"setup-1-welcome.png", L"setup-5-finish.png"}) {
    const auto picture = read_picture(read_file(dir / page));
    ASSERT_TRUE(picture) << text_of(page);
    expect_text_inside_cards(*picture, text_of(page));
  }
}

// The names of the DLLs in the import table of a PE32+ file.
std::vector<std::string> imported_dlls(const std::string& pe) {
  auto u16 = [&](std::size_t at) { return at + 2 <= pe.size() ? std::uint32_t(std::uint8_t(pe[at]) | std::uint8_t(pe[at + 1]) << 8) : 0u; };
  auto u32 = [&](std::size_t at) { return at + 4 <= pe.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
  const std::size_t nt = u32(0x3C);
  const std::size_t coff = nt + 4;
  const std::size_t optional = coff + 20;
  if (pe.compare(nt, 4, std::string("PE\0\0", 4)) != 0 || u16(optional) != 0x20B) return {};
  const std::uint32_t import_rva = u32(optional + 112 + 8);
  const std::size_t sections = optional + u16(coff + 16);
  auto offset_of = [&](std::uint32_t rva) -> std::size_t {
    for (std::size_t i = 0; i < u16(coff + 2); ++i) {
      const std::size_t s = sections + i * 40;
      const std::uint32_t va = u32(s + 12), size = u32(s + 8), raw = u32(s + 20);
      if (rva >= va && rva < va + size) return raw + (rva - va);
    }
    return pe.size();
  };
  std::vector<std::string> out;
  for (std::size_t d = offset_of(import_rva); d + 20 <= pe.size() && u32(d + 12) != 0; d += 20) {
    const std::size_t name = offset_of(u32(d + 12));
    if (name < pe.size()) out.push_back(lower_text(std::string(pe.c_str() + name)));
  }
  return out;
}

// Setup copies its own program file from a handle it holds; the file must be the image that
// runs. These run the check on this test program's own image.
class HeldProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::path(L"C:\\tndl-held-test-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // A copy of this test program's file, with `change` applied to its bytes.
  std::filesystem::path copy_of_self(const std::wstring& name, const std::function<void(std::string&)>& change) {
    auto self = current_executable();
    EXPECT_TRUE(self);
    std::string bytes = read_file(*self);
    change(bytes);
    const std::filesystem::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path folder_;
};

// The file offset of a byte in the middle of the code section.
std::size_t code_byte(const std::string& pe) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pe.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pe.data() + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (std::string_view(reinterpret_cast<const char*>(section->Name), 5) == ".text") {
      return section->PointerToRawData + section->SizeOfRawData / 2;
    }
  }
  ADD_FAILURE() << "no code section";
  return 0;
}

TEST_F(HeldProgramTest, OnlyTheRunningImageIsTakenForIt) {
  auto self = current_executable();
  ASSERT_TRUE(self);
  struct Case {
    const char* what;
    std::filesystem::path file;
    bool running;
  };
  const Case cases[] = {
      {"this program's own file", *self, true},
      {"a copy of it elsewhere", copy_of_self(L"same.exe", [](std::string&) {}), true},
      {"a copy with one byte of code changed", copy_of_self(L"code.exe", [](std::string& b) { b[code_byte(b)] ^= 0x01; }),
       false},
      {"another program", testing::tandrel_exe(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = hold_program_file(c.file);
    ASSERT_TRUE(held) << held.error().text();
    auto running = is_running_image(held->get());
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_EQ(*running, c.running);
  }
}

// While held, the file can be neither renamed, deleted, nor written; once let go, it can.
TEST_F(HeldProgramTest, NobodyCanRenameOrChangeAHeldFile) {
  const std::filesystem::path file = copy_of_self(L"held.exe", [](std::string&) {});
  const std::filesystem::path other = folder_ / L"other.exe";
  {
    auto held = hold_program_file(file);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_FALSE(MoveFileW(file.c_str(), other.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    // Others may still read it, as Windows does to start it.
    const HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  EXPECT_TRUE(MoveFileW(file.c_str(), other.c_str()));
}

// In every role, a library loaded by name comes from the system folder only: one planted
// beside the program is not even looked at (without that, it would be found, and this one,
// not a library, refused for its format).
TEST(DllLoadingTest, ALibraryBesideTheProgramIsNotLoadedByName) {
  auto self = current_executable();
  ASSERT_TRUE(self);
  const std::wstring name = L"tndl-planted-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
  const std::filesystem::path planted = self->parent_path() / name;
  std::ofstream(planted, std::ios::binary) << "MZ planted, not a library";
  win::load_dlls_from_system_folder();
  const HMODULE module = LoadLibraryW(name.c_str());
  const DWORD error = GetLastError();
  if (module != nullptr) FreeLibrary(module);
  std::error_code ec;
  std::filesystem::remove(planted, ec);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Setup runs elevated from a download folder: the program imports only Windows' known DLLs,
// which always come from the system folder; the others are delay-loaded from there.
TEST(ProgramImportsTest, OnlyKnownDllsAreImportedDirectly) {
  const auto dlls = imported_dlls(read_file(testing::tandrel_exe()));
  ASSERT_FALSE(dlls.empty());
  const std::set<std::string> known{"advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "gdi32.dll",
                                    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",  "kernel32.dll", "msctf.dll",
                                    "msvcrt.dll",   "normaliz.dll", "nsi.dll",    "ole32.dll",    "oleaut32.dll",
                                    "psapi.dll",    "rpcrt4.dll",   "sechost.dll", "setupapi.dll", "shcore.dll",
                                    "shell32.dll",  "shlwapi.dll",  "user32.dll", "wldap32.dll",  "ws2_32.dll"};
  for (const std::string& dll : dlls) EXPECT_TRUE(known.contains(dll)) << dll << " is imported directly";
}

}  // namespace
}  // namespace tndl::app::setup
