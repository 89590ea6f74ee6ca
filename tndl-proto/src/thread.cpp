#include "tndl/proto/thread.hpp"

#include <condition_variable>
#include <mutex>

#include "tndl/proto/log.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tndl {
namespace {
constexpr LogTarget kLog{"tndl_proto::thread"};

struct DetachedCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// Never destroyed: detached threads may still end while the process exits.
DetachedCount& detached_count() {
  static auto* count = new DetachedCount;
  return *count;
}
}  // namespace

namespace thread_detail {

void detached_started() {
  auto& c = detached_count();
  std::lock_guard lock(c.mu);
  ++c.running;
}

void detached_done() {
  auto& c = detached_count();
  {
    std::lock_guard lock(c.mu);
    --c.running;
  }
  c.cv.notify_all();
}

}  // namespace thread_detail

std::size_t detached_threads_running() {
  auto& c = detached_count();
  std::lock_guard lock(c.mu);
  return c.running;
}

bool wait_detached_threads_done(std::chrono::milliseconds timeout) {
  auto& c = detached_count();
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, timeout, [&] { return c.running == 0; });
}

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
  // SetThreadDescription exists from Windows 10 1607 on; look it up so older systems still run.
  using SetDesc = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto fn = reinterpret_cast<SetDesc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn != nullptr) {
    std::wstring w(name.begin(), name.end());  // thread names are ASCII
    fn(GetCurrentThread(), w.c_str());
  }
#else
  // Linux keeps at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

void report_thread_exception(const std::string& name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    kLog.error("thread {} stopped: {}", name, ex.what());
  } catch (...) {
    kLog.error("thread {} stopped: unknown exception", name);
  }
}

}  // namespace tndl
