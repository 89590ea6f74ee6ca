#pragma once
// The entry of tandrel.exe: it reads the command line, decides the process's role and either
// hands over to that role or runs the app (engine, Windows layer, tray icon) in a fixed order,
// and stops the app's parts again in the reverse order.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/app/portable/version.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::app {

// The arguments after the program's name, as UTF-8; an error when one is not valid Unicode.
Result<std::vector<std::string>> program_arguments();

// A bad option, or the usage text: on the console and in a box; gives exit code 2.
int refuse_arguments(const std::string& text);

// Everything main does, from the role choice to the app's stop; gives the exit code.
int run_program(const std::vector<std::string>& args, const std::filesystem::path& program_file);

// The start cannot go on: logs the message at ERROR, writes it to standard error, shows it in a
// box titled "Tandrel" and ends the process with exit code 1.
[[noreturn]] void fatal_error(std::string_view message);

// Ends the process with the code after the log was flushed; the threads of the Windows layer,
// the engine and the network end with it.
[[noreturn]] void end_process(int code);

// Writes the text as the whole content of the file `path` of a user's place, readable by this
// Windows user alone (the phone code of --test-phone-code): through the door, so that its
// folder is reached as door.hpp says and the file is made and renamed into place with the
// user's own rights, never through a link at its names; the new file is made with an access
// list of this user alone.
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// COMPUTERNAME when it is set and valid Unicode, else "PC".
std::string computer_name();

// The folder for temporary files, or "." when there is none.
// The roots of the user's places (door.hpp): the application data folders and the temporary
// folder, as the environment and the system name them.
std::vector<std::filesystem::path> user_place_roots();
std::filesystem::path temp_folder();

}  // namespace tndl::app
