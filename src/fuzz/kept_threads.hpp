#pragma once
// Threads a fuzz run keeps from input to input, for code that would start new ones each time:
// a body goes to a kept thread that is idle, or to a new one when all are busy, so that every
// body started runs at once, as on threads of their own (bodies may wait for each other).
// The threads live as long as the process, and so must the object (make it with new and keep
// it): they wait on it to the end.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl::fuzzing {

class KeptThreads {
 public:
  // Runs `body` on a kept thread named `name`; the function given waits until the body has
  // returned and is gone.
  // Waits until every body started has returned and all it held, its task included, is gone:
  // what a body allocated is then freed within the input that started it.
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  }

  Result<std::function<void()>> start(std::string name, std::function<void()> body) {
    auto task = std::make_shared<Task>();
    task->name = std::move(name);
    task->body = std::move(body);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(task);
      if (queue_.size() > idle_) {
        try {
          std::thread([this] { work(); }).detach();
        } catch (const std::exception& e) {
          queue_.pop_back();
          return fail(std::string("cannot start a thread: ") + e.what());
        }
      }
    }
    cv_.notify_one();
    return std::function<void()>([task] {
      std::unique_lock lock(task->mu);
      task->finished.wait(lock, [&] { return task->done; });
    });
  }

 private:
  struct Task {
    std::string name;
    std::function<void()> body;
    std::mutex mu;
    std::condition_variable finished;
    bool done = false;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      ++busy_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      set_current_thread_name(task->name);
      try {
        task->body();
      } catch (...) {
        report_thread_exception(task->name, std::current_exception());
      }
      task->body = nullptr;  // what the body held goes before anyone is told it is done
      {
        std::lock_guard done_lock(task->mu);
        task->done = true;
      }
      task->finished.notify_all();
      task.reset();
      lock.lock();
      if (--busy_ == 0 && queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
};

}  // namespace tndl::fuzzing
