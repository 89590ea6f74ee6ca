#include "tndl/proto/testing/child_job.hpp"

#ifdef _WIN32
#include <cstdio>

#include <windows.h>
#endif

namespace tndl::testing {

void end_children_with_this_process() {
#ifdef _WIN32
  // The handle is never closed here: the system closes it when the process ends, and that
  // ends the job's processes. It is not inheritable, so no child holds it open.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
      AssignProcessToJobObject(job, GetCurrentProcess())) {
    return;
  }
  std::fprintf(stderr, "the processes this test program starts will not end with it (no job: error %lu)\n",
               GetLastError());
  std::fflush(stderr);
  if (job != nullptr) CloseHandle(job);
#endif
}

}  // namespace tndl::testing
