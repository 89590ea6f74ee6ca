#pragma once
// Where the program's delay-loaded system DLLs come from: the system folder, never the folder
// the program file lies in (a download folder may hold a planted DLL of the same name).

namespace tndl::win {

// From now on every delay-loaded DLL is loaded with LoadLibraryExW from the system folder
// only. Call first thing in main, before any of them is used.
void load_delayed_dlls_from_system_folder();

}  // namespace tndl::win
