#include "tndl/win/base/known_folders.hpp"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

namespace tndl::win {
namespace {

// {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}
constexpr GUID kRoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
// {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}
constexpr GUID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
constexpr GUID kProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

std::optional<std::filesystem::path> users_known_folder(const GUID& id) {
  PWSTR text = nullptr;
  // KF_FLAG_DONT_VERIFY: the folder is named even when it is not there (nothing to delete then).
  const HRESULT hr = SHGetKnownFolderPath(id, 0x00004000, nullptr, &text);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && text != nullptr && text[0] != L'\0') out = std::filesystem::path(text);
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_folder() { return users_known_folder(kRoamingAppData); }

std::optional<std::filesystem::path> user_temp_folder() {
  auto local = users_known_folder(kLocalAppData);
  if (!local) return std::nullopt;
  return *local / L"Temp";
}

std::optional<std::filesystem::path> program_data_folder() { return users_known_folder(kProgramData); }

}  // namespace tndl::win
