// The network and firewall calls where Windows (or Wine) has them: environment variables in
// rule paths, lower case, the connected networks and their categories, the Public profile's
// lines, and the switch to Private with nothing chosen. Wine implements the Network List
// Manager and the firewall policy only in part: a call that Wine does not implement is
// reported and the test skips the rest.

#include <gtest/gtest.h>

#include <windows.h>

#include "tndl/win/install/network.hpp"

namespace tndl::win {
namespace {

TEST(NetworkTest, RulePathsHaveTheirVariablesExpanded) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"TNDL_TEST_FOLDER", L"C:\\Tools"));
  EXPECT_EQ(expand_env_vars("%TNDL_TEST_FOLDER%\\tandrel.exe"), "C:\\Tools\\tandrel.exe");
  EXPECT_EQ(expand_env_vars("C:\\no variables.exe"), "C:\\no variables.exe");
  EXPECT_EQ(expand_env_vars(""), "");
  const std::string long_text = "%TNDL_TEST_FOLDER%" + std::string(2000, 'x');
  EXPECT_EQ(expand_env_vars(long_text), long_text) << "longer than 1024 units: unchanged";
  SetEnvironmentVariableW(L"TNDL_TEST_FOLDER", nullptr);
}

TEST(NetworkTest, LowerCaseIsWindowsOwn) {
  EXPECT_EQ(windows_lower("C:\\PROGRAM FILES\\ÄÖÜ\\ΣΑΣ"), "c:\\program files\\äöü\\σασ");
}

TEST(NetworkTest, ThePublicCheckAnswers) {
  auto check = public_network_check(L"C:\\Program Files\\Tandrel\\tandrel.exe", 47322);
  if (!check) GTEST_SKIP() << "the network check: " << check.error().text();
  EXPECT_EQ(check->names.size(), check->ids.size());
  if (check->names.empty()) {
    EXPECT_FALSE(check->blocked);
  }
}

TEST(NetworkTest, TheFirewallLinesBeginWithThePublicProfile) {
  auto lines = firewall_status_lines(L"C:\\Program Files\\Tandrel\\tandrel.exe", 47322);
  if (!lines) GTEST_SKIP() << "the firewall policy: " << lines.error().text();
  ASSERT_FALSE(lines->empty());
  EXPECT_TRUE(lines->front().starts_with("Public profile: firewall ")) << lines->front();
}

TEST(NetworkTest, MakingNoNetworkPrivateChangesNothing) {
  auto made = make_network_private({});
  if (!made) GTEST_SKIP() << "the Network List Manager: " << made.error().text();
  EXPECT_TRUE(made->empty());
}

TEST(NetworkTest, AFailedCallIsWindowsMessage) {
  EXPECT_EQ(windows_error_text(E_ACCESSDENIED), system_message(E_ACCESSDENIED));
  EXPECT_FALSE(windows_error_text(E_ACCESSDENIED).empty());
  EXPECT_TRUE(hresult_text(E_ACCESSDENIED).ends_with(" (0x80070005)")) << hresult_text(E_ACCESSDENIED);
  EXPECT_EQ(hresult_text(static_cast<HRESULT>(0xA0001234)), "0xA0001234");
}

}  // namespace
}  // namespace tndl::win
