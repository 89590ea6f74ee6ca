#pragma once
// Starting other programs without waiting for them, and the path of the running program.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// One change to the environment a started program gets: `name` set to `value`, or removed
// when there is no value. A name is not empty and holds no '=' and no NUL; a value holds no
// NUL.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// A prepared program start: the program's file and its arguments (UTF-8 texts, passed to
// the program exactly as given, never through a shell), and the changes to this process's
// environment that the program gets. The changes are made for the child alone: this
// process's own environment never changes. Names are compared as the system compares them
// (on Windows without regard to case); of several changes to one name the last holds.
struct SpawnCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<EnvChange> env{};
  // Bytes the program reads on its standard input, which then ends (at most kMaxSpawnInput);
  // none: it gets this process's standard input. Unlike the arguments and the environment,
  // no other program of the user can read them. The caller wipes its copy.
  std::optional<std::string> input{};
};

// The most bytes a started program can be handed on its standard input.
inline constexpr std::size_t kMaxSpawnInput = 4096;

// Starts the program with the standard handles of this process (its standard input replaced
// by `input` when given) and returns without waiting for it; nothing of the child is kept
// open. The error is the failed start's (a missing program, a refused start), or an argument
// that cannot be passed (a NUL character, text that is not UTF-8 on Windows), or an
// environment change that cannot be passed (see EnvChange), or an input that is too long.
Status spawn_detached(const SpawnCommand& command);

// The full path of the running program's file.
Result<std::filesystem::path> current_executable();

// The arguments this process was started with, after the program's own path, as UTF-8 texts.
// Fails when the system cannot tell them or one is not valid Unicode.
Result<std::vector<std::string>> current_arguments();

// This process's id.
std::uint32_t current_process_id();

#ifdef _WIN32
namespace process_detail {

// The environment block a child gets: the entries of this process's block ("NAME=VALUE")
// with the changes made, sorted by name ordinally without regard to case as Windows
// requires, each entry ended by a NUL and the block by one more; none when a change is not
// valid UTF-8.
std::optional<std::wstring> child_environment_block(std::vector<std::wstring> entries,
                                                    const std::vector<EnvChange>& changes);

// The same block for this process's environment with the changes made: what spawn_detached
// hands a child, for another way of starting one.
std::optional<std::wstring> this_environment_with(const std::vector<EnvChange>& changes);

}  // namespace process_detail
#endif

// One argument in the form that the Windows command-line splitting of the C runtime and of
// CommandLineToArgvW turns back into exactly that argument: left alone when it is not empty
// and holds no space, tab, line break or quote; otherwise put in quotes, with each quote
// escaped by a backslash and the backslashes that come before a quote or the closing quote
// doubled. With `always`, every argument is put in quotes (the program starter's rule).
std::string quote_windows_arg(std::string_view arg, bool always = false);

}  // namespace tndl
