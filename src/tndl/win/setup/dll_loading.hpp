#pragma once
// Where the program's system DLLs come from: the system folder, never the folder the program
// file lies in (a download folder may hold a planted DLL of the same name) nor a folder of the
// search path the user can write to. The program loads no library of its own: everything it
// loads by name is a system one.

namespace tndl::win {

// From now on every DLL loaded by name, delay-loaded or not, comes from the system folder
// only. Call first thing in main, in every role, before any of them is used.
void load_dlls_from_system_folder();

}  // namespace tndl::win
