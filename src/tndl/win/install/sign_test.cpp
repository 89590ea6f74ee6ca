// The readers of a program file's signer and version, on real files: a system library with a
// version resource, this test program without one, and a file that is not there. (Copies of
// tandrel.exe that say another version are read by the program's tests. Under Wine an unsigned
// file reads as not signed; the signed branch is tested through the update checks' readers.)

#include <gtest/gtest.h>

#include <windows.h>

#include <regex>

#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/install/sign.hpp"

namespace tndl::win {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

fs::path system_library() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return fs::path(std::wstring(folder, n)) / L"kernel32.dll";
}

fs::path this_program() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n));
}

TEST(ProgramFileVersionTest, ReadsTheFirstThreeNumbersOfTheFileVersion) {
  auto version = program_file_version(system_library());
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+\.\d+)"))) << *version;
}

TEST(ProgramFileVersionTest, SaysWhyAFileHasNoVersion) {
  auto none = program_file_version(this_program());
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::regex_match(none.error().text(), std::regex(R"(no version in it \(WIN32_ERROR\(\d+\)\))")))
      << none.error().text();

  ScratchDir dir;
  auto missing = program_file_version(dir / "missing.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no version in it (WIN32_ERROR(2))");

}

TEST(ProgramSignerTest, AnUnsignedProgramIsNotSigned) {
  const SignerResult signer = program_signer(this_program());
  EXPECT_TRUE(std::holds_alternative<NotSigned>(signer))
      << (std::holds_alternative<std::string>(signer) ? std::get<std::string>(signer) : std::string("signed"));
  ScratchDir dir;
  const SignerResult missing = program_signer(dir / "missing.exe");
  EXPECT_FALSE(std::holds_alternative<ProgramSigner>(missing));
}

TEST(ProgramSignerTest, ACertificateWithoutANameHasNone) { EXPECT_EQ(signer_name(nullptr), std::nullopt); }

}  // namespace
}  // namespace tndl::win
