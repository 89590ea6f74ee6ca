// The identifiers of the firewall's and the network list's COM classes and interfaces, defined
// here, in this one file, for the whole program: the mingw-w64 import libraries lack the
// firewall's, and the object of the library that holds the network list's also defines
// identifiers that other files of this program define for themselves. (This file is kept out
// of the unity batches, so that no other file's include of these headers comes first.)

#include <windows.h>
#include <ole2.h>

#include <initguid.h>

#include <netfw.h>
#include <netlistmgr.h>
