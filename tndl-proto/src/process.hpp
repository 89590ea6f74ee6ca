#pragma once
// Starting other programs without waiting for them, and the path of the running program.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/proto/error.hpp"

namespace tndl {

// A prepared program start: the program's file and its arguments (UTF-8 texts, passed to
// the program exactly as given, never through a shell).
struct SpawnCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Starts the program with the standard handles of this process and returns without waiting
// for it; nothing of the child is kept open. The error is the failed start's (a missing
// program, a refused start), or an argument that cannot be passed (a NUL character, text
// that is not UTF-8 on Windows).
Status spawn_detached(const SpawnCommand& command);

// The full path of the running program's file.
Result<std::filesystem::path> current_executable();

// One argument in the form that the Windows command-line splitting of the C runtime and of
// CommandLineToArgvW turns back into exactly that argument: left alone when it is not empty
// and holds no space, tab, line break or quote; otherwise put in quotes, with each quote
// escaped by a backslash and the backslashes that come before a quote or the closing quote
// doubled.
std::string quote_windows_arg(std::string_view arg);

}  // namespace tndl
