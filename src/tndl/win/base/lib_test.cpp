// The small Windows services under Windows (Wine): key sealing, the single-instance lock,
// Explorer's path, the network card lists and the watch of this PC's addresses.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tndl/core/transfer/receive.hpp"
#include "tndl/win/base/lib.hpp"

namespace tndl::win {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(NameCaseTest, TheSystemTableFoldsWhatWindowsTakesForOneLetterAndNothingElse) {
  struct Pair {
    char16_t lower, upper;
  };
  // Latin beyond the portable table, Latin-1, Greek, Cyrillic.
  for (const Pair& p : {Pair{u'\u0219', u'\u0218'}, Pair{u'\u021B', u'\u021A'}, Pair{u'\u01C6', u'\u01C4'},
                        Pair{u'a', u'A'}, Pair{u'\u00E9', u'\u00C9'}, Pair{u'\u03B1', u'\u0391'},
                        Pair{u'\u044F', u'\u042F'}, Pair{u'\u0451', u'\u0401'}}) {
    EXPECT_EQ(system_name_upcase(p.lower), p.upper) << static_cast<unsigned>(p.lower);
    EXPECT_EQ(system_name_upcase(p.upper), p.upper) << static_cast<unsigned>(p.upper);
  }
  // Different letters stay different: s and ș, i and the dotted İ, ß and the ss it is spelled.
  EXPECT_NE(system_name_upcase(u'\u0219'), system_name_upcase(u's'));
  EXPECT_EQ(system_name_upcase(u'i'), u'I');
  EXPECT_EQ(system_name_upcase(u'\u00DF'), u'\u00DF');

  compare_names_as_the_system();
  struct Restore {
    ~Restore() { set_name_upcase(nullptr); }
  } restore;
  EXPECT_EQ(ntfs_name_key("\xC8\x98.txt"), ntfs_name_key("\xC8\x99.TXT"));
  EXPECT_EQ(ntfs_name_key("\xCE\xB1\xD1\x8F"), ntfs_name_key("\xCE\x91\xD0\xAF"));
  EXPECT_NE(ntfs_name_key("\xC8\x98.txt"), ntfs_name_key("S.txt"));
  // Units outside the first plane are left as they are, as the file system leaves them.
  EXPECT_EQ(ntfs_name_key("\xF0\x9D\x90\x80"), "\xF0\x9D\x90\x80");
}

TEST(SealTest, SealedKeysComeBackInBothScopes) {
  const Bytes secret = bytes("ABCD-EFGH-JKMN-PQRS");
  auto user = seal_key(secret);
  ASSERT_TRUE(user);
  EXPECT_NE(*user, secret);
  EXPECT_EQ(unseal_key(*user), secret);
  auto machine = seal_key_machine(secret);
  ASSERT_TRUE(machine);
  EXPECT_EQ(unseal_key(*machine), secret);
}

TEST(SealTest, DamagedOrForeignDataDoesNotUnseal) {
  auto sealed = seal_key(bytes("secret"));
  ASSERT_TRUE(sealed);
  Bytes damaged = *sealed;
  damaged.back() ^= 0x55;  // the signature at the end no longer matches
  EXPECT_FALSE(unseal_key(damaged));
  EXPECT_FALSE(unseal_key(Bytes(sealed->begin(), sealed->end() - 8)));
  EXPECT_FALSE(unseal_key(bytes("not sealed at all")));
  EXPECT_FALSE(unseal_key(Bytes{}));
}

TEST(InstanceMutexTest, OnlyTheFirstHolderOfANameIsTheOne) {
  const std::string name = "Local\\TandrelTest-" + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(create_instance_mutex(name));
  EXPECT_FALSE(create_instance_mutex(name));
  EXPECT_FALSE(create_instance_mutex(name));
  EXPECT_TRUE(create_instance_mutex(name + "-other"));
}

TEST(InstanceMutexTest, AMutexThisProcessMayNotOpenIsHeldByAnotherCopy) {
  // Held as a copy that runs elevated holds it, for a process that may not open it: here a
  // DACL that grants nobody anything.
  const std::string name = "Local\\TandrelTest-denied-" + std::to_string(GetCurrentProcessId());
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ACL acl{};
  ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  const std::wstring wide(name.begin(), name.end());
  HANDLE held = CreateMutexW(&sa, TRUE, wide.c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(create_instance_mutex(name));
  CloseHandle(held);
}

TEST(ExplorerPathTest, TheWindowsFolderComesFromWindowsNotFromWindir) {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = GetWindowsDirectoryW(folder, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  const std::filesystem::path expected = std::filesystem::path(std::wstring(folder, n)) / L"explorer.exe";
  SetEnvironmentVariableW(L"WINDIR", L"C:\\Users\\Public\\evil");
  EXPECT_EQ(explorer_path(), expected);
  SetEnvironmentVariableW(L"WINDIR", nullptr);
  EXPECT_EQ(explorer_path(), expected);
}

TEST(NetListsTest, TheListsOfThisPcAreSoundSets) {
  const auto broadcast = list_broadcast_addresses();
  EXPECT_TRUE(std::is_sorted(broadcast.begin(), broadcast.end()));
  EXPECT_EQ(std::adjacent_find(broadcast.begin(), broadcast.end()), broadcast.end());
  for (const auto& mac : list_mac_addresses()) {
    EXPECT_TRUE(std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; }));
  }
}

// The engine reads this PC's addresses again when the system reports a change: the watch calls
// back once as it starts, on the system's thread, and never again once it is gone.
TEST(NetListsTest, TheAddressWatchCallsBackAsItStartsAndNotOnceItIsGone) {
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto calls = std::make_shared<Calls>();
  auto watch = AddressWatch::start([calls] {
    std::lock_guard lock(calls->mu);
    ++calls->count;
    calls->cv.notify_all();
  });
  ASSERT_TRUE(watch.has_value()) << watch.error().text();
  {
    std::unique_lock lock(calls->mu);
    EXPECT_TRUE(calls->cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls->count > 0; }));
  }
  watch = fail("ended");
  std::lock_guard lock(calls->mu);
  const int seen = calls->count;
  EXPECT_GE(seen, 1);
  EXPECT_EQ(calls.use_count(), 1) << "the watch let go of its callback";
}

}  // namespace
}  // namespace tndl::win
