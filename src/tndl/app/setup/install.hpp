#pragma once
// The install and uninstall procedures: everything setup puts on a PC and takes off it again,
// step by step, each step's label reported through one callback, the install's lines kept in
// "install.log" in the program folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/folder.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::app::setup {

using Progress = std::function<void(std::string_view)>;

// A document written beside the program on every install.
struct Document {
  std::string name;
  std::string bytes;
};
// The program's read-me and user guide.
std::vector<Document> program_documents();

// Where an install takes its facts and its program file from: the folder rules' facts, and the
// program file to copy (none: the running program's own file, held by hold_own_program_file).
struct InstallSources {
  FolderFacts* facts = nullptr;
  std::optional<std::filesystem::path> program;
};

// Opens a program file to copy and holds it: read only, and with sharing that lets nobody
// write, rename or delete it while the handle is open.
Result<win::UniqueHandle> hold_program_file(const std::filesystem::path& path);
// Whether the held file is, byte for byte where the loader leaves it so, the image this process
// runs (see program_image.hpp).
Result<bool> is_running_image(HANDLE file);
// Holds the running program's own file until the process ends; an install copies from that
// handle, once it is shown to be the running image. Setup runs elevated from the user's
// download folder: after the elevation prompt showed the genuine file, a process of the user
// could rename it (a running program file can be) and put another under its name. Call first
// thing in the setup role, to narrow the time for that; a later call does nothing.
void hold_own_program_file();

// The log of one install: every line with its time stamp, and the file once the folder exists.
struct InstallLog {
  std::vector<std::string> lines;
  std::optional<std::filesystem::path> path;
  Progress progress;
};
// Passes the text to the callback, adds the stamped line and rewrites the file.
void install_log_line(InstallLog& log, std::string_view text);
Status write_install_log(const InstallLog& log);

// The whole install with its log; a failure adds "ERROR: {}" as the last line.
Status install_with_log(const InstallPlan& plan, std::string_view version, const std::vector<Document>& documents,
                        const Progress& progress, const InstallSources& sources);
Status install_program(const InstallPlan& plan, std::string_view version, const std::vector<Document>& documents,
                       InstallLog& log, const InstallSources& sources);

// Hands the deletion of the running program file, and then of its folder, on to a command
// interpreter from the system folder that outlives this process, and marks both for deletion
// at the next restart. Fails only when neither could be done.
Status hand_on_deletion(const std::filesystem::path& program, const std::string& folder);
// Removes the program from the folder `folder_text` and everything setup put around it. The
// folder is held (hold_program_folder) from its check to the end: what is removed in it is
// removed relative to the held folder, and the folder itself only when its name still names it.
// Only a program file that stays behind, neither deleted nor handed on for deletion, is an error.
Status uninstall_program(HeldFolder folder, const std::string& folder_text, const Progress& progress);

}  // namespace tndl::app::setup
