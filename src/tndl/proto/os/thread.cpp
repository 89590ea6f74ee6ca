#include "tndl/proto/os/thread.hpp"

#include <condition_variable>
#include <mutex>

#include "tndl/proto/base/log.hpp"

#include <pthread.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tndl {
namespace {
constexpr LogTarget kThreadLog{"tndl_proto::thread"};

struct DetachedCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::size_t started = 0;
};

// Never destroyed: detached threads may still end while the process exits.
DetachedCount& detached_count() {
  static auto* count = new DetachedCount;
  return *count;
}

std::atomic<const thread_detail::DetachedStart*> g_detached_start{nullptr};
}  // namespace

namespace thread_detail {

void detached_started() {
  auto& c = detached_count();
  std::lock_guard lock(c.mu);
  ++c.running;
}

int start_detached_native(void* (*routine)(void*), void* arg) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, routine, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

void set_detached_start(DetachedStart start) {
  // Kept for the rest of the process: a thread may be reading the one before.
  g_detached_start = new DetachedStart(std::move(start));
}

const DetachedStart* detached_start() { return g_detached_start.load(); }

void detached_launched() {
  auto& c = detached_count();
  std::lock_guard lock(c.mu);
  ++c.started;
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

std::size_t detached_threads_started() {
  auto& c = detached_count();
  std::lock_guard lock(c.mu);
  return c.started;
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
    kThreadLog.error("thread {} stopped: {}", name, ex.what());
  } catch (...) {
    kThreadLog.error("thread {} stopped: unknown exception", name);
  }
}

struct NativeThread::State {
  std::string name;
  std::function<void()> body;
  pthread_t handle{};
  std::atomic<bool> finished{false};
};

namespace {

void* native_thread_main(void* arg) {
  // The thread holds its own reference, so the state outlives a detach.
  std::shared_ptr<NativeThread::State>* held = static_cast<std::shared_ptr<NativeThread::State>*>(arg);
  std::shared_ptr<NativeThread::State> state = std::move(*held);
  delete held;
  set_current_thread_name(state->name);
  try {
    state->body();
  } catch (...) {
    report_thread_exception(state->name, std::current_exception());
  }
  state->body = nullptr;
  state->finished.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(NativeThread&& other) noexcept : state_(std::move(other.state_)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

NativeThread::~NativeThread() { detach(); }

bool NativeThread::finished() const {
  return state_ != nullptr && state_->finished.load(std::memory_order_acquire);
}

Result<NativeThread> NativeThread::spawn(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->body = std::move(body);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error::os(rc).context("cannot start a thread"));
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto* arg = new std::shared_ptr<State>(state);
  const int rc = pthread_create(&state->handle, &attr, native_thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return fail(Error::os(rc).context("cannot start a thread"));
  }
  NativeThread t;
  t.state_ = std::move(state);
  return t;
}

void NativeThread::join() {
  if (!state_) return;
  pthread_join(state_->handle, nullptr);
  state_.reset();
}

void NativeThread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  state_.reset();
}

}  // namespace tndl
