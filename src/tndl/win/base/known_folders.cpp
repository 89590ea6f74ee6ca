#include "tndl/win/base/known_folders.hpp"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cwchar>
#include <string>
#include <string_view>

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

std::optional<std::filesystem::path> user_environment_temp_folder() {
  using CreateBlock = BOOL(WINAPI*)(LPVOID*, HANDLE, BOOL);
  using DestroyBlock = BOOL(WINAPI*)(LPVOID);
  HMODULE userenv = LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (userenv == nullptr) return std::nullopt;
  const auto create =
      reinterpret_cast<CreateBlock>(reinterpret_cast<void*>(GetProcAddress(userenv, "CreateEnvironmentBlock")));
  const auto destroy =
      reinterpret_cast<DestroyBlock>(reinterpret_cast<void*>(GetProcAddress(userenv, "DestroyEnvironmentBlock")));
  HANDLE token = nullptr;
  std::optional<std::filesystem::path> out;
  void* block = nullptr;
  if (create != nullptr && destroy != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
    // Made from the user's settings alone, not inherited from this process.
    if (create(&block, token, FALSE) && block != nullptr) {
      for (const wchar_t* at = static_cast<const wchar_t*>(block); *at != L'\0'; at += wcslen(at) + 1) {
        const std::wstring_view entry = at;
        if (entry.size() > 5 && CompareStringOrdinal(entry.data(), 5, L"TEMP=", 5, TRUE) == CSTR_EQUAL) {
          out = std::filesystem::path(std::wstring(entry.substr(5)));
        }
      }
      destroy(block);
    }
    CloseHandle(token);
  }
  FreeLibrary(userenv);
  if (out && !out->is_absolute()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> program_data_folder() { return users_known_folder(kProgramData); }

}  // namespace tndl::win
