#!/usr/bin/perl
# The check of cmake/check_fs_calls.pl, run as the test tree/fs_calls_planted:
#   perl cmake/check_fs_calls_planted.pl --cxx <the cross compiler> --tools x86_64-w64-mingw32-
#        [--flag <a flag of the checked objects>]... [--launcher <compiler cache>] [--work <folder>]
#
# With --work the trees are made in that folder (emptied first, held by a lock beside it for
# the run), at the same paths each run, and compiled through the launcher: the planted units do
# not change between runs, so a compiler cache gives them back instead of compiling them anew.
# What the check's tools answered about the objects is kept beside it (<folder>-answers, see
# cmake/check_fs_calls.pl) for the next run, which leaves there only what it used; without
# --work, for the cases of one run, which all check the clean tree's objects again.
#
# A small tree of its own stands in for the program: a file layer (src/tndl/proto/files/) with
# an inline and an out-of-line way through the door and the door's scopes of rights, code of
# core that uses them, compiled in one unit with the file layer as the libraries are, a test
# and test support that call the file system directly, and a library load allowed in its
# list. Compiled with the cross compiler as the build compiles the checked objects, the check
# must pass on it. Each case of the table below plants files in a copy of that tree (and lines
# in its list of allowed calls); they are compiled too, and the check must end as the case
# says, report every line the case expects, and nothing else.
use strict;
use warnings;
use Fcntl qw(:flock);
use File::Path qw(make_path remove_tree);
use File::Temp qw(tempdir);
use Getopt::Long;

my ($cxx, $tools, $keep, $only, $launcher, $fixed, @flags) = ('', '', 0, '', '', '');
my $usage = "usage: check_fs_calls_planted.pl --cxx COMPILER --tools PREFIX [--flag FLAG]... "
          . "[--launcher CACHE] [--work FOLDER]\n";
GetOptions('cxx=s' => \$cxx, 'tools=s' => \$tools, 'flag=s' => \@flags, 'keep' => \$keep, 'only=s' => \$only,
           'launcher=s' => \$launcher, 'work=s' => \$fixed)
  or die $usage;
die $usage unless $cxx;
(my $root = $0) =~ s{/cmake/[^/]+$}{};
$root = '.' if $root eq $0;
my $check = "$root/cmake/check_fs_calls.pl";
my ($work, $lock);
if ($fixed ne '') {
  # Two runs at once (two ctest runs of one build) would empty each other's trees.
  make_path($fixed);
  open($lock, '>', "$fixed.lock") or die "$fixed.lock: $!\n";
  flock($lock, LOCK_EX) or die "$fixed.lock: $!\n";
  remove_tree($fixed, { keep_root => 1 });
  $work = $fixed;
} else {
  $work = tempdir('tndl-fs-planted-XXXXXX', TMPDIR => 1, CLEANUP => !$keep);
}
print "the trees are kept in $work\n" if $keep;
my $answers = $fixed ne '' ? "$fixed-answers" : "$work/answers";
my $started = time;
# The planted files are written just before they are compiled: a cache that refuses headers this
# new would look at every unit's preprocessed text instead of its files.
$ENV{CCACHE_SLOPPINESS} = join(',', grep { $_ ne '' } ($ENV{CCACHE_SLOPPINESS} // ''),
                                                     'include_file_mtime', 'include_file_ctime');
my @compile = (($launcher ne '' ? ($launcher) : ()), $cxx, '-std=c++23', '-O2', @flags, '-w', '-DUNICODE',
               '-D_UNICODE', '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0A00');

# --- the clean tree ------------------------------------------------------------------------------

my %clean = (
  'tndl/proto/files/door.hpp' => <<'EOF',
#pragma once
#include <windows.h>
#include <filesystem>
#include <optional>
#include <string_view>
namespace tndl {
// The door's way inline in its header: code of core that calls it is compiled with it.
inline bool door_wipe(const wchar_t* path) {
  return DeleteFileW(path) != 0;
}
bool door_remove(const std::filesystem::path& path);
bool own_rights_live();
bool door_exists(const std::filesystem::path& path);
class OwnRights {
 public:
  explicit OwnRights(std::string_view place) noexcept;
  ~OwnRights();
};
class ProgramFolderRights {
 public:
  explicit ProgramFolderRights(std::string_view place) noexcept;
 private:
  std::optional<OwnRights> own_;
};
}  // namespace tndl
EOF
  'tndl/proto/files/door.cpp' => <<'EOF',
#include "tndl/proto/files/door.hpp"
#include <fstream>
namespace tndl {
namespace {
thread_local int t_own = 0;
}
bool own_rights_live() { return t_own > 0; }
bool door_remove(const std::filesystem::path& path) {
  std::error_code ec;
  return !own_rights_live() && std::filesystem::remove(path, ec);
}
bool door_exists(const std::filesystem::path& path) {
  std::ifstream in(path);
  return in.good() && std::filesystem::exists(path);
}
OwnRights::OwnRights(std::string_view) noexcept { ++t_own; }
OwnRights::~OwnRights() { --t_own; }
ProgramFolderRights::ProgramFolderRights(std::string_view place) noexcept {
  if (CreateDirectoryW(L"agent", nullptr)) own_.emplace(place);
}
}  // namespace tndl
EOF
  'tndl/core/clean/use.cpp' => <<'EOF',
// Through the door only. DeleteFileW(p) and GetProcAddress(k, "DeleteFileW") are not called here.
#include "tndl/proto/files/door.hpp"
#include <algorithm>
#include <vector>
namespace tndl::core {
void note(const char* text);
int tidy(std::vector<int>& v, const std::filesystem::path& folder) {
  v.erase(std::remove(v.begin(), v.end(), 1'000), v.end());
  note("DeleteFileW failed");  /* CreateFileW */
  note(R"x(a ")" CreateFileW(p))x");
  const char quote = '"';
  note(&quote);
  const auto file = folder / "settings.json";
  const auto run = [&] { return door_remove(file) && door_exists(file.parent_path()); };
  return run() + door_wipe(file.c_str());
}
}  // namespace tndl::core
EOF
  'tndl/core/clean/use_test.cpp' => <<'EOF',
#include <windows.h>
namespace tndl::core {
bool plant_file(const wchar_t* path) {
  return CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) != INVALID_HANDLE_VALUE;
}
}  // namespace tndl::core
EOF
  'tndl/core/testing/plant.cpp' => <<'EOF',
#include <windows.h>
namespace tndl::testing {
bool plant_link(const wchar_t* link, const wchar_t* target) {
  return CreateSymbolicLinkW(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
}
}  // namespace tndl::testing
EOF
  'tndl/win/clean/load.cpp' => <<'EOF',
#include <windows.h>
namespace tndl::win {
HMODULE load_system(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}
}  // namespace tndl::win
EOF
);
my $clean_allowed = "# the list\ntndl/win/clean/load.cpp | tndl::win::load_system | LoadLibraryExW | loads from the system folder only\n";
# Compiled as the libraries are: core's use of the door in one unit with the file layer.
my @clean_units = (['files_core', 'tndl/proto/files/door.cpp', 'tndl/core/clean/use.cpp'],
                   ['use_test', 'tndl/core/clean/use_test.cpp'],
                   ['plant', 'tndl/core/testing/plant.cpp'],
                   ['load', 'tndl/win/clean/load.cpp']);

# --- the planted cases ---------------------------------------------------------------------------

my $ok = 'touches the file system outside the file layer';
my $text = 'names a file-system call as text';

# The case `name` that plants one file of core, win or app (`layer`), src/tndl/<layer>/planted/p.cpp
# with the text `source`, its functions in the namespace tndl::<layer>. The lines the report
# holds are `calls` (regexes): each [line, function, call] a call that function makes outside
# the file layer at that line of the file, any other as it is written. `more` adds to the case.
sub planted {
  my ($name, $layer, $source, $calls, %more) = @_;
  my $file = "tndl/$layer/planted/p.cpp";
  my @expect = map { ref $_ ? "src/$file:$_->[0]: tndl::${layer}::$_->[1]: $_->[2] $ok" : $_ } @$calls;
  return { name => $name, files => { $file => $source }, expect => \@expect, %more };
}

# name; files below src/ (a .cpp is compiled on its own, or with the file layer's door.cpp in
# one unit when `with_door`); lines added at the top of the list of allowed calls; whether the
# check passes; the lines its report holds (regexes); lines it must not hold.
my @cases = (
  planted('an unqualified remove(p) on a path, found through its namespace', 'core', <<'EOF',
#include <filesystem>
namespace tndl::core {
void wipe(const std::filesystem::path& p) {
  remove(p);
}
}  // namespace tndl::core
EOF
          [[4, 'wipe', 'std::filesystem::remove']]),
  planted("the C runtime's remove and rename", 'core', <<'EOF',
#include <cstdio>
namespace tndl::core {
void move_aside(const char* from, const char* to) {
  std::rename(from, to);
  remove(from);
}
}  // namespace tndl::core
EOF
          [[4, 'move_aside', 'rename'],
           [5, 'move_aside', 'remove']]),
  planted('GetTempFileNameW', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
UINT temp_name(wchar_t* out) {
  return GetTempFileNameW(L".", L"t", 0, out);
}
}  // namespace tndl::win
EOF
          [[4, 'temp_name', 'GetTempFileNameW']]),
  planted('SetFileSecurityW and TreeSetNamedSecurityInfoW', 'win', <<'EOF',
#include <windows.h>
#include <aclapi.h>
namespace tndl::win {
bool open_up(wchar_t* path, PSECURITY_DESCRIPTOR sd, PACL dacl) {
  if (!SetFileSecurityW(path, DACL_SECURITY_INFORMATION, sd)) return false;
  return TreeSetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr, TREE_SEC_INFO_SET, nullptr, ProgressInvokeNever,
                                   nullptr) == ERROR_SUCCESS;
}
}  // namespace tndl::win
EOF
          [[5, 'open_up', 'SetFileSecurityW'],
           [6, 'open_up', 'TreeSetNamedSecurityInfoW']]),
  planted('the *FromAppW calls', 'win', <<'EOF',
#include <windows.h>
extern "C" {
__declspec(dllimport) HANDLE WINAPI CreateFileFromAppW(PCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
__declspec(dllimport) HANDLE WINAPI CreateFile2FromAppW(PCWSTR, DWORD, DWORD, DWORD, LPCREATEFILE2_EXTENDED_PARAMETERS);
__declspec(dllimport) BOOL WINAPI DeleteFileFromAppW(PCWSTR);
__declspec(dllimport) BOOL WINAPI MoveFileFromAppW(PCWSTR, PCWSTR);
__declspec(dllimport) BOOL WINAPI CopyFileFromAppW(PCWSTR, PCWSTR, BOOL);
__declspec(dllimport) BOOL WINAPI ReplaceFileFromAppW(PCWSTR, PCWSTR, PCWSTR, DWORD, LPVOID, LPVOID);
__declspec(dllimport) BOOL WINAPI CreateDirectoryFromAppW(PCWSTR, LPSECURITY_ATTRIBUTES);
__declspec(dllimport) BOOL WINAPI RemoveDirectoryFromAppW(PCWSTR);
__declspec(dllimport) BOOL WINAPI GetFileAttributesExFromAppW(PCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
__declspec(dllimport) BOOL WINAPI SetFileAttributesFromAppW(PCWSTR, DWORD);
__declspec(dllimport) HANDLE WINAPI FindFirstFileExFromAppW(PCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD);
}
namespace tndl::win {
void from_app(const wchar_t* a, const wchar_t* b, void* data) {
  CreateFileFromAppW(a, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CreateFile2FromAppW(a, 0, 0, OPEN_EXISTING, nullptr);
  DeleteFileFromAppW(a);
  MoveFileFromAppW(a, b);
  CopyFileFromAppW(a, b, FALSE);
  ReplaceFileFromAppW(a, b, nullptr, 0, nullptr, nullptr);
  CreateDirectoryFromAppW(a, nullptr);
  RemoveDirectoryFromAppW(a);
  GetFileAttributesExFromAppW(a, GetFileExInfoStandard, data);
  SetFileAttributesFromAppW(a, 0);
  FindFirstFileExFromAppW(a, FindExInfoBasic, data, FindExSearchNameMatch, nullptr, 0);
}
}  // namespace tndl::win
EOF
          [map { ['\d+', 'from_app', $_] }
               qw(CreateFileFromAppW CreateFile2FromAppW DeleteFileFromAppW MoveFileFromAppW
                  CopyFileFromAppW ReplaceFileFromAppW CreateDirectoryFromAppW
                  RemoveDirectoryFromAppW GetFileAttributesExFromAppW SetFileAttributesFromAppW
                  FindFirstFileExFromAppW)]),
  planted('SHCreateDirectory', 'app', <<'EOF',
#include <windows.h>
#include <shlobj.h>
namespace tndl::app {
int make_folder(HWND owner, const wchar_t* path) {
  return SHCreateDirectory(owner, path);
}
}  // namespace tndl::app
EOF
          [[5, 'make_folder', 'SHCreateDirectory']]),
  planted('OpenFile', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
HFILE open_old(const char* path) {
  OFSTRUCT of{};
  return OpenFile(path, &of, OF_READWRITE);
}
}  // namespace tndl::win
EOF
          [[5, 'open_old', 'OpenFile']]),
  planted('_wcreat and _wchmod', 'core', <<'EOF',
#include <io.h>
#include <sys/stat.h>
namespace tndl::core {
int make_writable(const wchar_t* path) {
  const int fd = _wcreat(path, _S_IWRITE);
  return fd + _wchmod(path, _S_IREAD | _S_IWRITE);
}
}  // namespace tndl::core
EOF
          [[5, 'make_writable', '_wcreat'],
           [6, 'make_writable', '_wchmod']]),
  planted('WritePrivateProfileStructW', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
bool keep(void* data, const wchar_t* file) {
  return WritePrivateProfileStructW(L"s", L"k", data, 4, file);
}
}  // namespace tndl::win
EOF
          [[4, 'keep', 'WritePrivateProfileStructW']]),
  planted('CopyFileTransactedW', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
bool copy_in(const wchar_t* from, const wchar_t* to, HANDLE transaction) {
  return CopyFileTransactedW(from, to, nullptr, nullptr, nullptr, 0, transaction);
}
}  // namespace tndl::win
EOF
          [[4, 'copy_in', 'CopyFileTransactedW']]),
  planted('SHGetFileInfoW and ExtractIconExW', 'win', <<'EOF',
#include <windows.h>
#include <shellapi.h>
namespace tndl::win {
HICON icon_of(const wchar_t* path) {
  SHFILEINFOW info{};
  SHGetFileInfoW(path, 0, &info, sizeof info, SHGFI_ICON);
  HICON large = nullptr;
  ExtractIconExW(path, 0, &large, nullptr, 1);
  return large ? large : info.hIcon;
}
}  // namespace tndl::win
EOF
          [[6, 'icon_of', 'SHGetFileInfoW'],
           [8, 'icon_of', 'ExtractIconExW']]),
  planted('RegSaveKeyW', 'win', <<'EOF',
#include <windows.h>
#include <winreg.h>
namespace tndl::win {
LONG save_hive(HKEY key, const wchar_t* file) {
  return RegSaveKeyW(key, file, nullptr);
}
}  // namespace tndl::win
EOF
          [[5, 'save_hive', 'RegSaveKeyW']]),
  planted('GetProcAddress of a file call by its name', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
FARPROC by_name(HMODULE kernel) {
  return GetProcAddress(kernel, "DeleteFileW");
}
}  // namespace tndl::win
EOF
          ["src/tndl/win/planted/p.cpp:4: \"DeleteFileW\" $text"]),
  planted('a call written after a raw string with a delimiter', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
void note(const char* text);
void after_raw(HMODULE kernel, const wchar_t* path) {
  note(R"x(a ")x"); DeleteFileW(path); GetProcAddress(kernel, "MoveFileExW");
}
}  // namespace tndl::win
EOF
          [[5, 'after_raw', 'DeleteFileW'],
           "src/tndl/win/planted/p.cpp:5: \"MoveFileExW\" $text"]),
  { name => 'a wrapper put in src/tndl/proto/base/, inline in its header',
    files => { 'tndl/proto/base/wipe.hpp' => <<'EOF', 'tndl/core/planted/p.cpp' => <<'EOF' },
#pragma once
#include <windows.h>
namespace tndl {
inline bool wipe(const wchar_t* path) {
  return DeleteFileW(path) != 0;
}
}  // namespace tndl
EOF
#include "tndl/proto/base/wipe.hpp"
namespace tndl::core {
bool drop(const wchar_t* path) {
  return wipe(path);
}
}  // namespace tndl::core
EOF
    expect => ["src/tndl/core/planted/p.cpp:4: tndl::core::drop: DeleteFileW \\(through tndl::wipe \\(src/tndl/proto/base/wipe.hpp:5\\)\\) $ok"] },
  { name => 'a wrapper put in src/tndl/proto/base/, out of line',
    files => { 'tndl/proto/base/wipe.cpp' => <<'EOF' },
#include <windows.h>
namespace tndl {
bool wipe(const wchar_t* path) {
  return DeleteFileW(path) != 0;
}
}  // namespace tndl
EOF
    expect => ["src/tndl/proto/base/wipe.cpp:4: tndl::wipe: DeleteFileW $ok"] },
  planted('a call in core compiled in one unit with the file layer', 'core', <<'EOF',
#include "tndl/proto/files/door.hpp"
namespace tndl::core {
bool forget(const wchar_t* path) {
  return door_wipe(path) && MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}
}  // namespace tndl::core
EOF
          [[4, 'forget', 'MoveFileExW']], with_door => 1),
  planted("a call in a lambda is its enclosing function's", 'core', <<'EOF',
#include <filesystem>
#include <functional>
namespace tndl::core {
std::function<bool()> later(std::filesystem::path p) {
  return [p] { return std::filesystem::exists(p); };
}
}  // namespace tndl::core
EOF
          [[5, 'later', 'std::filesystem::exists']]),
  planted('std::filesystem through a namespace alias, and a directory listing', 'app', <<'EOF',
#include <filesystem>
namespace stdfs = std::filesystem;
namespace tndl::app {
int count(const stdfs::path& p) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(p)) n += e.path().empty() ? 0 : 1;
  return n;
}
}  // namespace tndl::app
EOF
          [[6, 'count', 'std::filesystem::directory_iterator']]),
  { name => "a file stream, and the C runtime's _wfopen",
    files => { 'tndl/app/planted/p.hpp' => <<'EOF', 'tndl/app/planted/p.cpp' => <<'EOF' },
#pragma once
#include <fstream>
#include <string>
namespace tndl::app {
inline void save(const std::string& path) {
  std::ofstream out(path);
  out << "x";
}
}  // namespace tndl::app
EOF
#include "tndl/app/planted/p.hpp"
#include <cstdio>
namespace tndl::app {
void both(const wchar_t* path) {
  save("x");
  if (FILE* f = _wfopen(path, L"rb")) fclose(f);
}
}  // namespace tndl::app
EOF
    expect => ["src/tndl/app/planted/p.hpp:6[,0-9]*: tndl::app::save: std::ofstream $ok",
               "src/tndl/app/planted/p.cpp:6: tndl::app::both: _wfopen $ok"] },
  planted("the shell's file operations: SHFileOperationW and IFileOperation", 'win', <<'EOF',
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
namespace tndl::win {
int recycle(SHFILEOPSTRUCTW* op) {
  return SHFileOperationW(op);
}
IFileOperation* operation() {
  IFileOperation* op = nullptr;
  CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op));
  return op;
}
}  // namespace tndl::win
EOF
          [[6, 'recycle', 'SHFileOperationW'],
           [10, 'operation', 'CLSID_FileOperation'],
           [10, 'operation', 'IFileOperation']]),
  planted('a library loaded by name, a version read and a signature check by path', 'win', <<'EOF',
#include <windows.h>
#include <winver.h>
#include <wintrust.h>
namespace tndl::win {
DWORD look(const wchar_t* path, WINTRUST_DATA* data, GUID* action) {
  LoadLibraryW(path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeExW(0, path, &handle);
  return size + static_cast<DWORD>(WinVerifyTrust(nullptr, action, data));
}
}  // namespace tndl::win
EOF
          [[6, 'look', 'LoadLibraryW'],
           [8, 'look', 'GetFileVersionInfoSizeExW'],
           [9, 'look', 'WinVerifyTrust']]),
  planted("the process's own rights and the program folder's outside the file layer", 'app', <<'EOF',
#include "tndl/proto/files/door.hpp"
namespace tndl::app {
void update() {
  const OwnRights own("the program folder");
}
void agent() {
  const ProgramFolderRights rights("the agent folder");
}
}  // namespace tndl::app
EOF
          ["src/tndl/app/planted/p.cpp:4: tndl::app::update: OwnRights takes this process's full rights",
           "src/tndl/app/planted/p.cpp:7: tndl::app::agent: ProgramFolderRights takes this process's full rights"]),
  { name => "the process's own rights in proto/os, compiled in one unit with the door",
    with_door => 1,
    files => { 'tndl/proto/os/p.cpp' => <<'EOF' },
#include "tndl/proto/files/door.hpp"
namespace tndl {
bool restart() {
  const OwnRights own("the program folder");
  return door_remove("tandrel.old");
}
}  // namespace tndl
EOF
    expect => ["src/tndl/proto/os/p.cpp:4: tndl::restart: OwnRights takes this process's full rights"] },
  planted("the address of a file call kept in data", 'core', <<'EOF',
#include <filesystem>
namespace tndl::core {
using Remove = bool (*)(const std::filesystem::path&);
extern const Remove kRemove;
const Remove kRemove = std::filesystem::remove;
}  // namespace tndl::core
EOF
          ['tndl_core_planted_p_cpp\\.obj: the data \\S+ holds the address of std::filesystem::remove, a file-system call']),
  planted('LR_LOADFROMFILE', 'app', <<'EOF',
#include <windows.h>
namespace tndl::app {
HANDLE picture(const wchar_t* path) {
  return LoadImageW(nullptr, path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE);
}
}  // namespace tndl::app
EOF
          ["src/tndl/app/planted/p.cpp:4: LR_LOADFROMFILE reads a picture from a file"]),
  # The list of allowed calls.
  planted('an allowed call passes', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
bool drop_temp(const wchar_t* path) {
  return DeleteFileW(path) != 0;
}
}  // namespace tndl::win
EOF
          [], pass => 1,
          allowed => "tndl/win/planted/p.cpp | tndl::win::drop_temp | DeleteFileW | a test of the list\n"),
  planted('an allowance of one function does not cover another in the same file', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
bool drop_temp(const wchar_t* path) {
  return DeleteFileW(path) != 0;
}
int drop_other(const wchar_t* path) {
  return DeleteFileW(path) ? 1 : -1;
}
}  // namespace tndl::win
EOF
          [[7, 'drop_other', 'DeleteFileW']],
          allowed => "tndl/win/planted/p.cpp | tndl::win::drop_temp | DeleteFileW | a test of the list\n"),
  planted('an allowance of one call does not cover another in the same function', 'win', <<'EOF',
#include <windows.h>
namespace tndl::win {
bool drop_temp(const wchar_t* path) {
  return DeleteFileW(path) != 0 && RemoveDirectoryW(path) != 0;
}
}  // namespace tndl::win
EOF
          [[4, 'drop_temp', 'RemoveDirectoryW']],
          allowed => "tndl/win/planted/p.cpp | tndl::win::drop_temp | DeleteFileW | a test of the list\n"),
  { name => 'an allowed line without a reason',
    allowed => "tndl/win/clean/load.cpp | tndl::win::load_system | LoadLibraryExW |\n",
    expect => ['cmake/fs_calls_allowed.txt:1: .* each allowed call names its function and says why it is safe'] },
  { name => 'an allowed line without its function (a whole file)',
    allowed => "tndl/win/clean/load.cpp | LoadLibraryExW | loads from the system folder only\n",
    expect => ['cmake/fs_calls_allowed.txt:1: .* each allowed call names its function and says why it is safe'] },
  { name => 'an allowed line whose call is gone',
    allowed => "tndl/win/clean/load.cpp | tndl::win::load_system | DeleteFileW | a test of the list\n",
    expect => ['cmake/fs_calls_allowed.txt:1: src/tndl/win/clean/load.cpp \| tndl::win::load_system \| DeleteFileW is called no more'] },
);

# --- the runs ------------------------------------------------------------------------------------

sub write_tree {
  my ($dir, $files) = @_;
  for my $rel (keys %$files) {
    my $path = "$dir/src/$rel";
    (my $folder = $path) =~ s{/[^/]+$}{};
    make_path($folder);
    open(my $out, '>', $path) or die "$path: $!\n";
    print $out $files->{$rel};
    close $out;
  }
}

# Compiles the units (a name and the files of one unit) of a tree, two at a time; returns the
# objects, or dies with the compiler's output.
sub compile {
  my ($dir, @units) = @_;
  my (@objects, %running);
  my $wait = sub {
    my $pid = wait;
    my $unit = delete $running{$pid};
    if ($?) {
      open(my $in, '<', "$dir/$unit.log");
      local $/;
      die "compiling $unit failed:\n" . <$in>;
    }
  };
  for my $unit (@units) {
    my ($name, @files) = @$unit;
    my $source = "$dir/$name.cxx";
    open(my $out, '>', $source) or die "$source: $!\n";
    print $out map { "#include \"$dir/src/$_\"\n" } @files;
    close $out;
    $wait->() if keys %running >= 2;
    my $pid = fork // die "fork: $!\n";
    if ($pid == 0) {
      open(STDOUT, '>', "$dir/$name.log");
      open(STDERR, '>&', \*STDOUT);
      exec(@compile, "-I$dir/src", '-c', $source, '-o', "$dir/$name.obj") or exit 127;
    }
    $running{$pid} = $name;
    push @objects, "$dir/$name.obj";
  }
  $wait->() while %running;
  return @objects;
}

sub run_check {
  my ($dir, @objects) = @_;
  my $out = `perl '$check' --src '$dir/src' --allowed '$dir/cmake/fs_calls_allowed.txt' --tools '$tools' --cache '$answers' @objects 2>&1`;
  return ($? >> 8, $out);
}

sub list {
  my ($dir, $text) = @_;
  make_path("$dir/cmake");
  open(my $out, '>', "$dir/cmake/fs_calls_allowed.txt") or die "$dir: $!\n";
  print $out $text;
  close $out;
}

my $failed = 0;
my $clean_dir = "$work/clean";
write_tree($clean_dir, \%clean);
list($clean_dir, $clean_allowed);
my @clean_objects = compile($clean_dir, @clean_units);
{
  my ($rc, $out) = run_check($clean_dir, @clean_objects);
  if ($rc == 0) {
    print "ok:   the clean tree passes\n";
  } else {
    print "FAIL: the clean tree passes: the check ended with $rc:\n$out";
    $failed = 1;
  }
}

# The check's answers kept for an object are those of its contents: an object that changed in
# place is read again. The first case's file, harmless at first and then as the case plants it,
# compiled to the same object each time; the check must pass and then report the case's lines.
{
  my $name = 'an object that changed in place is read again, not answered from what was kept';
  if ($only eq '' || $name =~ /$only/) {
    my $case = $cases[0];
    my $dir = "$work/changed";
    my ($rel) = keys %{$case->{files}};
    (my $unit = $rel) =~ s{[/.]}{_}g;
    write_tree($dir, { %clean, $rel => "namespace tndl::core {\nvoid wipe() {}\n}  // namespace tndl::core\n" });
    list($dir, $clean_allowed);
    my ($rc_before, $out_before) = run_check($dir, @clean_objects, compile($dir, [$unit, $rel]));
    write_tree($dir, { $rel => $case->{files}{$rel} });
    my ($rc, $out) = run_check($dir, @clean_objects, compile($dir, [$unit, $rel]));
    my @missing = grep { my $line = $_; !grep { /$line/ } split(/\n/, $out) } @{$case->{expect}};
    if ($rc_before == 0 && $rc == 1 && !@missing) {
      print "ok:   $name\n";
    } else {
      print "FAIL: $name: the check ended with $rc_before before the change and $rc after it",
            (@missing ? ", without \"@missing\"" : ''), ":\n$out_before$out";
      $failed = 1;
    }
  }
}

# The cases are independent of each other: each is compiled and checked in a process of its
# own, a few at once, and their results are told in the table's order. One after another they
# were the longest of the Windows build's tests on a loaded machine, most of it the check's own
# reading of the objects.
sub run_case {
  my ($n, $case) = @_;
  my $dir = "$work/$n";
  my $files = $case->{files} // {};
  write_tree($dir, { %clean, %$files });
  list($dir, ($case->{allowed} // '') . $clean_allowed);
  my @units;
  for my $rel (sort grep { /\.cpp$/ } keys %$files) {
    (my $name = $rel) =~ s{[/.]}{_}g;
    push @units, [$name, ($case->{with_door} ? ('tndl/proto/files/door.cpp') : ()), $rel];
  }
  my @objects = eval { compile($dir, @units) };
  return (1, "FAIL: $case->{name}: $@") if $@;
  my ($rc, $out) = run_check($dir, @clean_objects, @objects);
  my @problems;
  my $want = $case->{pass} ? 0 : 1;
  push @problems, "the check ended with $rc, not $want" if $rc != $want;
  my @reported = grep { /^  \S/ } split(/\n/, $out);
  for my $line (@{$case->{expect} // []}) {
    push @problems, "no line matches \"$line\"" unless grep { /$line/ } @reported;
  }
  for my $line (@reported) {
    push @problems, "unexpected: $line" unless grep { $line =~ /$_/ } @{$case->{expect} // []};
  }
  if (@problems) {
    return (1, "FAIL: $case->{name}:\n" . join('', map { "  $_\n" } @problems) . "  the check said:\n$out");
  }
  return (0, "ok:   $case->{name}" . ($want ? ", reported:\n" . join('', map { "$_\n" } @reported) : "\n"));
}

my $at_once = 4;
my (%running, @told);
my $collect = sub {
  my $pid = wait;
  my $n = delete $running{$pid};
  return unless defined $n;
  my $result = "$work/$n.result";
  if (open(my $in, '<', $result)) {
    local $/;
    $told[$n] = <$in>;
  } else {
    $told[$n] = "FAIL: $cases[$n - 1]{name}: its process ended with $? and said nothing\n";
  }
  $failed = 1 if $? != 0;
};
my $n = 0;
for my $case (@cases) {
  $n++;
  next if $only ne '' && $case->{name} !~ /$only/;
  $collect->() while keys %running >= $at_once;
  my $pid = fork // die "fork: $!\n";
  if ($pid == 0) {
    my ($rc, $text) = eval { run_case($n, $case) };
    ($rc, $text) = (1, "FAIL: $case->{name}: $@") if $@;
    open(my $out, '>', "$work/$n.result") or exit 2;
    print $out $text;
    close $out;
    exit $rc;
  }
  $running{$pid} = $n;
}
$collect->() while %running;
# The answers this run did not use (each check touches those it uses): of units that changed.
if ($fixed ne '' && opendir(my $dir, $answers)) {
  for my $name (readdir $dir) {
    next unless $name =~ /^[0-9a-f]{64}(?:\.\d+\.part)?$/;
    my $mtime = (stat "$answers/$name")[9];
    unlink "$answers/$name" if defined $mtime && $mtime < $started;
  }
  closedir $dir;
}
print grep { defined } @told;
exit $failed;
