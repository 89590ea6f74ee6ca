#pragma once
// Test helper: the processes a test program starts end with it. A test that starts a copy of
// the program, an agent or a helper and then fails, hangs or is killed (ctest's guard) would
// otherwise leave them running, holding the fixed ports of the test instances and the output
// pipe that ctest waits on.

namespace tndl::testing {

// On Windows, puts this process into a job of its own that ends every process in it when its
// last handle closes: every process started from here on joins it, and when this process
// ends, however it ends (killed from outside included), the system closes the handle and
// ends them. Called once, at the start of a test program's main(); when the job cannot be
// made or joined it says so on standard error and the children live on as before. Elsewhere
// it does nothing.
void end_children_with_this_process();

}  // namespace tndl::testing
