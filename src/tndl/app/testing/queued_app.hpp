#pragma once
// The main window's App for tests and measurements that drive a real window: work queued from
// another thread runs on the window's thread before each frame, drawn or hidden.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tndl/app/gui/app.hpp"

namespace tndl::testing {

class QueuedApp final : public app::gui::GuiApp {
 public:
  QueuedApp(app::gui::Viewport& vp, EventSender commands, StatusHandle status,
            std::shared_ptr<PreviewStore> previews, bool minimized)
      : app(vp, std::move(commands), std::move(status), std::move(previews), minimized) {}
  bool draws(const app::gui::Viewport& vp) override { return app.draws(vp); }
  void idle(app::gui::Viewport& vp) override {
    run_tasks();
    app.idle(vp);
  }
  void update(app::gui::Viewport& vp) override {
    run_tasks();
    app.update(vp);
  }
  void run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu);
      tasks.swap(queue);
    }
    for (auto& t : tasks) t();
  }

  app::gui::App app;
  std::mutex mu;
  std::vector<std::function<void()>> queue;
};

}  // namespace tndl::testing
