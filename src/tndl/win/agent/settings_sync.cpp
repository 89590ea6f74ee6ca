#include "tndl/win/agent/settings_sync.hpp"

#include <windows.h>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/agent/portable/settings_copy.hpp"
#include "tndl/win/base/lib.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kSyncLog{"tndl_win::agent"};

AgentCopyKeeper& copy_keeper() {
  static AgentCopyKeeper keeper;
  return keeper;
}

bool file_exists(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

}  // namespace

void sync_agent_settings(const Config& settings) {
  // The agent folder beside the program, with this process's own rights only where only
  // administrators may change the program's folder: a copy run elevated from a folder of the
  // user's keeps its copy there with the user's rights, so that a junction put at "agent" gets
  // nothing the user could not do alone.
  const ProgramFolderRights rights("the agent folder");
  if (!rights.status()) {
    kSyncLog.warn("agent settings copy not kept: {}", rights.status().error());
    return;
  }
  AgentKeyCrypt crypt{seal_key_machine, unseal_key};
  AgentCopyFiles files;
  files.copy_path = agent_folder() / "config.json";
  files.exists = file_exists;
  files.remove = [](const std::filesystem::path& path) { return DeleteFileW(path.c_str()) != 0; };
  files.ensure_folder = []() -> Status {
    auto folder = ensure_agent_folder(AgentFolderUser::App);
    if (auto notice = take_agent_folder_notice()) kSyncLog.warn("{}", *notice);
    if (!folder) return fail(folder.error());
    return {};
  };
  // Owned by the Administrators group, not by the signed-in user as what this elevated app
  // makes would be: the agent moves a folder that holds a user's file out of its way.
  files.write = [](const Config& copy, const std::filesystem::path& path) -> Status {
    auto text = config_to_json(copy);
    if (!text) return fail(text.error());
    return write_agent_file(path, *text);
  };
  copy_keeper().sync(settings, crypt, files);
}

}  // namespace tndl::win
