// The identifiers of the firewall's COM classes and interfaces, which the mingw-w64 import
// libraries lack: defined here, in this one file, for the whole program. (This file is kept
// out of the unity batches, so that no other file's include of the firewall header comes
// first.)

#include <windows.h>
#include <ole2.h>

#include <initguid.h>

#include <netfw.h>
