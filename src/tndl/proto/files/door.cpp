#include "tndl/proto/files/door.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tndl/proto/files/fs.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/fsuid.h>
#include <unistd.h>
#endif

namespace tndl {
namespace {

std::mutex g_observer_mu;
std::function<void()> g_observer;

void tell_observer() {
  std::function<void()> observer;
  {
    std::lock_guard lock(g_observer_mu);
    observer = g_observer;
  }
  if (observer) observer();
}

std::mutex g_test_user_mu;
std::optional<door_detail::TestUser> g_test_user;
std::atomic<bool> g_test_user_set{false};

// The rights the calling thread acts with: how deep its scopes are, whether the outermost one
// took the user's rights or failed to, and what it must put back. Trivially destructible: a
// thread-local object with a destructor outlives its storage at a thread's end under the
// toolchain's emulated thread-local storage.
struct ThreadRights {
  int depth = 0;
  int own = 0;  // OwnRights scopes open and not suspended by a UserPlace
  bool taken = false;
  bool failed = false;
  int error = 0;  // the system's error of a failure
#ifdef _WIN32
  HANDLE previous = nullptr;  // the thread's own impersonation before, put back after
#else
  std::uint32_t previous_uid = 0;
  std::uint32_t previous_gid = 0;
#endif
};
static_assert(std::is_trivially_destructible_v<ThreadRights>);
thread_local ThreadRights t_rights;

// Why an inner scope cannot have the rights that the outermost scope of its thread failed to take.
Error rights_refused(int error) {
  return Error(ErrorKind::PermissionDenied, fmt::format("cannot act with the signed-in user's own rights: {}",
                                                        error != 0 ? Error::os(error).text() : std::string("refused")));
}

#ifdef _WIN32

struct CloseOnExit {
  HANDLE h = nullptr;
  ~CloseOnExit() {
    if (h != nullptr) CloseHandle(h);
  }
};

// A token's variable-length information.
std::unique_ptr<std::uint64_t[]> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<std::uint64_t[]>(size / sizeof(std::uint64_t) + 1);
  if (!GetTokenInformation(token, what, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

bool process_is_elevated() {
  // The token's own answer: what a test has the layer take does not change who acts.
  static const bool elevated = folder_detail::token_runs_elevated();
  return elevated;
}

// The impersonation token of the user's rights, made from this process's token once.
struct UserToken {
  HANDLE token = nullptr;
  Error error;
};

Result<HANDLE> make_user_token() {
  const auto failed = [](std::string_view step) { return fail(Error::last_os().context(std::string(step))); };
  CloseOnExit process;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process.h)) return failed("the process's token");

  // The groups Windows keeps for deny only in the user's everyday token, and the Administrators
  // group in any case (a process that is not split has no linked token to learn from).
  std::vector<std::unique_ptr<std::uint8_t[]>> sids;
  const auto keep_sid = [&](PSID sid) {
    const DWORD length = GetLengthSid(sid);
    auto copy = std::make_unique<std::uint8_t[]>(length);
    if (CopySid(length, copy.get(), sid)) sids.push_back(std::move(copy));
  };
  {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::uint8_t admins[SECURITY_MAX_SID_SIZE];
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) keep_sid(admins);
  }
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  CloseOnExit everyday;
  if (GetTokenInformation(process.h, TokenLinkedToken, &linked, sizeof linked, &size)) everyday.h = linked.LinkedToken;
  std::unique_ptr<std::uint64_t[]> everyday_dacl;
  if (everyday.h != nullptr) {
    if (auto groups = token_information(everyday.h, TokenGroups)) {
      const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups.get());
      for (DWORD i = 0; i < g->GroupCount; ++i) {
        if ((g->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) keep_sid(g->Groups[i].Sid);
      }
    }
    everyday_dacl = token_information(everyday.h, TokenDefaultDacl);
  }
  std::vector<SID_AND_ATTRIBUTES> disable;
  for (const auto& sid : sids) disable.push_back(SID_AND_ATTRIBUTES{sid.get(), 0});

  CloseOnExit restricted;
  if (!CreateRestrictedToken(process.h, DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(disable.size()),
                             disable.empty() ? nullptr : disable.data(), 0, nullptr, 0, nullptr, &restricted.h)) {
    return failed("a restricted token");
  }
  HANDLE impersonation = nullptr;
  if (!DuplicateTokenEx(restricted.h, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation,
                        &impersonation)) {
    return failed("an impersonation token");
  }
  CloseOnExit made{impersonation};

  // Every privilege but traversing folders goes, also where the filter above kept some.
  if (auto held = token_information(impersonation, TokenPrivileges)) {
    auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(held.get());
    LUID traverse{};
    (void)LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &traverse);
    DWORD kept = 0;
    for (DWORD i = 0; i < p->PrivilegeCount; ++i) {
      const LUID luid = p->Privileges[i].Luid;
      if (luid.LowPart == traverse.LowPart && luid.HighPart == traverse.HighPart) continue;
      p->Privileges[kept].Luid = luid;
      p->Privileges[kept].Attributes = SE_PRIVILEGE_REMOVED;
      ++kept;
    }
    p->PrivilegeCount = kept;
    if (kept > 0 && !AdjustTokenPrivileges(impersonation, FALSE, p, 0, nullptr, nullptr)) {
      return failed("removing its privileges");
    }
  }
  // Medium integrity: a file that carries a higher label (the settings file an elevated app
  // wrote) is not written through it, as the user's own programs cannot.
  {
    DWORD label_size = SECURITY_MAX_SID_SIZE;
    std::uint8_t medium[SECURITY_MAX_SID_SIZE];
    if (!CreateWellKnownSid(WinMediumLabelSid, nullptr, medium, &label_size)) return failed("the medium level");
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = medium;
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(impersonation, TokenIntegrityLevel, &label, sizeof label + GetLengthSid(medium))) {
      return failed("its integrity level");
    }
  }
  // What it makes is the user's, as what the user's own programs make: an elevated token names
  // the Administrators group as the owner. This gives no right: where the system cannot set the
  // owner (Wine does not), the token is used as it is.
  if (auto user = token_information(impersonation, TokenUser)) {
    TOKEN_OWNER owner{reinterpret_cast<const TOKEN_USER*>(user.get())->User.Sid};
    (void)SetTokenInformation(impersonation, TokenOwner, &owner, sizeof owner);
  }
  if (everyday_dacl) {
    // The default protection of what is made where nothing is inherited, as the user's own.
    (void)SetTokenInformation(impersonation, TokenDefaultDacl, everyday_dacl.get(), sizeof(TOKEN_DEFAULT_DACL));
  }
  made.h = nullptr;
  return impersonation;
}

const UserToken& user_token() {
  static const UserToken token = [] {
    UserToken t;
    auto made = make_user_token();
    if (made) t.token = *made;
    else t.error = std::move(made).error();
    return t;
  }();
  return token;
}

bool takes_user_rights() { return process_is_elevated() || g_test_user_set.load(std::memory_order_acquire); }

Status take_rights(ThreadRights& r) {
  const UserToken& token = user_token();
  if (token.token == nullptr) {
    return fail(Error(ErrorKind::PermissionDenied,
                      fmt::format("cannot act with the signed-in user's own rights: {}", token.error.text())));
  }
  HANDLE previous = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &previous)) previous = nullptr;
  if (!SetThreadToken(nullptr, token.token)) {
    Error e = Error::last_os();
    if (previous != nullptr) CloseHandle(previous);
    return fail(Error(ErrorKind::PermissionDenied,
                      fmt::format("cannot act with the signed-in user's own rights: {}", e.text())));
  }
  r.previous = previous;
  return {};
}

void give_back(ThreadRights& r) {
  // The thread's own impersonation, or none, as before; a failure here would leave the thread
  // with less, never with more.
  (void)SetThreadToken(nullptr, r.previous);
  if (r.previous != nullptr) CloseHandle(r.previous);
  r.previous = nullptr;
}

#else

bool takes_user_rights() { return g_test_user_set.load(std::memory_order_acquire); }

Status take_rights(ThreadRights& r) {
  std::optional<door_detail::TestUser> user;
  {
    std::lock_guard lock(g_test_user_mu);
    user = g_test_user;
  }
  if (!user) return fail(Error(ErrorKind::PermissionDenied, "cannot act with the signed-in user's own rights"));
  // The calls set the thread's own file-system identity and answer the one before.
  r.previous_gid = static_cast<std::uint32_t>(::setfsgid(user->gid));
  r.previous_uid = static_cast<std::uint32_t>(::setfsuid(user->uid));
  if (static_cast<std::uint32_t>(::setfsuid(user->uid)) != user->uid) {
    (void)::setfsuid(r.previous_uid);
    (void)::setfsgid(r.previous_gid);
    return fail(Error(ErrorKind::PermissionDenied, "cannot act with the signed-in user's own rights"));
  }
  return {};
}

void give_back(ThreadRights& r) {
  (void)::setfsuid(r.previous_uid);
  (void)::setfsgid(r.previous_gid);
}

#endif

}  // namespace

UserRights::UserRights(RightsPlace place) noexcept {
  ThreadRights& r = t_rights;
  // Only a call that names its place takes the process's own rights of an OwnRights: the user's
  // places keep the user's rights whatever lives on the thread.
  if (place == RightsPlace::named && r.own > 0) return;
  counted_ = true;
  if (r.depth++ > 0) {
    if (r.failed) status_ = fail(rights_refused(r.error));
    if (r.taken) tell_observer();
    return;
  }
  r.taken = false;
  r.failed = false;
  if (!takes_user_rights()) return;
  status_ = take_rights(r);
  r.taken = status_.has_value();
  r.failed = !r.taken;
  r.error = r.failed ? status_.error().os_code() : 0;
  if (r.taken) tell_observer();
}

UserRights::~UserRights() {
  if (!counted_) return;
  ThreadRights& r = t_rights;
  if (--r.depth > 0) return;
  if (r.taken) give_back(r);
  r.taken = false;
  r.failed = false;
}

OwnRights::OwnRights(std::string_view) noexcept { ++t_rights.own; }

OwnRights::~OwnRights() { --t_rights.own; }

UserPlace::UserPlace() noexcept : suspended_(std::exchange(t_rights.own, 0)) {}

// What the scope suspended counts again, beside whatever was opened inside it and lives on.
UserPlace::~UserPlace() { t_rights.own += suspended_; }

namespace {

// Whether the program's folder is one only administrators may change. Once it is, no one but an
// administrator can make it otherwise: that answer is kept; any other is asked again.
bool program_folder_fits_own_rights() {
  static std::atomic<bool> fits{false};
  if (fits.load(std::memory_order_acquire)) return true;
  if (!own_rights_fit_program_folder()) return false;
  fits.store(true, std::memory_order_release);
  return true;
}

}  // namespace

ProgramFolderRights::ProgramFolderRights(std::string_view place) noexcept {
  if (program_folder_fits_own_rights()) {
    own_.emplace(place);
    return;
  }
  place_.emplace();
  users_.emplace(RightsPlace::user);
}

const Status& ProgramFolderRights::status() const { return users_ ? users_->status() : fine_; }

bool own_rights_live() { return t_rights.own > 0; }

bool acting_as_user() {
  const ThreadRights& r = t_rights;
  return r.depth > 0 && r.taken;
}

std::optional<std::uint32_t> user_rights_level() {
#ifdef _WIN32
  if (!takes_user_rights()) return std::nullopt;
  const UserToken& token = user_token();
  // Without a token nothing is done with the user's rights: the lowest level stands for them.
  if (token.token == nullptr) return 0;
  auto label = token_information(token.token, TokenIntegrityLevel);
  if (!label) return 0;
  PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.get())->Label.Sid;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  return count > 0 ? *GetSidSubAuthority(sid, count - 1u) : 0;
#else
  return std::nullopt;
#endif
}

void door_detail::set_test_user(std::optional<TestUser> user) {
  std::lock_guard lock(g_test_user_mu);
  g_test_user = user;
  g_test_user_set.store(user.has_value(), std::memory_order_release);
}

void door_detail::set_rights_observer(std::function<void()> observer) {
  std::lock_guard lock(g_observer_mu);
  g_observer = std::move(observer);
}

#ifdef _WIN32
namespace {
door_detail::TokenFacts facts_of(HANDLE raw) {
  door_detail::TokenFacts facts;
  if (auto label = token_information(raw, TokenIntegrityLevel)) {
    PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.get())->Label.Sid;
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    if (count > 0) facts.integrity = *GetSidSubAuthority(sid, count - 1u);
  }
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::uint8_t admins[SECURITY_MAX_SID_SIZE];
  facts.administrators_deny_only = true;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
    if (auto groups = token_information(raw, TokenGroups)) {
      const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups.get());
      for (DWORD i = 0; i < g->GroupCount; ++i) {
        if (EqualSid(g->Groups[i].Sid, admins) && (g->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0) {
          facts.administrators_deny_only = false;
        }
      }
    }
  }
  if (auto privileges = token_information(raw, TokenPrivileges)) {
    const auto* p = reinterpret_cast<const TOKEN_PRIVILEGES*>(privileges.get());
    facts.privileges = p->PrivilegeCount;
    for (DWORD i = 0; i < p->PrivilegeCount; ++i) {
      wchar_t name[128];
      DWORD length = 128;
      LUID luid = p->Privileges[i].Luid;
      if (LookupPrivilegeNameW(nullptr, &luid, name, &length)) {
        facts.privilege_names.push_back(path_display(std::filesystem::path(std::wstring(name, length))));
      }
    }
  }
  return facts;
}
}  // namespace
#endif

std::optional<door_detail::TokenFacts> door_detail::current_token_facts() {
#ifdef _WIN32
  HANDLE raw = nullptr;
  bool impersonating = false;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    impersonating = true;
  } else if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::nullopt;
  }
  CloseOnExit token{raw};
  TokenFacts facts = facts_of(raw);
  facts.impersonating = impersonating;
  return facts;
#else
  return std::nullopt;
#endif
}

std::optional<door_detail::TokenFacts> door_detail::user_token_facts() {
#ifdef _WIN32
  const UserToken& token = user_token();
  if (token.token == nullptr) return std::nullopt;
  TokenFacts facts = facts_of(token.token);
  facts.impersonating = true;
  return facts;
#else
  return std::nullopt;
#endif
}

// ----- The places ---------------------------------------------------------------------------

namespace {

std::mutex g_roots_mu;
// Taken by the layer once, when they are set.
std::vector<FullPath> g_roots;

#ifdef _WIN32
bool same_component(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}
#else
bool same_component(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }
#endif

// The components of `path` below `root` when `path` is `root` or below it.
std::optional<std::vector<std::filesystem::path>> below_root(const FullPath& root, const FullPath& path) {
  auto r = root.path().begin();
  auto p = path.path().begin();
  for (; r != root.path().end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.path().end() || !same_component(*r, *p)) return std::nullopt;
  }
  std::vector<std::filesystem::path> rest;
  for (; p != path.path().end(); ++p) {
    if (!p->empty()) rest.push_back(*p);
  }
  return rest;
}

// Where a path of a user's place starts: the root opened by its path, and the levels below it.
struct Split {
  FullPath root;
  std::vector<std::filesystem::path> below;
};

Split split_place(const FullPath& full) {
  std::vector<FullPath> roots;
  {
    std::lock_guard lock(g_roots_mu);
    roots = g_roots;
  }
  std::optional<Split> best;
  for (const auto& root : roots) {
    auto rest = below_root(root, full);
    if (rest && (!best || best->below.size() > rest->size())) best = Split{root, std::move(*rest)};
  }
  if (best) return *best;
  // No known root: the part that is there is the user's own choice and is reached as the user
  // names it; what is missing below it is made by this program, never through a link.
  Split split{full, {}};
  for (;;) {
    const auto info = item_info(split.root.path());
    if (!info || info->type != std::filesystem::file_type::not_found) break;
    auto parent = split.root.parent();
    if (!parent) break;
    split.below.insert(split.below.begin(), split.root.name());
    split.root = std::move(*parent);
  }
  return split;
}

// open_user_folder of a path the door took already.
Result<HeldFolder> open_user_folder_at(const FullPath& path, bool make) {
  const Split split = split_place(path);
  auto at = HeldFolder::open(split.root);
  if (!at) return fail(std::move(at).error().context(path_display(split.root.path())));
  std::filesystem::path shown = split.root.path();
  for (const auto& name : split.below) {
    shown /= name;
    auto next = at->open_folder(name);
    if (!next && make && next.error().kind() == ErrorKind::NotFound) {
      next = at->make_folder(name);
      // Made by someone else meanwhile: it is taken as it is there, never through a link.
      if (!next && next.error().kind() == ErrorKind::AlreadyExists) next = at->open_folder(name);
    }
    if (!next) return fail(std::move(next).error().context(path_display(shown)));
    at = std::move(next);
  }
  return at;
}

// The file `path` of a user's place as its folder and its name, the path taken once: the folder
// by the one parent helper, so that a file right below a drive's root in the extended form
// ("\\?\D:\x") gets that root folder, never the volume ("\\?\D:") that the library's own parent
// names.
struct FileInFolder {
  FullPath folder;
  std::filesystem::path name;
};
Result<FileInFolder> file_in_folder(const std::filesystem::path& path) {
  if (!path.has_filename()) return fail(Error::invalid_input(fmt::format("{} names no file", path_display(path))));
  const FullPath full = FullPath::of(path);
  auto folder = full.parent();
  if (!folder) return fail(Error::invalid_input(fmt::format("{} names no file", path_display(path))));
  return FileInFolder{std::move(*folder), full.name()};
}

}  // namespace

void set_user_place_roots(std::vector<std::filesystem::path> roots) {
  std::vector<FullPath> taken;
  taken.reserve(roots.size());
  for (const auto& root : roots) taken.push_back(FullPath::of(root));
  std::lock_guard lock(g_roots_mu);
  g_roots = std::move(taken);
}

Result<HeldFolder> open_user_folder(const std::filesystem::path& path, bool make) {
  const UserPlace place;
  return open_user_folder_at(FullPath::of(path), make);
}

Result<std::string> read_user_file(const std::filesystem::path& path, std::size_t limit) {
  const UserPlace place;
  auto file = file_in_folder(path);
  if (!file) return fail(std::move(file).error());
  auto folder = open_user_folder_at(file->folder, false);
  if (!folder) return fail(std::move(folder).error());
  return folder->read(file->name, limit);
}

Status write_user_file(const std::filesystem::path& path, std::string_view bytes, bool make_folder) {
  const UserPlace place;
  auto file = file_in_folder(path);
  if (!file) return fail(std::move(file).error());
  auto folder = open_user_folder_at(file->folder, make_folder);
  if (!folder) return fail(std::move(folder).error());
  std::filesystem::path fresh = file->name;
  fresh += ".new";
  // Nothing of a write that failed stays beside the file.
  auto written = folder->write_replace(file->name, fresh, bytes);
  if (!written) (void)folder->remove(fresh);
  return written;
}

bool remove_user_item(const std::filesystem::path& path) {
  const UserPlace place;
  auto file = file_in_folder(path);
  if (!file) return false;
  auto folder = open_user_folder_at(file->folder, false);
  if (!folder) return folder.error().kind() == ErrorKind::NotFound;
  return folder->remove_tree(file->name);
}

Result<AppendFile> open_user_append(const std::filesystem::path& path) {
  const UserPlace place;
  auto file = file_in_folder(path);
  if (!file) return fail(std::move(file).error());
  auto folder = open_user_folder_at(file->folder, true);
  if (!folder) return fail(std::move(folder).error());
  return folder->open_append(file->name);
}

}  // namespace tndl
