#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_args.hpp"
#include "scratch_dir.hpp"
#include "tndl/proto/fs.hpp"
#include "tndl/proto/process.hpp"
#include "tndl/proto/random.hpp"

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
  EXPECT_NE(exe->filename().string().find("process-test"), std::string::npos) << exe->string();
}

}  // namespace
}  // namespace tndl
