#include "tndl/win/setup/shortcuts.hpp"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "tndl/win/base/com.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

// {0139D44E-6AFE-49F2-8690-3DAFCAE6FFB8}
constexpr GUID kCommonPrograms = {0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};
// {C4AA340D-F20F-4863-AFEF-F87EF2E6BA25}
constexpr GUID kPublicDesktop = {0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}};
// {DFDF76A2-C82A-4D63-906A-5644AC457385}
constexpr GUID kPublic = {0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}};
// {905E63B6-C1BF-494E-B29C-65B732D3D21A}
constexpr GUID kProgramFiles = {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
// {00021401-0000-0000-C000-000000000046}
constexpr CLSID kClsidShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::optional<std::filesystem::path> known_folder_path(const GUID& id) {
  PWSTR text = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && text != nullptr) out = std::filesystem::path(text);
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> common_programs_folder() { return known_folder_path(kCommonPrograms); }
std::optional<std::filesystem::path> public_desktop_folder() { return known_folder_path(kPublicDesktop); }
std::optional<std::filesystem::path> public_folder() { return known_folder_path(kPublic); }
std::optional<std::filesystem::path> program_files_folder() { return known_folder_path(kProgramFiles); }

Status create_shortcut(const std::filesystem::path& link, const std::filesystem::path& program,
                       std::string_view description) {
  ComApartment com;
  ComRef<IShellLinkW> shell;
  HRESULT hr = CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IShellLinkW), shell.put_void());
  if (FAILED(hr)) return fail(com_error(hr));
  if (FAILED(hr = shell->SetPath(program.c_str()))) return fail(com_error(hr));
  if (program.has_parent_path()) {
    if (FAILED(hr = shell->SetWorkingDirectory(program.parent_path().c_str()))) return fail(com_error(hr));
  }
  if (FAILED(hr = shell->SetDescription(to_wide(description).c_str()))) return fail(com_error(hr));
  if (FAILED(hr = shell->SetIconLocation(program.c_str(), 0))) return fail(com_error(hr));
  ComRef<IPersistFile> file;
  if (FAILED(hr = shell->QueryInterface(__uuidof(IPersistFile), file.put_void()))) return fail(com_error(hr));
  if (FAILED(hr = file->Save(link.c_str(), TRUE))) return fail(com_error(hr));
  return {};
}

}  // namespace tndl::win
