#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/testing/child_args.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

// The test executable is its own child: see child_args.hpp.
int main(int argc, char** argv) { return tndl::testing::main_with_args_dump(argc, argv); }

namespace tndl {
namespace {

using namespace std::chrono_literals;

// How the C runtime (since 2008) and CommandLineToArgvW split the arguments after the
// program's name, written from their documented rules: spaces and tabs outside quotes part
// arguments; 2n backslashes and a quote give n backslashes and open or close quoting; 2n+1
// backslashes and a quote give n backslashes and a literal quote; other backslashes are
// literal.
std::vector<std::string> split_windows_args(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) return out;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
}

std::string join_quoted(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(' ');
    line += quote_windows_arg(a);
  }
  return line;
}

// Arguments that a careless quoting gets wrong, such as names and titles from other PCs.
const std::vector<std::string>& tricky_args() {
  static const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      " ",
      "tab\there",
      "say \"hi\"",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing\\\\",
      "C:\\Program Files\\",
      "back\\\"quote",
      "back\\\\\"quote",
      "\\\\server\\share\\file.txt",
      "a\\b\\c",
      "\\",
      "\\\"",
      " leading and trailing ",
      "line\nbreak",
      "na\xc3\xafve Zo\xc3\xab",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88",
      "emoji \xf0\x9f\x98\x80",
      "--name=Desk PC \"Zo\xc3\xab\"",
      "%PATH% ^& | < > !x!",
      "$(echo no) `id` ; *",
      "-",
  };
  return args;
}

TEST(QuoteWindowsArgTest, Table) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\b"},                    // backslashes without a quote stay as they are
      {"trailing\\", "trailing\\"},        // not quoted, so nothing to double
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},        // a\"b: one backslash before a quote becomes three
      {"x y\\", "\"x y\\\\\""},            // a trailing backslash before the closing quote doubles
      {"x y\\\\", "\"x y\\\\\\\\\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},  // inner backslashes stay single
      {"na\xc3\xafve", "na\xc3\xafve"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << "arg: " << c.arg;
}

TEST(QuoteWindowsArgTest, TrickyArgumentsSplitBackExactly) {
  const auto& args = tricky_args();
  EXPECT_EQ(split_windows_args(join_quoted(args)), args);
}

TEST(QuoteWindowsArgTest, RandomArgumentsSplitBackExactly) {
  // Texts drawn from the characters that matter to the splitting rules.
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\\", "\xc3\xa9", "x"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(1 + random_below(4));
    for (auto& a : args) {
      const auto len = random_below(9);
      for (std::uint32_t k = 0; k < len; ++k) a += alphabet[random_below(8)];
    }
    ASSERT_EQ(split_windows_args(join_quoted(args)), args) << "line: " << join_quoted(args);
  }
}

TEST(SpawnDetachedTest, TheChildGetsEveryArgumentExactly) {
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().text();
  const auto out = dir / "args.bin";
  std::vector<std::string> args = {testing::kDumpArgsFlag, *path_to_utf8(out)};
  args.insert(args.end(), tricky_args().begin(), tricky_args().end());
  auto st = spawn_detached(SpawnCommand{*exe, args});
  ASSERT_TRUE(st) << st.error().text();

  auto dumped = testing::wait_for_args_dump(out, 60s);
  ASSERT_TRUE(dumped) << "the child wrote nothing";
  EXPECT_EQ(dumped->args, tricky_args());
  // The C runtime's own split, for the texts its code page cannot change.
  ASSERT_EQ(dumped->crt_args.size(), tricky_args().size());
  for (std::size_t i = 0; i < tricky_args().size(); ++i) {
    const auto& a = tricky_args()[i];
    bool ascii = true;
    for (unsigned char c : a) ascii = ascii && c < 0x80;
    if (ascii) {
      EXPECT_EQ(dumped->crt_args[i], a) << "argument " << i;
    }
  }
}

// Changes this test process's own environment (no value: removes the variable).
void set_own_env(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A variable of this process's own environment, as the C runtime and the system see it.
std::optional<std::string> own_env(const char* name) {
  const char* crt = std::getenv(name);
#ifdef _WIN32
  char buf[256];
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  EXPECT_EQ(crt != nullptr, n != 0) << name;
#endif
  if (crt == nullptr) return std::nullopt;
  return std::string(crt);
}

// The values of every entry of `env` named `name` (exactly, or without regard to ASCII case).
std::vector<std::string> env_values(const std::vector<std::string>& env, std::string_view name,
                                    bool ignore_case = false) {
  const auto same = [ignore_case](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return ignore_case ? lower(a) == lower(b) : a == b;
  };
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' &&
        std::equal(name.begin(), name.end(), e.begin(), same)) {
      out.push_back(e.substr(name.size() + 1));
    }
  }
  return out;
}

TEST(SpawnDetachedTest, TheChildGetsTheEnvironmentChangesAndThisProcessKeepsItsOwn) {
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().text();
  set_own_env("TNDL_TEST_KEPT", "kept value");
  set_own_env("TNDL_TEST_REMOVED", "to be removed");
  set_own_env("TNDL_TEST_REPLACED", "old");
  set_own_env("TNDL_REMOTE_PASSWORD", nullptr);
  const std::string secret = "p\xc3\xa4ss w=rd \"x\" %PATH%";
  const auto out = dir / "env.bin";
  SpawnCommand command{*exe,
                       {testing::kDumpArgsFlag, *path_to_utf8(out)},
                       {
                           {"TNDL_REMOTE_PASSWORD", secret},
                           {"TNDL_TEST_REMOVED", std::nullopt},
                           {"TNDL_TEST_REPLACED", "first"},
                           {"TNDL_TEST_REPLACED", "new"},  // the last change of a name holds
                           {"TNDL_TEST_NEVER_SET", std::nullopt},
                           {"TNDL_TEST_EMPTY", ""},
                       }};
  auto st = spawn_detached(command);
  ASSERT_TRUE(st) << st.error().text();
  auto dumped = testing::wait_for_args_dump(out, 60s);
  ASSERT_TRUE(dumped) << "the child wrote nothing";
  const auto& env = dumped->env;
  EXPECT_EQ(env_values(env, "TNDL_REMOTE_PASSWORD"), std::vector<std::string>{secret});
  EXPECT_EQ(env_values(env, "TNDL_TEST_KEPT"), std::vector<std::string>{"kept value"});
  EXPECT_EQ(env_values(env, "TNDL_TEST_REMOVED"), std::vector<std::string>{});
  EXPECT_EQ(env_values(env, "TNDL_TEST_REPLACED"), std::vector<std::string>{"new"});
  EXPECT_EQ(env_values(env, "TNDL_TEST_NEVER_SET"), std::vector<std::string>{});
  EXPECT_EQ(env_values(env, "TNDL_TEST_EMPTY"), std::vector<std::string>{""});
  EXPECT_FALSE(env_values(env, "PATH", true).empty()) << "the rest of the environment is inherited";

  // Nothing of it reached this process's own environment.
  EXPECT_EQ(own_env("TNDL_REMOTE_PASSWORD"), std::nullopt);
  EXPECT_EQ(own_env("TNDL_TEST_REMOVED"), "to be removed");
  EXPECT_EQ(own_env("TNDL_TEST_REPLACED"), "old");
  EXPECT_EQ(own_env("TNDL_TEST_EMPTY"), std::nullopt);
}

TEST(SpawnDetachedTest, EnvironmentNamesAreComparedAsTheSystemDoes) {
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().text();
  set_own_env("TNDL_TEST_CASE", "old");
  set_own_env("TNDL_TEST_GONE", "old");
  const auto out = dir / "env.bin";
  auto st = spawn_detached(SpawnCommand{*exe,
                                        {testing::kDumpArgsFlag, *path_to_utf8(out)},
                                        {{"tndl_test_case", "new"}, {"Tndl_Test_Gone", std::nullopt}}});
  ASSERT_TRUE(st) << st.error().text();
  auto dumped = testing::wait_for_args_dump(out, 60s);
  ASSERT_TRUE(dumped) << "the child wrote nothing";
  const auto& env = dumped->env;
#ifdef _WIN32
  // One variable whatever the case of its name.
  EXPECT_EQ(env_values(env, "TNDL_TEST_CASE", true), std::vector<std::string>{"new"});
  EXPECT_EQ(env_values(env, "TNDL_TEST_GONE", true), std::vector<std::string>{});
#else
  // Names differing in case are different variables.
  EXPECT_EQ(env_values(env, "tndl_test_case"), std::vector<std::string>{"new"});
  EXPECT_EQ(env_values(env, "TNDL_TEST_CASE"), std::vector<std::string>{"old"});
  EXPECT_EQ(env_values(env, "TNDL_TEST_GONE"), std::vector<std::string>{"old"});
#endif
}

#ifdef _WIN32
TEST(ChildEnvironmentBlockTest, ChangesMadeAndSortedByNameWithoutRegardToCase) {
  using process_detail::child_environment_block;
  using namespace std::string_literals;
  const std::vector<std::wstring> current = {L"b=2", L"_X=3", L"=C:=C:\\work", L"A0=4", L"a=1", L"Z=5", L"path=p=q"};
  struct Case {
    const char* name;
    std::vector<EnvChange> changes;
    std::wstring block;
  };
  const Case cases[] = {
      {"only sorted: '=' names first, '_' after the letters, a name before its longer forms",
       {},
       L"=C:=C:\\work\0a=1\0A0=4\0b=2\0path=p=q\0Z=5\0_X=3\0\0"s},
      {"set, replaced whatever the case, removed",
       {{"Path", "new"}, {"B", std::nullopt}, {"NEW", "n \xc3\xa9"}, {"MISSING", std::nullopt}},
       L"=C:=C:\\work\0a=1\0A0=4\0NEW=n \u00e9\0Path=new\0Z=5\0_X=3\0\0"s},
      {"the last change of a name holds", {{"a", "x"}, {"A", std::nullopt}, {"a", "y"}},
       L"=C:=C:\\work\0a=y\0A0=4\0b=2\0path=p=q\0Z=5\0_X=3\0\0"s},
  };
  for (const Case& c : cases) {
    auto block = child_environment_block(current, c.changes);
    ASSERT_TRUE(block) << c.name;
    EXPECT_TRUE(*block == c.block) << c.name;
  }
  EXPECT_TRUE(*child_environment_block({}, {}) == L"\0\0"s) << "an empty block is two NULs";
  EXPECT_TRUE(*child_environment_block({L"A=1"}, {{"a", std::nullopt}}) == L"\0\0"s);
  EXPECT_FALSE(child_environment_block(current, {{"BAD", "\xff"}}));
}
#endif

TEST(SpawnDetachedTest, AnEnvironmentChangeThatCannotBePassedIsRefused) {
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  const auto out = dir / "env.bin";
  std::vector<EnvChange> refused = {
      {"", "x"},
      {"=C:", "x"},
      {"A=B", "x"},
      {"A=B", std::nullopt},
      {std::string("CUT\0HERE", 8), "x"},
      {"VALUE", std::string("cut\0here", 8)},
  };
#ifdef _WIN32
  refused.push_back({"NOT_UTF8_\xff", "x"});
  refused.push_back({"VALUE", "not utf-8 \xff"});
#endif
  for (const auto& change : refused) {
    auto st = spawn_detached(SpawnCommand{*exe, {testing::kDumpArgsFlag, *path_to_utf8(out)}, {change}});
    ASSERT_FALSE(st) << change.name;
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput) << change.name;
    EXPECT_EQ(st.error().text(), "an environment variable for the program cannot be passed on");
  }
  EXPECT_FALSE(testing::wait_for_args_dump(out, 0ms)) << "no child was started";
}

TEST(SpawnDetachedTest, TheInputReachesOnlyTheChildsStandardInputWhichThenEnds) {
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  set_own_env("TNDL_REMOTE_PASSWORD", nullptr);
  const std::string secret = std::string("p\xc3\xa4ss\0w=rd \"x\"\r\n", 16) + std::string(kMaxSpawnInput - 16, 'z');
  const std::pair<std::string, std::string> cases[] = {{"empty", ""}, {"secret", secret}};
  for (const auto& [name, input] : cases) {
    const auto out = dir / (name + ".bin");
    SpawnCommand command{*exe, {testing::kDumpArgsAndInputFlag, *path_to_utf8(out), "x"}};
    command.input = input;
    auto st = spawn_detached(command);
    ASSERT_TRUE(st) << st.error().text();
    // The child read its input to the end: the dump is there at all only after that.
    auto dumped = testing::wait_for_args_dump(out, 60s);
    ASSERT_TRUE(dumped) << name;
    EXPECT_EQ(dumped->input, input) << name;
    EXPECT_EQ(dumped->args, std::vector<std::string>{"x"});
    for (const auto& e : dumped->env) EXPECT_EQ(e.find("p\xc3\xa4ss"), std::string::npos) << e;
  }

  // One byte more than fits is refused, and nothing is started.
  const auto out = dir / "long.bin";
  SpawnCommand command{*exe, {testing::kDumpArgsAndInputFlag, *path_to_utf8(out)}};
  command.input = std::string(kMaxSpawnInput + 1, 'y');
  auto st = spawn_detached(command);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(st.error().text(), "the input for the program is too long");
  EXPECT_FALSE(testing::wait_for_args_dump(out, 0ms));
}

TEST(SpawnDetachedTest, AMissingProgramIsAnError) {
  testing::ScratchDir dir;
  auto st = spawn_detached(SpawnCommand{dir / "no-such-program.exe", {"x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound) << st.error().text();
}

TEST(SpawnDetachedTest, AnArgumentWithANulIsRefused) {
  testing::ScratchDir dir;
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  const auto out = dir / "args.bin";
  auto st = spawn_detached(
      SpawnCommand{*exe, {testing::kDumpArgsFlag, *path_to_utf8(out), std::string("cut\0here", 8)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(st.error().text(), "an argument of the program holds a NUL character");
}

TEST(CurrentExecutableTest, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_NE(exe->filename().string().find("proto-os-test"), std::string::npos) << exe->string();
}

}  // namespace
}  // namespace tndl
