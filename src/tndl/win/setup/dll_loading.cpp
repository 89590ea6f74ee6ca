#include "tndl/win/setup/dll_loading.hpp"

#include <windows.h>
#include <delayimp.h>

namespace tndl::win {
namespace {

FARPROC WINAPI system_folder_loader(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  // The DLL names of the import tables are ASCII.
  wchar_t name[MAX_PATH];
  int i = 0;
  for (; info->szDll[i] != '\0' && i < MAX_PATH - 1; ++i) name[i] = static_cast<unsigned char>(info->szDll[i]);
  name[i] = L'\0';
  return reinterpret_cast<FARPROC>(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void load_dlls_from_system_folder() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  __pfnDliNotifyHook2 = system_folder_loader;
}

}  // namespace tndl::win
