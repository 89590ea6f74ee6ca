#pragma once
// Named threads ("tndl-" and the role). No exception leaves a thread body: one that escapes
// is logged and the thread ends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tndl/proto/base/error.hpp"

namespace tndl {

void set_current_thread_name(const std::string& name);
void report_thread_exception(const std::string& name, std::exception_ptr e);

// Starts a thread running `body`; the caller joins or detaches the returned thread.
template <class F>
Result<std::thread> spawn_thread(std::string name, F&& body) {
  try {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
      set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        report_thread_exception(name, std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code().value()).context("cannot start a thread"));
  } catch (const std::exception& e) {
    return fail(std::string("cannot start a thread: ") + e.what());
  }
}

namespace thread_detail {
void detached_started();
// Called once a start succeeded: the thread counts among those ever started.
void detached_launched();
void detached_done();
// Counts a detached thread as done when it goes, after its body and everything the body
// captured are gone.
struct DetachedDone {
  DetachedDone() = default;
  DetachedDone(const DetachedDone&) = delete;
  DetachedDone& operator=(const DetachedDone&) = delete;
  ~DetachedDone() { detached_done(); }
};
// How the detached threads of this process start: by default each on a new thread. A process
// that starts very many short ones in a row (a fuzz run) may run their bodies on threads it
// keeps, each at once; it sets this before starting any, and none sets the default again.
using DetachedStart = std::function<Status(std::string name, std::function<void()> body)>;
void set_detached_start(DetachedStart start);
const DetachedStart* detached_start();
}  // namespace thread_detail

namespace thread_detail {
// Starts routine(arg) on a thread made detached: nothing detaches it later, when it may
// already have ended (with the Windows toolchain's threads, detaching a thread that is ending
// was seen to hand one thread's start to another). Zero, or the error code.
int start_detached_native(void* (*routine)(void*), void* arg);
}  // namespace thread_detail

// Starts a thread that nobody joins.
template <class F>
Status spawn_detached_thread(std::string name, F&& body) {
  thread_detail::detached_started();
  if (const auto* start = thread_detail::detached_start()) {
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    Status st = (*start)(std::move(name), [held]() mutable {
      const thread_detail::DetachedDone done;
      auto run = std::move(*held);  // dies before `done`, with what it captured
      held.reset();
      run();
    });
    if (!st) {
      thread_detail::detached_done();
    } else {
      thread_detail::detached_launched();
    }
    return st;
  }
  struct Job {
    std::string name;
    std::decay_t<F> body;
  };
  std::unique_ptr<Job> job;
  try {
    job.reset(new Job{std::move(name), std::forward<F>(body)});
  } catch (const std::exception& e) {
    thread_detail::detached_done();
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  void* (*routine)(void*) = [](void* arg) -> void* {
    const thread_detail::DetachedDone done;
    std::unique_ptr<Job> held(static_cast<Job*>(arg));  // dies before `done`, with what it captured
    set_current_thread_name(held->name);
    try {
      held->body();
    } catch (...) {
      report_thread_exception(held->name, std::current_exception());
    }
    return nullptr;
  };
  if (const int rc = thread_detail::start_detached_native(routine, job.get()); rc != 0) {
    thread_detail::detached_done();
    return fail(Error::os(rc).context("cannot start a thread"));
  }
  job.release();  // the thread owns it now
  thread_detail::detached_launched();
  return {};
}

// A joinable thread with a stack of a chosen size, which std::thread cannot set. Joining
// is the owner's: the destructor of a thread that is still joinable detaches it.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();

  // Starts `body` on a new thread named `name` with a stack of `stack_bytes`.
  static Result<NativeThread> spawn(std::string name, std::size_t stack_bytes, std::function<void()> body);

  bool joinable() const { return state_ != nullptr; }
  // True once the body has returned (the thread may still be ending).
  bool finished() const;
  void join();
  void detach();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How many threads started with spawn_detached_thread are still running their body.
std::size_t detached_threads_running();

// How many threads spawn_detached_thread has started in this process, ever. A short thread
// may end before anyone looks at the running count; this count only grows, so a rise in it
// stays seen.
std::size_t detached_threads_started();

// Waits until no thread started with spawn_detached_thread is running, at most `timeout`;
// true when none is. Tests and fuzz targets use it so that nothing they started outlives them.
bool wait_detached_threads_done(std::chrono::milliseconds timeout);

}  // namespace tndl
