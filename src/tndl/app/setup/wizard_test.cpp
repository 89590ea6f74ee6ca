// The setup wizard walked through with real clicks under Wine: Next through the install
// pages, Install starting the elevated silent copy, the copy's refusal of the folder coming
// back as the Ready page's notice, Back clearing it, and Cancel closing without success.
// TNDL_TEST_USES_DESKTOP: it moves the cursor and clicks.

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "tndl/app/gui/theme.hpp"
#include "tndl/app/gui/window.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/app/setup/wizard.hpp"
#include "tndl/app/testing/program_run.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::app::setup {
namespace {

using namespace std::chrono_literals;

// Folders read as only administrators can change them (Wine reads every folder as the user's).
class AdminOwnedFolders final : public WinFolderFacts {
 public:
  Result<FolderSecurity> security(const std::string&) override {
    return FolderSecurity{std::string(kSidAdministrators), {{std::string(kSidSystem), kGenericAll, false}}};
  }
};

struct Seen {
  std::mutex mu;
  std::uint8_t page = 0;
  Outcome outcome;
  bool worker = false;
  std::optional<std::string> folder_error;
  std::map<std::string, gui::Box> boxes;
};

class WizardRig {
 public:
  explicit WizardRig(SetupApp app) {
    app.after_frame = [this](const SetupApp& a) {
      std::lock_guard lock(seen_.mu);
      seen_.page = a.page;
      seen_.outcome = a.outcome;
      seen_.worker = a.worker.has_value();
      seen_.folder_error = a.folder_error;
      seen_.boxes = a.item_boxes;
    };
    std::promise<void> ready;
    auto made = ready.get_future();
    thread_ = std::thread([this, app = std::move(app), ready = std::move(ready)]() mutable {
      gui::WindowSpec spec;
      spec.title = "Tandrel Setup";
      spec.width = 820;
      spec.height = 620;
      spec.resizable = false;
      result_ = gui::run_native(spec, [&](gui::Viewport& vp) {
        gui::apply_theme(vp.pixels_per_point());
        hwnd_ = vp.handle();
        ready.set_value();
        return make_setup_window(std::move(app));
      });
      closed_ = true;
    });
    made.wait();
  }
  ~WizardRig() {
    if (!closed_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  template <class F>
  auto seen(F f) {
    std::lock_guard lock(seen_.mu);
    return f(seen_);
  }
  bool wait_page(std::uint8_t page, std::chrono::milliseconds t = 10s) {
    return testing::wait_until([&] { return seen([&](Seen& s) { return s.page == page && !s.worker; }); }, t);
  }
  // The page settled with an outcome: a worker's outcome is shown only once it ended, and it
  // stays until the next click, so a frame drawn before the click was taken cannot pass.
  bool wait_outcome(std::uint8_t page, std::chrono::milliseconds t = 10s) {
    return testing::wait_until(
        [&] { return seen([&](Seen& s) { return s.page == page && !s.worker && s.outcome.kind != OutcomeKind::None; }); },
        t);
  }
  void click(const std::string& button) {
    std::optional<gui::Box> box;
    ASSERT_TRUE(testing::wait_until([&] {
      box = seen([&](Seen& s) -> std::optional<gui::Box> {
        if (auto it = s.boxes.find(button); it != s.boxes.end()) return it->second;
        return std::nullopt;
      });
      return box.has_value();
    })) << button;
    POINT p{static_cast<LONG>(std::lround(box->centre().x)), static_cast<LONG>(std::lround(box->centre().y))};
    ClientToScreen(hwnd_, &p);
    SetForegroundWindow(hwnd_);
    testing::inject_move_to(p.x, p.y);
    std::this_thread::sleep_for(150ms);
    testing::inject_button(MOUSEEVENTF_LEFTDOWN);
    std::this_thread::sleep_for(150ms);
    testing::inject_button(MOUSEEVENTF_LEFTUP);
    std::this_thread::sleep_for(150ms);
  }
  bool closed() const { return closed_; }

 private:
  Seen seen_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  Status result_;
  std::atomic<bool> closed_ = false;
};

TEST(WizardTest, InstallFlowWithARefusedFolderAndCancel) {
  const std::filesystem::path root(L"C:\\tndl-wizard-test-" + std::to_wstring(GetCurrentProcessId()));
  SetupApp app;
  app.folder_text = text_of(root / L"Tandrel");
  app.user_name = "OFFICE-PC\\tester";
  app.facts = std::make_shared<AdminOwnedFolders>();
  app.program = testing::tandrel_exe();
  app.service = false;
  WizardRig rig(std::move(app));

  rig.click("Next");
  ASSERT_TRUE(rig.wait_page(1));
  ASSERT_TRUE(testing::wait_until([&] { return rig.seen([](Seen& s) { return !s.folder_error; }); }))
      << *rig.seen([](Seen& s) { return s.folder_error; });
  // The folder field is at least 32 points high (a point is a pixel here).
  std::optional<gui::Box> field;
  ASSERT_TRUE(testing::wait_until([&] {
    field = rig.seen([](Seen& s) -> std::optional<gui::Box> {
      if (auto it = s.boxes.find("folder"); it != s.boxes.end()) return it->second;
      return std::nullopt;
    });
    return field.has_value();
  }));
  EXPECT_GE(field->height(), 32.0f);
  // The page's space of 10 comes on top of the 8 points that part every two items.
  const auto status = rig.seen([](Seen& s) -> std::optional<gui::Box> {
    if (auto it = s.boxes.find("folder status"); it != s.boxes.end()) return it->second;
    return std::nullopt;
  });
  ASSERT_TRUE(status);
  EXPECT_NEAR(status->min.y - field->max.y, 8 + 10, 1.0f);
  rig.click("Next");
  ASSERT_TRUE(rig.wait_page(2));
  rig.click("Next");
  ASSERT_TRUE(rig.wait_page(3));
  // The elevated copy checks the folder with Windows' own facts, by which (under Wine) every
  // folder can be changed by its user: it refuses with code 3. The thread that waits for it
  // is one of the process's detached threads, made detached as it starts. It may have ended
  // before the test looks, so the test looks for its start (a count that only grows) and for
  // the outcome it left, not for it running.
  ASSERT_TRUE(wait_detached_threads_done(10s));
  const std::size_t started_before = detached_threads_started();
  rig.click("Install");
  EXPECT_TRUE(testing::wait_until([&] { return detached_threads_started() > started_before; }, 30s));
  ASSERT_TRUE(rig.wait_outcome(3, 60s));
  EXPECT_TRUE(wait_detached_threads_done(10s));
  EXPECT_EQ(rig.seen([](Seen& s) { return s.outcome; }),
            (Outcome{OutcomeKind::Failed, "The folder was refused. Go back and choose another one."}));
  rig.click("Back");
  ASSERT_TRUE(rig.wait_page(2));
  EXPECT_EQ(rig.seen([](Seen& s) { return s.outcome.kind; }), OutcomeKind::None);
  rig.click("Cancel");
  EXPECT_TRUE(testing::wait_until([&] { return rig.closed(); }));
  EXPECT_EQ(wizard_exit_value().load(), 1);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// After Finish with "Open Tandrel now" the program is started from a thread of its own (here
// there is none to start: it gives up after its 15 s), and the window closes when it is done.
TEST(WizardTest, FinishStartsTheProgramOnADetachedThread) {
  SetupApp app;
  app.folder_text = "C:\\tndl-wizard-test-missing\\Tandrel";
  app.user_name = "OFFICE-PC\\tester";
  app.facts = std::make_shared<AdminOwnedFolders>();
  app.page = 5;
  app.open_now = true;
  ASSERT_TRUE(wait_detached_threads_done(10s));
  const std::size_t started_before = detached_threads_started();
  WizardRig rig(std::move(app));
  rig.click("Finish");
  EXPECT_TRUE(testing::wait_until([&] { return detached_threads_started() > started_before; }, 10s));
  EXPECT_TRUE(testing::wait_until([&] { return rig.closed(); }, 60s));
  EXPECT_TRUE(wait_detached_threads_done(10s));
}

}  // namespace
}  // namespace tndl::app::setup
