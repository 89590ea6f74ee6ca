// The main window drawn for real (on Wine's display) from a status the test holds, driven by
// injected mouse and keyboard input; the test reads what the window sent on the engine's
// channel. TNDL_TEST_USES_DESKTOP: it moves the cursor, clicks and types.
// TNDL_TEST_PARTS: 3: its many tests of a few seconds each run as three, side by side.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/app/gui/theme.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/app/testing/queued_app.hpp"
#include "tndl/core/update/hooks.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/testing/win_test_util.hpp"
#include "tndl/win/tray/tray.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

// How a rig's window is made.
struct RigSpec {
  // The window that the notification area hides and shows, as the program's main window is.
  bool main_window = false;
  // Started as with --minimized: hidden, into the notification area by the first frame.
  bool minimized = false;
  // Runs on the window's thread before the window is made.
  std::function<void()> on_thread = {};
  // Runs on the window's thread on the app as soon as it is made, before its first frame: what
  // it changes (the shelf drawn inside the window) holds from the first frame on, whichever
  // thread runs first. Changed later, the first frames would draw without it: the shelf's own
  // window would open, take the foreground and stay.
  std::function<void(App&)> on_app = {};
};

class WindowRig {
 public:
  explicit WindowRig(EngineStatus status, RigSpec rig = {}) {
    const std::string title = "Tandrel window test";
    cell_->value = std::move(status);
    cell_->publishes = 1;
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    rx_.emplace(std::move(rx));
    std::promise<void> ready;
    auto made = ready.get_future();
    main_window_ = rig.main_window;
    thread_ = std::thread([this, title, rig, tx = std::move(tx), ready = std::move(ready)]() mutable {
      if (rig.on_thread) rig.on_thread();
      WindowSpec spec;
      spec.title = title;
      spec.position = POINT{40, 40};
      spec.shown = !rig.minimized;
      spec.activate = !rig.minimized;
      auto st = run_native(spec, [&](Viewport& vp) -> std::unique_ptr<GuiApp> {
        if (rig.main_window) win::set_app_window(vp.handle());
        apply_theme(vp.pixels_per_point());
        auto app = std::make_unique<testing::QueuedApp>(vp, tx, cell_, previews_, rig.minimized);
        if (rig.on_app) rig.on_app(app->app);
        app_ = app.get();
        hook_ = vp.repaint_hook();
        hwnd_ = vp.handle();
        ready.set_value();
        return app;
      });
      if (!st) {
        error_ = st.error().text();
        if (app_ == nullptr) ready.set_value();
      }
    });
    made.wait();
  }

  ~WindowRig() {
    if (app_ != nullptr) {
      on_window([](App& a) { a.quitting = true; });
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }
    thread_.join();
    if (main_window_) win::set_app_window(nullptr);
  }

  bool open() const { return app_ != nullptr; }
  const std::string& error() const { return error_; }
  HWND hwnd() const { return hwnd_; }

  // Runs `work` on the window's thread before its next frame, and waits for it.
  void on_window(const std::function<void(App&)>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(app_->mu);
      app_->queue.push_back([&] {
        work(app_->app);
        done.set_value();
      });
    }
    hook_();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  }

  void change_status(const std::function<void(EngineStatus&)>& change) {
    std::lock_guard lock(cell_->mu);
    change(cell_->value);
    ++cell_->publishes;
  }

  // Lets the window draw a few frames with what it has.
  void settle() {
    const auto before = frames_drawn();
    hook_();
    testing::wait_until([&] { return frames_drawn() >= before + 3; }, 5s);
  }

  // The place of an action as a frame begun after this call drew it, in the points of the window
  // that drew it: a place kept from an earlier frame (before a change of page, of status, or of
  // where the shelf is drawn) is never taken.
  std::optional<Box> item(const std::string& name) {
    on_window([&](App& a) { a.item_boxes.erase(name); });
    std::optional<Box> box;
    testing::wait_until([&] {
      on_window([&](App& a) {
        if (auto it = a.item_boxes.find(name); it != a.item_boxes.end()) box = it->second;
      });
      return box.has_value();
    }, 5s);
    return box;
  }

  POINT screen(Vec2 p) const {
    POINT pt{static_cast<LONG>(std::lround(p.x)), static_cast<LONG>(std::lround(p.y))};
    ClientToScreen(hwnd_, &pt);
    return pt;
  }

  // Moves the cursor to `p` in the window `over` (the rig's own when none), the foreground
  // window: the toolkit follows the mouse only there. The point must show that window: a window
  // of another program over it takes the clicks meant for this one, which would show only as a
  // command never sent. Such a window is waited out, and named when it stays.
  void move_to(POINT p, HWND over = nullptr) {
    const HWND target = over != nullptr ? over : hwnd_;
    SetForegroundWindow(target);
    const auto shown_at = [&] { return GetAncestor(WindowFromPoint(p), GA_ROOT); };
    if (!testing::wait_until([&] { return shown_at() == target; }, 10s)) {
      wchar_t cls[64] = {};
      GetClassNameW(shown_at(), cls, 64);
      ADD_FAILURE() << fmt::format("the point {},{} shows a window of the class \"{}\", not the one the test clicks", p.x,
                                   p.y, win::from_wide_lossy(cls));
    }
    testing::inject_move_to(p.x, p.y);
    settle();
  }
  void press() {
    testing::inject_button(MOUSEEVENTF_LEFTDOWN);
    settle();
  }
  void release() {
    testing::inject_button(MOUSEEVENTF_LEFTUP);
    settle();
  }
  void click_at(POINT p, HWND over = nullptr) {
    move_to(p, over);
    press();
    release();
  }
  void right_click_at(POINT p) {
    move_to(p);
    testing::inject_button(MOUSEEVENTF_RIGHTDOWN);
    settle();
    testing::inject_button(MOUSEEVENTF_RIGHTUP);
    settle();
  }
  // Turns the mouse wheel towards the bottom over the point, a notch a frame.
  void scroll_down(POINT over, int notches) {
    move_to(over);
    for (int i = 0; i < notches; ++i) {
      INPUT wheel{};
      wheel.type = INPUT_MOUSE;
      wheel.mi.dwFlags = MOUSEEVENTF_WHEEL;
      wheel.mi.mouseData = static_cast<DWORD>(-WHEEL_DELTA);
      SendInput(1, &wheel, sizeof wheel);
      settle();
    }
  }
  // Clicks the named action as a frame begun after this call drew it; false when none drew it.
  bool click(const std::string& name) {
    settle();  // a window that just opened finds its place in its first frames
    const auto box = item(name);
    if (!box) return false;
    click_at(screen(box->centre()));
    return true;
  }
  // The four button events at once: the window takes one a frame, and the toolkit sees two
  // clicks well within its double-click time.
  void double_click_at(POINT p, HWND over = nullptr) {
    move_to(p, over);
    for (DWORD f : {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP}) {
      testing::inject_button(f);
    }
    settle();
  }
  void type(std::u16string_view text) {
    for (char16_t c : text) {
      INPUT in[2]{};
      for (int i = 0; i < 2; ++i) {
        in[i].type = INPUT_KEYBOARD;
        in[i].ki.wScan = c;
        in[i].ki.dwFlags = KEYEVENTF_UNICODE | (i == 1 ? KEYEVENTF_KEYUP : 0);
      }
      SendInput(2, in, sizeof(INPUT));
      settle();
    }
  }

  // Clicks the named action as one of the window's own extra windows drew it in a frame begun
  // after this call.
  bool click_in(const std::function<HWND(App&)>& window, const std::string& name) {
    HWND hwnd = nullptr;
    std::optional<Box> box;
    on_window([&](App& a) { a.item_boxes.erase(name); });
    testing::wait_until([&] {
      on_window([&](App& a) {
        hwnd = window(a);
        if (auto it = a.item_boxes.find(name); it != a.item_boxes.end()) box = it->second;
      });
      return hwnd != nullptr && box.has_value();
    }, 5s);
    if (hwnd == nullptr || !box) return false;
    POINT p{static_cast<LONG>(std::lround(box->centre().x)), static_cast<LONG>(std::lround(box->centre().y))};
    ClientToScreen(hwnd, &p);
    click_at(p, hwnd);
    return true;
  }

  // A picture of the window's next frame.
  std::optional<Image> screenshot() {
    on_window([](App& a) { a.viewport().take_screenshot(); });
    std::optional<Image> shot;
    testing::wait_until([&] {
      on_window([&](App& a) {
        if (a.viewport().screenshot()) shot = a.viewport().screenshot();
      });
      return shot.has_value();
    }, 5s);
    return shot;
  }

  // The commands the window sent, waiting at most `wait` for the first. Each is moved out of
  // its event, never copied: a command can hold a password, and the copy left in an event that
  // is dropped would stay in freed memory where the tests of secrets look for copies.
  std::vector<Command> commands(std::chrono::milliseconds wait = 2s) {
    std::vector<Command> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.empty() && std::chrono::steady_clock::now() < until) {
      while (auto ev = rx_->try_recv()) {
        if (auto* c = ev->get_if<EngineEvent::Command>()) out.push_back(std::move(c->command));
      }
      if (out.empty()) std::this_thread::sleep_for(20ms);
    }
    settle();
    while (auto ev = rx_->try_recv()) {
      if (auto* c = ev->get_if<EngineEvent::Command>()) out.push_back(std::move(c->command));
    }
    return out;
  }

 private:
  StatusHandle cell_ = std::make_shared<StatusCell>();
  std::shared_ptr<PreviewStore> previews_ = std::make_shared<PreviewStore>();
  std::optional<EventReceiver> rx_;
  std::thread thread_;
  testing::QueuedApp* app_ = nullptr;
  std::function<void()> hook_;
  HWND hwnd_ = nullptr;
  std::string error_;
  bool main_window_ = false;
};

PcView pc(std::uint64_t node, std::string name, PcStatus status, std::vector<Rect> screens,
          std::optional<std::string> address = std::nullopt, bool client = true) {
  PcView v;
  v.node = NodeId{node};
  v.name = std::move(name);
  v.status = status;
  v.screens = std::move(screens);
  v.address = std::move(address);
  v.client = client;
  return v;
}

EngineStatus fresh_pc() {
  EngineStatus st;
  st.name = "Desk";
  st.node = NodeId{1};
  st.cursor_node = NodeId{1};
  st.can_be_main = true;
  st.pcs = {pc(1, "Desk", PcStatus::ThisPc, {{0, 0, 1920, 1080}})};
  return st;
}

EngineStatus office_of_two() {
  EngineStatus st = fresh_pc();
  st.client = false;
  st.office_key = "7QKM-3HXD-W9TB-NPA4";
  st.fingerprint = "7C2A-91F4";
  st.streaming_ready = true;
  st.streaming_available = true;
  st.pcs.push_back(pc(2, "Other", PcStatus::Connected, {{0, 0, 1920, 1080}}, "10.0.0.2"));
  st.layout.main = NodeId{1};
  st.layout.cells = {Cell{NodeId{1}, "Desk", {{0, 0, 1920, 1080}}, {{0, 0}}},
                     Cell{NodeId{2}, "Other", {{0, 0, 1920, 1080}}, {{0, 3000}}}};
  return st;
}

// This PC alone on the desk, the other PC linked but not on it: the desk is fitted at its
// largest scale, 0.16 points a desk pixel.
EngineStatus office_alone() {
  EngineStatus st = office_of_two();
  st.layout.cells.pop_back();
  return st;
}

// The office of two with one text from the other PC on the shelf, its offer 5.
EngineStatus office_with_a_text_on_the_shelf() {
  EngineStatus st = office_of_two();
  ShelfItem item;
  item.offer = 5;
  item.source_name = "Other";
  item.content = ClipContent::Text{"hello"};
  st.shelf = std::vector<ShelfItem>{item};
  return st;
}

POINT centre(WindowRig& rig, const Box& b) { return rig.screen(b.centre()); }

#define OPEN_OR_SKIP(rig)                                                              \
  if (!(rig).open()) GTEST_SKIP() << "the window could not open: " << (rig).error()

TEST(MainWindowTest, CreatingANewOfficeKeySendsTheKeyAndThenMakesThisPcTheMain) {
  WindowRig rig(fresh_pc());
  OPEN_OR_SKIP(rig);
  const auto button = rig.item("Create a new office key");
  ASSERT_TRUE(button);
  rig.click_at(centre(rig, *button));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 2u);
  const auto* key = std::get_if<Command::SetOfficeKey>(&sent[0]);
  ASSERT_TRUE(key);
  EXPECT_EQ(parse_office_key(key->key), key->key);  // a key of 16 symbols in four groups
  const auto* main = std::get_if<Command::MakeMain>(&sent[1]);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->node, NodeId{1});
  std::optional<std::string> shown;
  rig.on_window([&](App& a) { shown = a.new_office_key; });
  EXPECT_EQ(shown, key->key);
}

TEST(MainWindowTest, SixDigitsWithSpacesAroundAndBetweenJoinWithTheChosenMainPc) {
  EngineStatus st = fresh_pc();
  st.pcs.push_back(pc(2, "Front", PcStatus::Online, {{0, 0, 1920, 1080}}, "10.0.0.2", false));
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  const auto field = rig.item("code field");
  ASSERT_TRUE(field);
  rig.click_at(centre(rig, *field));
  rig.type(u"  123 456  ");
  std::string typed;
  rig.on_window([&](App& a) { typed = a.join_code_text; });
  EXPECT_EQ(typed, "123 456");
  const auto join = rig.item("Join with code");
  ASSERT_TRUE(join);
  rig.click_at(centre(rig, *join));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* j = std::get_if<Command::JoinWithCode>(&sent[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->code, "123 456");
  EXPECT_EQ(j->main, NodeId{2});

  // While the join runs, the button takes no click.
  rig.change_status([](EngineStatus& s) { s.join = JoinState::Joining{}; });
  rig.settle();
  rig.click_at(centre(rig, *join));
  EXPECT_TRUE(rig.commands(500ms).empty());
}

TEST(MainWindowTest, AMainPcChosenFromTheListIsTheOneJoined) {
  EngineStatus st = fresh_pc();
  st.pcs.push_back(pc(2, "Front", PcStatus::Online, {{0, 0, 1920, 1080}}, "10.0.0.2", false));
  st.pcs.push_back(pc(3, "Back##2", PcStatus::Online, {{0, 0, 1920, 1080}}, "10.0.0.3", false));
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  ASSERT_TRUE(rig.click("main-pc"));
  ASSERT_TRUE(rig.click("main-pc:3"));
  std::optional<NodeId> chosen;
  rig.on_window([&](App& a) {
    chosen = a.chosen_main_pc;
    a.join_code_text = "123 456";
  });
  EXPECT_EQ(chosen, NodeId{3});
  ASSERT_TRUE(rig.click("Join with code"));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::JoinWithCode>(sent[0]));
  EXPECT_EQ(std::get<Command::JoinWithCode>(sent[0]).main, NodeId{3});
}

TEST(MainWindowTest, APcOffTheDeskIsSelectedByItsName) {
  EngineStatus st = office_alone();
  st.pcs[1].name = "Other##1";
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  const auto name = rig.item("other:2");
  ASSERT_TRUE(name);
  rig.click_at(centre(rig, *name));
  std::optional<NodeId> selected;
  rig.on_window([&](App& a) { selected = a.selected_pc; });
  EXPECT_EQ(selected, NodeId{2});
}

TEST(MainWindowTest, AScreenDraggedByTwelveAndAHalfDeskPixelsMovesByThirteen) {
  WindowRig rig(office_alone());
  OPEN_OR_SKIP(rig);
  const auto screen = rig.item("screen:1:0");
  ASSERT_TRUE(screen);
  const POINT start = centre(rig, *screen);
  rig.move_to(start);
  rig.press();
  // Past the toolkit's drag threshold: the drag begins here.
  rig.move_to(POINT{start.x + 10, start.y});
  float scale = 0;
  rig.on_window([&](App& a) {
    if (a.desk_drag) scale = a.desk_drag->view.scale;
  });
  ASSERT_FLOAT_EQ(scale, 0.16f);
  // Two more points are 12.5 desk pixels.
  rig.move_to(POINT{start.x + 12, start.y});
  rig.release();
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* move = std::get_if<Command::MoveScreens>(&sent[0]);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->node, NodeId{1});
  EXPECT_EQ(move->dx, 13);
  EXPECT_EQ(move->dy, 0);
  EXPECT_TRUE(move->one_screen);
  EXPECT_EQ(move->screen, 0);
  // Until the engine's layout shows the move, the desk shows it where it was dropped.
  std::optional<PendingPlaces> pending;
  rig.on_window([&](App& a) { pending = a.desk_pending_places; });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->second, (std::vector<Point>{{13, 0}}));
  rig.change_status([](EngineStatus& s) { s.layout.cells[0].places = {{13, 0}}; });
  rig.settle();
  rig.on_window([&](App& a) { pending = a.desk_pending_places; });
  EXPECT_FALSE(pending);
}

TEST(MainWindowTest, ADoubleClickOnAnotherPcsScreenOpensItButNotOnThisPcs) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  const auto other = rig.item("screen:2:0");
  const auto own = rig.item("screen:1:0");
  ASSERT_TRUE(other && own);
  rig.double_click_at(centre(rig, *own));
  EXPECT_TRUE(rig.commands(500ms).empty());
  std::optional<NodeId> selected;
  rig.on_window([&](App& a) { selected = a.selected_pc; });
  EXPECT_EQ(selected, NodeId{1});  // a click selects

  rig.double_click_at(centre(rig, *other));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* show = std::get_if<Command::ShowScreen>(&sent[0]);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->node, NodeId{2});
  EXPECT_EQ(show->screen, 0);
}

TEST(MainWindowTest, TheWindowsPageAsksForThisPcsWindowsOnlyWhenNoPcIsChosen) {
  // TNDL_PAGE opens the Windows page with this PC chosen, asking for its windows at once.
  SetEnvironmentVariableW(L"TNDL_PAGE", L"windows");
  auto rig_of_page = std::make_unique<WindowRig>(office_of_two());
  SetEnvironmentVariableW(L"TNDL_PAGE", nullptr);
  WindowRig& rig = *rig_of_page;
  OPEN_OR_SKIP(rig);
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::ListWindows>(sent[0]));
  EXPECT_EQ(std::get<Command::ListWindows>(sent[0]).node, NodeId{1});
  // Back to the desk and to the Windows page again: a PC is chosen, nothing more is sent.
  const auto desk = rig.item("tab:Office desk");
  const auto windows = rig.item("tab:Windows");
  ASSERT_TRUE(desk && windows);
  rig.click_at(centre(rig, *desk));
  rig.click_at(centre(rig, *windows));
  EXPECT_TRUE(rig.commands(500ms).empty());
  Page page = Page::OfficeDesk;
  rig.on_window([&](App& a) { page = a.page; });
  EXPECT_EQ(page, Page::Windows);
  rig_of_page.reset();  // one window of the process draws at a time

  // On a window that opened on the desk, the first click on Windows asks once.
  WindowRig plain(office_of_two());
  const auto tab = plain.item("tab:Windows");
  ASSERT_TRUE(tab);
  plain.click_at(centre(plain, *tab));
  sent = plain.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::ListWindows>(sent[0]));
}

// ---- The screen menu, the side panel and the Windows page ------------------------------------

template <class T>
const T* find_command(const std::vector<Command>& sent) {
  for (const Command& c : sent) {
    if (const auto* t = std::get_if<T>(&c)) return t;
  }
  return nullptr;
}

TEST(MainWindowTest, TheShortcutsCardEndsOnTheSidePanelsBottom) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  // The card is placed by its own height, whatever the fonts and spacing make it.
  rig.on_window([](App& a) {
    a.viewport().set_inner_size(1240, 1000);
    ImGui::GetStyle().ItemSpacing.y += 5;
  });
  rig.settle();
  rig.settle();
  const auto card = rig.item("side:Shortcuts");
  ASSERT_TRUE(card);
  float bottom = 0;
  rig.on_window([&](App& a) { bottom = a.viewport().height() - 16; });  // the side panel's inner bottom
  EXPECT_NEAR(card->max.y, bottom, 1.0f);
}

TEST(MainWindowTest, AScreenMenuAsksForModesOnceAndRemovesTheLinkedPcFromTheDesk) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  const auto other = rig.item("screen:2:0");
  ASSERT_TRUE(other);
  rig.right_click_at(centre(rig, *other));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);  // the menu's frames ask for the screen's modes once
  const auto* query = std::get_if<Command::QueryDisplayModes>(&sent[0]);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->node, NodeId{2});
  EXPECT_EQ(query->screen, 0);
  ASSERT_TRUE(rig.click("menu:Remove from the desk"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::RemoveFromDesk>(sent[0]));
  EXPECT_EQ(std::get<Command::RemoveFromDesk>(sent[0]).node, NodeId{2});
}

TEST(MainWindowTest, TheSidePanelSendsChosenFilesAndAFolderAndNothingWhenCancelled) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  std::vector<std::filesystem::path> answer;
  std::string asked;
  rig.on_window([&](App& a) {
    a.selected_pc = NodeId{2};
    a.dialogs.files = [&](const std::string& title) {
      asked = title;
      return answer;
    };
    a.dialogs.folder = [](const std::string&) { return std::optional<std::filesystem::path>("C:\\work\\plans"); };
  });
  ASSERT_TRUE(rig.click("side:Send files"));  // cancelled
  EXPECT_TRUE(rig.commands(500ms).empty());
  Page page = Page::OfficeDesk;
  bool open = true;
  ASSERT_TRUE(testing::wait_until([&] {
    rig.on_window([&](App& a) {
      page = a.page;
      open = a.dialog_open();
    });
    return !open;
  }, 5s));
  EXPECT_EQ(asked, "Send files to Other");
  EXPECT_EQ(page, Page::OfficeDesk);

  answer = {"C:\\a.txt", "C:\\b.txt"};
  ASSERT_TRUE(rig.click("side:Send files"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* files = std::get_if<Command::SendFiles>(&sent[0]);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->node, NodeId{2});
  EXPECT_EQ(files->paths, answer);
  rig.on_window([&](App& a) {
    page = a.page;
    a.page = Page::OfficeDesk;
  });
  EXPECT_EQ(page, Page::Transfers);

  ASSERT_TRUE(rig.click("side:Send a folder"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::SendFiles>(sent[0]));
  EXPECT_EQ(std::get<Command::SendFiles>(sent[0]).paths, (std::vector<std::filesystem::path>{"C:\\work\\plans"}));
}

TEST(MainWindowTest, MovingAListedWindowSendsItToTheOtherPcAndStopEndsAMovedOne) {
  EngineStatus st = office_of_two();
  st.window_lists[NodeId{2}] = std::vector<WindowEntry>{{0x42, "notes.txt - Notepad", "notepad.exe", 900, 600}};
  StreamStatus live;
  live.title = "Budget";
  live.peer_name = "Other";
  live.state = StreamState::Live{};
  live.stream_id = 17;
  st.streams = {live};
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) {
    a.page = Page::Windows;
    a.windows_pc = NodeId{2};
  });
  ASSERT_TRUE(rig.click("move:66:1"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* move = std::get_if<Command::MoveWindow>(&sent[0]);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->from, NodeId{2});
  EXPECT_EQ(move->window, 0x42u);
  EXPECT_EQ(move->title, "notes.txt - Notepad");
  EXPECT_EQ(move->to, NodeId{1});
  EXPECT_TRUE(move->flag);
  ASSERT_TRUE(rig.click("stop:17"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::StopStream>(sent[0]));
  EXPECT_EQ(std::get<Command::StopStream>(sent[0]).stream, 17u);
}

TEST(MainWindowTest, TheWindowsPagesPcRowWrapsSoThatEveryPcIsWholeAndCanBeChosen) {
  EngineStatus st = office_of_two();
  // Eight PCs more than fit on one line, one with "##" in its name.
  for (std::uint64_t n = 3; n <= 9; ++n) {
    st.pcs.push_back(pc(n, fmt::format("WAREHOUSE-PC-{}", n), PcStatus::Online, {{0, 0, 1920, 1080}}));
  }
  st.pcs[4].name = "Lab##2";
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Windows; });
  rig.settle();
  float right = 0;
  float lab_width = 0;
  float padding = 0;
  rig.on_window([&](App& a) {
    right = a.viewport().width() - 24;  // the central panel's inner right edge
    lab_width = std::ceil(text_size(fmt::format("{}  Lab##2", glyph(U'\uE7F4')), Family::Proportional, 13.5f).x);
    padding = ImGui::GetStyle().FramePadding.x * 2;
  });
  float lowest = 0;
  for (std::uint64_t n = 1; n <= 9; ++n) {
    const auto box = rig.item(fmt::format("windows-of:{}", n));
    ASSERT_TRUE(box) << n;
    EXPECT_LE(box->max.x, right) << n;
    lowest = std::max(lowest, box->min.y);
  }
  const auto first = rig.item("windows-of:1");
  ASSERT_TRUE(first);
  EXPECT_GT(lowest, first->max.y);  // the row went on to another line
  // The name is shown whole: the button is as wide as all of it.
  const auto lab = rig.item("windows-of:5");
  ASSERT_TRUE(lab);
  EXPECT_NEAR(lab->width(), lab_width + padding, 1.0f);

  ASSERT_TRUE(rig.click("windows-of:9"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::ListWindows>(sent[0]));
  EXPECT_EQ(std::get<Command::ListWindows>(sent[0]).node, NodeId{9});
  ASSERT_TRUE(rig.click("windows-of:5"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Command::ListWindows>(sent[0]).node, NodeId{5});
}

TEST(MainWindowTest, ManyMoveToButtonsGoOnToMoreLinesBesideTheTitle) {
  EngineStatus st = office_of_two();
  for (std::uint64_t n = 3; n <= 9; ++n) {
    st.pcs.push_back(pc(n, fmt::format("WAREHOUSE-PC-{}", n), PcStatus::Online, {{0, 0, 1920, 1080}}));
  }
  st.window_lists[NodeId{2}] = std::vector<WindowEntry>{{0x42, "notes.txt - Notepad", "notepad.exe", 900, 600}};
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) {
    a.page = Page::Windows;
    a.windows_pc = NodeId{2};
  });
  rig.settle();
  float right = 0;
  rig.on_window([&](App& a) { right = a.viewport().width() - 24; });
  const float badge_right = 216 + 24 + 18 + 34;  // the navigation, the panel's and the card's margins, the badge
  std::vector<Box> boxes;
  for (std::uint64_t n : {1, 3, 4, 5, 6, 7, 8, 9}) {
    const auto box = rig.item(fmt::format("move:66:{}", n));
    ASSERT_TRUE(box) << n;
    EXPECT_GT(box->min.x, badge_right) << n;
    EXPECT_LE(box->max.x, right) << n;
    for (const Box& other : boxes) {
      const bool apart = box->min.x >= other.max.x || box->max.x <= other.min.x || box->min.y >= other.max.y ||
                         box->max.y <= other.min.y;
      EXPECT_TRUE(apart) << n;
    }
    boxes.push_back(*box);
  }
  ASSERT_TRUE(rig.click("move:66:1"));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* move = std::get_if<Command::MoveWindow>(&sent[0]);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->to, NodeId{1});
}

// ---- The Settings page --------------------------------------------------------------------------

TEST(MainWindowTest, SettingsSendOneWholeSetOptionsPerChangeAndNoneWithoutOne) {
  EngineStatus st = office_of_two();
  st.code = ShownCode{"012345", 0, 3};  // expired long ago: no panel, the add row instead
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Settings; });
  rig.settle();
  EXPECT_TRUE(rig.commands(500ms).empty());  // opening the page changes nothing

  ASSERT_TRUE(rig.click("clipboard:text"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* set = std::get_if<Command::SetOptions>(&sent[0]);
  ASSERT_TRUE(set);
  Options expected = st.options;
  expected.clipboard_text = !expected.clipboard_text;
  EXPECT_EQ(set->options, expected);

  ASSERT_TRUE(rig.click("Add a PC with a code"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::ShowPcCode>(sent[0]));

  // An address is added trimmed, and only when it is a whole IP address (the card is below the
  // window's bottom: the page is scrolled to it).
  const auto page_top = rig.item("key field");
  ASSERT_TRUE(page_top);
  rig.scroll_down(centre(rig, *page_top), 12);
  ASSERT_TRUE(rig.click("peer field"));
  rig.type(u" 10.0.0.5 ");
  ASSERT_TRUE(rig.click("peer:Add"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  expected.manual_peers = {"10.0.0.5"};
  EXPECT_EQ(std::get<Command::SetOptions>(sent[0]).options, expected);
  ASSERT_TRUE(rig.click("peer field"));
  rig.type(u"10.0.0.5:47322");
  ASSERT_TRUE(rig.click("peer:Add"));
  EXPECT_TRUE(rig.commands(500ms).empty());

}

TEST(MainWindowTest, TheServerGroupIsTitledAtTheHintsSize) {
  EngineStatus st = office_of_two();
  st.options.remote.enabled = true;
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Settings; });
  rig.settle();
  const auto header = rig.item("remote:Server");
  ASSERT_TRUE(header);
  float expected = 0;
  rig.on_window([&](App&) {
    expected = text_size("Server", Family::Proportional, 12.5f).y + ImGui::GetStyle().FramePadding.y * 2;
  });
  EXPECT_NEAR(header->height(), expected, 0.5f);
  // It stays inside its card's margin.
  const auto card = rig.item("card:Remote access");
  ASSERT_TRUE(card);
  EXPECT_LE(header->max.x, card->max.x - 18 + 0.5f);
}

TEST(MainWindowTest, ThePairingCodeShowsWithItsStopAndAPhoneCodeOnlyOnThePhonesCard) {
  EngineStatus st = office_of_two();
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  st.code = ShownCode{"048213", now + 300'000, 1};
  st.code_phone = std::string();
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Settings; });
  ASSERT_TRUE(rig.item("Add a PC with a code"));  // a phone's code leaves the PC card's row
  ASSERT_TRUE(rig.click("Stop phone code"));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::StopPcCode>(sent[0]));
}

TEST(MainWindowTest, SavedDiagnosticsHoldNoKeyNoPasswordAndNameTheFile) {
  EngineStatus st = office_of_two();
  st.name = "B\u00fcro PC 2";
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  const auto file = std::filesystem::path(tmp) / "tandrel-diagnostics-test.txt";
  std::string proposed;
  rig.on_window([&](App& a) {
    a.page = Page::Settings;
    a.password_text.assign("hunter22-secret");
    a.dialogs.save = [&](const std::string&, const std::string& name, const std::optional<std::filesystem::path>&) {
      proposed = name;
      return std::optional(file);
    };
  });
  // The card is below the window's bottom: the page is scrolled to it.
  const auto page_top = rig.item("key field");
  ASSERT_TRUE(page_top);
  rig.scroll_down(centre(rig, *page_top), 12);
  ASSERT_TRUE(rig.click("Save diagnostics"));
  std::optional<DiagnosticsOutcome> outcome;
  testing::wait_until([&] {
    rig.on_window([&](App& a) { outcome = a.diagnostics_outcome; });
    return outcome.has_value();
  }, 10s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->saved) << outcome->text;
  EXPECT_TRUE(proposed.starts_with("Tandrel-diagnostics-BroPC2-")) << proposed;
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string body = all.str();
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(body.find("7QKM-3HXD-W9TB-NPA4"), std::string::npos);
  EXPECT_EQ(body.find("hunter22-secret"), std::string::npos);
  in.close();
  std::filesystem::remove(file);
}

TEST(MainWindowTest, CopyingTheOfficeKeyKeepsItOutOfSharingHistoryAndTheCloud) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Settings; });
  ASSERT_TRUE(rig.click("key:Copy"));
  std::string copied;
  bool excluded = false;
  bool no_history = false;
  rig.on_window([&](App&) {
    if (!OpenClipboard(nullptr)) return;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* w = static_cast<const wchar_t*>(GlobalLock(h))) {
        copied = win::from_wide(w).value_or("");
        GlobalUnlock(h);
      }
    }
    excluded = IsClipboardFormatAvailable(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"));
    no_history = IsClipboardFormatAvailable(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"));
    CloseClipboard();
  });
  EXPECT_EQ(copied, "7QKM-3HXD-W9TB-NPA4");
  EXPECT_TRUE(excluded);
  EXPECT_TRUE(no_history);
}

// ---- Dialogs, bars and the extra windows --------------------------------------------------------

TEST(MainWindowTest, DroppedFilesGoToTheChosenPcAndTheConnectDialogSendsTheTypedId) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.dropped_paths = {"C:\\one.txt", "C:\\two"}; });
  ASSERT_TRUE(rig.click("send to:2"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* files = std::get_if<Command::SendFiles>(&sent[0]);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, (std::vector<std::filesystem::path>{"C:\\one.txt", "C:\\two"}));
  bool emptied = false;
  rig.on_window([&](App& a) {
    emptied = a.dropped_paths.empty();
    a.page = Page::OfficeDesk;
    a.connect_dialog_open = true;
    a.remote_id_text = "000 000 042";
  });
  EXPECT_TRUE(emptied);
  ASSERT_TRUE(rig.click("remote:Connect"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* connect = std::get_if<Command::ConnectRemote>(&sent[0]);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->id, 42u);
  EXPECT_FALSE(connect->password);
}

TEST(MainWindowTest, PowerAndDisplayModeWindowsSendTheirAnswers) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.pending_power = PendingPower{"Other", NodeId{2}, kPowerShutDown}; });
  ASSERT_TRUE(rig.click("power:confirm"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* power = std::get_if<Command::Power>(&sent[0]);
  ASSERT_TRUE(power);
  EXPECT_EQ(power->node, NodeId{2});
  EXPECT_EQ(power->action, kPowerShutDown);

  rig.change_status([](EngineStatus& s) {
    ModeChange c;
    c.node = NodeId{2};
    c.mode = DisplayMode{1280, 720, 60};
    c.previous = DisplayMode{1920, 1080, 60};
    c.deadline_ms = 1;  // passed: it reads 0 s and waits for the engine
    s.mode_change = c;
  });
  ASSERT_TRUE(rig.click("mode:Go back"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::RevertDisplayMode>(sent[0]));
}

TEST(MainWindowTest, AStorePackageOffersNoUpdateToOlderPcs) {
  struct StoreFlag {
    StoreFlag() { set_store_package(true); }
    ~StoreFlag() { set_store_package(false); }
  } packaged;
  EngineStatus st = office_of_two();
  st.pcs[1].version = "0.8.1";
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.settle();
  bool offered = true;
  rig.on_window([&](App& a) { offered = a.item_boxes.contains("Update them"); });
  EXPECT_FALSE(offered);
  // The same office outside a Store package is offered the update.
  set_store_package(false);
  EXPECT_TRUE(rig.item("Update them"));
}

TEST(MainWindowTest, TheNetworkBarsTextWrapsLeftOfItsButtons) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  rig.on_window([&](App& a) {
    // A name without spaces fills every line of the text up to where it wraps.
    a.network_services.check = [](std::uint16_t) {
      return std::expected<PublicNetworkFinding, std::string>(
          PublicNetworkFinding{{std::string(160, 'W')}, {{}}, true});
    };
    a.next_network_check = std::chrono::steady_clock::now();
  });
  const auto words = rig.item("network-bar:text");
  const auto make = rig.item("Make it Private...");
  const auto not_now = rig.item("Not now");
  ASSERT_TRUE(words && make && not_now);
  EXPECT_LT(words->max.x, make->min.x);
  EXPECT_LT(make->max.x, not_now->min.x);
  // All of it inside the bar, whose height follows what it holds.
  float right = 0;
  float inner_bottom = 0;
  rig.on_window([&](App& a) {
    right = a.viewport().width() - 24;
    inner_bottom = page_header_height() + a.network_bar_height - 10;
  });
  EXPECT_LE(not_now->max.x, right + 0.5f);
  EXPECT_LE(words->max.y, inner_bottom + 0.5f);
  EXPECT_LE(make->max.y, inner_bottom + 0.5f);
}

TEST(MainWindowTest, TheUpdateBarOffersThisVersionToOlderPcs) {
  EngineStatus st = office_of_two();
  st.pcs[1].version = "0.8.1";
  // So many older PCs that their names take more than a line: they wrap left of the button.
  for (std::uint64_t n = 3; n <= 12; ++n) {
    st.pcs.push_back(pc(n, fmt::format("WAREHOUSE-PC-{}", n), PcStatus::Online, {{0, 0, 1920, 1080}}));
    st.pcs.back().version = "0.9.1";
  }
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  const auto words = rig.item("update-bar:text");
  const auto button = rig.item("Update them");
  ASSERT_TRUE(words && button);
  EXPECT_LT(words->max.x, button->min.x);
  float line = 0;
  rig.on_window([&](App&) { line = text_size("Ag", Family::Semibold, 13.5f).y; });
  EXPECT_GT(words->height(), line * 1.5f);  // more than one line
  float inner_bottom = 0;
  rig.on_window([&](App& a) { inner_bottom = page_header_height() + a.update_bar_height - 8; });
  EXPECT_LE(words->max.y, inner_bottom + 0.5f);  // inside the bar, whose height follows what it holds
  EXPECT_LE(button->max.y, inner_bottom + 0.5f);
  ASSERT_TRUE(rig.click("Update them"));
  const auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::PushUpdate>(sent[0]));
}

TEST(MainWindowTest, TheNetworkBarOpensTheFixWindowAndNotNowPutsItOff) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  std::atomic<int> opened{0};
  rig.on_window([&](App& a) {
    a.elevated = false;
    a.network_services.check = [](std::uint16_t) {
      return std::expected<PublicNetworkFinding, std::string>(PublicNetworkFinding{{"Office"}, {{}}, true});
    };
    a.network_services.open_settings = [&] { ++opened; };
    a.next_network_check = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(rig.click("Make it Private..."));
  ASSERT_TRUE(rig.click("network-fix:Open network settings"));
  EXPECT_EQ(opened.load(), 1);
  ASSERT_TRUE(rig.click("network-fix:Cancel"));
  ASSERT_TRUE(rig.click("Not now"));
  std::vector<std::string> dismissed;
  bool fix_open = true;
  rig.on_window([&](App& a) {
    dismissed = a.dismissed_networks;
    fix_open = a.network_fix_open;
  });
  EXPECT_EQ(dismissed, (std::vector<std::string>{"Office"}));
  EXPECT_FALSE(fix_open);
}

TEST(MainWindowTest, TheShelfPastesAndTheQuestionWindowAnswersOldestFirst) {
  EngineStatus st = office_with_a_text_on_the_shelf();
  WindowRig rig(st, RigSpec{.on_app = [](App& a) { a.shelf_inline = true; }});
  OPEN_OR_SKIP(rig);
  ASSERT_TRUE(rig.click("shelf:paste:5"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::ShelfPaste>(sent[0]));
  EXPECT_EQ(std::get<Command::ShelfPaste>(sent[0]).item, 5u);

  // The question is a window of its own once the shelf is no longer drawn inside the window; the
  // access it names is the one carried with it.
  rig.on_window([](App& a) { a.shelf_inline = false; });
  rig.change_status([](EngineStatus& s) {
    s.shelf.reset();
    s.remote_questions = {RemoteQuestionView{"Anna", 7, "AB12-CD34", false}, RemoteQuestionView{"Ben", 8, "EF56-7890", true}};
  });
  rig.settle();
  HWND question = nullptr;
  std::optional<Box> accept;
  testing::wait_until([&] {
    rig.on_window([&](App& a) {
      if (a.question_window) question = a.question_window->handle();
      if (auto it = a.item_boxes.find("question:Accept"); it != a.item_boxes.end()) accept = it->second;
    });
    return question != nullptr && accept.has_value();
  }, 5s);
  if (question == nullptr) GTEST_SKIP() << "the question's own window could not open here";
  ASSERT_TRUE(accept);
  POINT p{static_cast<LONG>(std::lround(accept->centre().x)), static_cast<LONG>(std::lround(accept->centre().y))};
  ClientToScreen(question, &p);
  rig.click_at(p, question);
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* answer = std::get_if<Command::AnswerRemote>(&sent[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->question, 7u);
  EXPECT_TRUE(answer->accept);
  // The next question shows at once, before the engine's next status.
  std::vector<std::uint64_t> left;
  rig.on_window([&](App& a) {
    for (const auto& q : a.status().remote_questions) left.push_back(q.id);
  });
  EXPECT_EQ(left, (std::vector<std::uint64_t>{8}));
  // Closing the window declines, once the next question takes answers.
  ASSERT_TRUE(rig.item("question:Accept"));
  PostMessageW(question, WM_CLOSE, 0, 0);
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::AnswerRemote>(sent[0]));
  EXPECT_EQ(std::get<Command::AnswerRemote>(sent[0]).question, 8u);
  EXPECT_FALSE(std::get<Command::AnswerRemote>(sent[0]).accept);
}

// ---- One gesture, one answer ---------------------------------------------------------------------------

HWND shelf_of(App& a) { return a.shelf_window ? a.shelf_window->handle() : nullptr; }
HWND question_of(App& a) { return a.question_window ? a.question_window->handle() : nullptr; }

// The question window and its Accept button in screen pixels, once the shown question takes
// answers (the window notes its buttons only then).
std::optional<std::pair<HWND, POINT>> question_accept(WindowRig& rig) {
  HWND question = nullptr;
  std::optional<Box> accept;
  rig.on_window([](App& a) { a.item_boxes.erase("question:Accept"); });
  testing::wait_until([&] {
    rig.on_window([&](App& a) {
      if (a.question_window) question = a.question_window->handle();
      if (auto it = a.item_boxes.find("question:Accept"); it != a.item_boxes.end()) accept = it->second;
    });
    return question != nullptr && accept.has_value();
  }, 5s);
  if (question == nullptr || !accept) return std::nullopt;
  POINT p{static_cast<LONG>(std::lround(accept->centre().x)), static_cast<LONG>(std::lround(accept->centre().y))};
  ClientToScreen(question, &p);
  return std::pair{question, p};
}

std::vector<std::uint64_t> questions_left(WindowRig& rig) {
  std::vector<std::uint64_t> left;
  rig.on_window([&](App& a) {
    for (const auto& q : a.status().remote_questions) left.push_back(q.id);
  });
  return left;
}

TEST(QuestionTest, ADoubleClickOnAcceptWithTwoQuestionsPendingAnswersOnlyTheFirst) {
  EngineStatus st = office_of_two();
  st.remote_questions = {RemoteQuestionView{"Anna", 7, "AB12-CD34", true}, RemoteQuestionView{"Ben", 8, "EF56-7890", true}};
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  auto accept = question_accept(rig);
  if (!accept) GTEST_SKIP() << "the question's own window could not open here";
  rig.double_click_at(accept->second, accept->first);
  auto sent = rig.commands();
  // Whatever came late of the double click.
  for (const Command& c : rig.commands(1000ms)) sent.push_back(c);
  ASSERT_EQ(sent.size(), 1u);
  const auto* answer = std::get_if<Command::AnswerRemote>(&sent[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->question, 7u);
  EXPECT_TRUE(answer->accept);
  EXPECT_EQ(questions_left(rig), (std::vector<std::uint64_t>{8}));
  // The second question is answered by a click of its own.
  accept = question_accept(rig);
  ASSERT_TRUE(accept);
  rig.click_at(accept->second, accept->first);
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::AnswerRemote>(sent[0]));
  EXPECT_EQ(std::get<Command::AnswerRemote>(sent[0]).question, 8u);
}

TEST(QuestionTest, APressOnAQuestionWithdrawnBeforeTheReleaseAnswersNoOther) {
  EngineStatus st = office_of_two();
  st.remote_questions = {RemoteQuestionView{"Anna", 7, "AB12-CD34", true}, RemoteQuestionView{"Ben", 8, "EF56-7890", true}};
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  auto accept = question_accept(rig);
  if (!accept) GTEST_SKIP() << "the question's own window could not open here";
  rig.move_to(accept->second, accept->first);
  rig.press();
  // The first viewer gives up while the button is held; the next question takes its place.
  rig.change_status([](EngineStatus& s) { s.remote_questions.erase(s.remote_questions.begin()); });
  ASSERT_TRUE(question_accept(rig));
  rig.release();
  EXPECT_TRUE(rig.commands(500ms).empty());
  EXPECT_EQ(questions_left(rig), (std::vector<std::uint64_t>{8}));
}

TEST(QuestionTest, TheQuestionAndTheShelfKeepWorkingWhileAFileDialogIsOpen) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  // The dialog stays open until the test closes it (also when the test ends early).
  std::promise<void> close;
  std::shared_future<void> closed = close.get_future().share();
  struct CloseAtEnd {
    std::promise<void>& close;
    bool done = false;
    ~CloseAtEnd() {
      if (!done) close.set_value();
    }
  } close_at_end{close};
  std::atomic<bool> shown{false};
  rig.on_window([&](App& a) {
    a.selected_pc = NodeId{2};
    a.dialogs.files = [&shown, closed](const std::string&) {
      shown = true;
      closed.wait();
      return std::vector<std::filesystem::path>{"C:\\a.txt"};
    };
  });
  ASSERT_TRUE(rig.click("side:Send files"));
  ASSERT_TRUE(testing::wait_until([&] { return shown.load(); }, 5s));
  // Someone far away asks while the dialog is open: the question shows and takes the answer.
  rig.change_status([](EngineStatus& s) { s.remote_questions = {RemoteQuestionView{"Anna", 7, "AB12-CD34", true}}; });
  const auto accept = question_accept(rig);
  if (!accept) GTEST_SKIP() << "the question's own window could not open here";
  rig.click_at(accept->second, accept->first);
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::AnswerRemote>(sent[0]));
  EXPECT_EQ(std::get<Command::AnswerRemote>(sent[0]).question, 7u);
  // The shelf opens and pastes the same way.
  rig.change_status([](EngineStatus& s) {
    s.remote_questions.clear();
    s.shelf = office_with_a_text_on_the_shelf().shelf;
  });
  ASSERT_TRUE(rig.click_in(shelf_of, "shelf:paste:5"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::ShelfPaste>(sent[0]));
  // The dialog closes: its files go to the PC it was opened for.
  close_at_end.done = true;
  close.set_value();
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* files = std::get_if<Command::SendFiles>(&sent[0]);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->node, NodeId{2});
  EXPECT_EQ(files->paths, (std::vector<std::filesystem::path>{"C:\\a.txt"}));
}

// ---- Secrets ----------------------------------------------------------------------------------------

// What the clipboard holds: its text, and whether it is kept out of monitoring and history.
struct ClipboardNow {
  std::optional<std::string> text;
  bool secret = false;
};
ClipboardNow read_clipboard() {
  ClipboardNow now;
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* w = static_cast<const wchar_t*>(GlobalLock(h))) {
      now.text = win::from_wide(w).value_or("");
      GlobalUnlock(h);
    }
  }
  now.secret = IsClipboardFormatAvailable(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing")) &&
               IsClipboardFormatAvailable(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"));
  CloseClipboard();
  return now;
}

void put_clipboard_text(const std::wstring& text) {
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(mem);
  SetClipboardData(CF_UNICODETEXT, mem);
  CloseClipboard();
}

TEST(SecretTest, ACopiedOfficeKeyLeavesTheClipboardWithTheProgramUnlessSomethingReplacedIt) {
  struct Case {
    const char* name;
    bool replaced;
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"the key is still there", false, std::nullopt},
      {"something else was copied since", true, "a shopping list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<WindowRig>(office_of_two());
    if (!rig->open()) GTEST_SKIP() << "the window could not open: " << rig->error();
    rig->on_window([](App& a) { a.page = Page::Settings; });
    ASSERT_TRUE(rig->click("key:Copy"));
    ASSERT_EQ(read_clipboard().text, "7QKM-3HXD-W9TB-NPA4");
    if (c.replaced) put_clipboard_text(L"a shopping list");
    rig.reset();  // the window closes, well within the minute
    EXPECT_EQ(read_clipboard().text, c.left);
  }
}

TEST(SecretTest, CtrlCOfAKeyTypedInAFieldCopiesItAsASecret) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  put_clipboard_text(L"nothing yet");
  rig.on_window([](App& a) { a.page = Page::Settings; });
  ASSERT_TRUE(rig.click("key field"));
  rig.type(u"ABCD-EFGH-JKMN-PQRS");
  const auto chord = [&](WORD vk) {
    testing::inject_key(VK_CONTROL, 0, false);
    rig.settle();
    testing::inject_key(vk, 0, false);
    rig.settle();
    testing::inject_key(vk, 0, true);
    rig.settle();
    testing::inject_key(VK_CONTROL, 0, true);
    rig.settle();
  };
  chord('A');
  chord('C');
  ClipboardNow now;
  testing::wait_until([&] {
    now = read_clipboard();
    return now.text != "nothing yet";
  }, 3s);
  EXPECT_EQ(now.text, "ABCD-EFGH-JKMN-PQRS");
  EXPECT_TRUE(now.secret);
  // Any other text goes as it is.
  rig.on_window([](App&) { ImGui::SetClipboardText("just a note"); });
  now = read_clipboard();
  EXPECT_EQ(now.text, "just a note");
  EXPECT_FALSE(now.secret);
}

// Whether the bytes are anywhere in this process's own writable memory (its heaps and stacks,
// freed blocks included; not the program's image, where the test's own texts are). Other
// threads free and decommit memory while the search runs, so every piece is copied with
// ReadProcessMemory, which fails where a direct read would fault, into a buffer of the image
// itself: the search leaves no copy of what it found in the memory it searches.
bool process_memory_holds(std::string_view bytes) {
  static char piece[64 * 1024];
  const std::boyer_moore_horspool_searcher searcher(bytes.begin(), bytes.end());
  const std::size_t step = sizeof piece - (bytes.size() - 1);  // pieces overlap by a match less one
  bool found = false;
  MEMORY_BASIC_INFORMATION m{};
  for (auto* at = static_cast<const char*>(nullptr); !found && VirtualQuery(at, &m, sizeof m) == sizeof m;
       at = static_cast<const char*>(m.BaseAddress) + m.RegionSize) {
    const DWORD readable = PAGE_READWRITE | PAGE_READONLY | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE;
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE && (m.Protect & readable) != 0 && (m.Protect & PAGE_GUARD) == 0) {
      const char* begin = static_cast<const char*>(m.BaseAddress);
      for (std::size_t offset = 0; !found && offset < m.RegionSize; offset += step) {
        const std::size_t want = std::min(sizeof piece, m.RegionSize - offset);
        SIZE_T got = 0;
        if (!ReadProcessMemory(GetCurrentProcess(), begin + offset, piece, want, &got)) continue;
        found = std::search(piece, piece + got, searcher) != piece + got;
        if (want < sizeof piece) break;
      }
      SecureZeroMemory(piece, sizeof piece);
    }
    if (reinterpret_cast<std::uintptr_t>(m.BaseAddress) + m.RegionSize < reinterpret_cast<std::uintptr_t>(m.BaseAddress)) break;
  }
  return found;
}

TEST(SecretTest, APasswordTypedAndSentLeavesNoCopyInTheProcessMemory) {
  struct Case {
    const char* name;
    // The password, as the test types it and as UTF-8 and UTF-16 in memory.
    std::u16string_view typed;
    std::string_view utf8;
    std::string_view utf16;
  };
  const Case cases[] = {
      {"the unattended-access password", u"Qz7!pW3x", "Qz7!pW3x", std::string_view("Q\0z\0""7\0!\0p\0W\0""3\0x\0", 16)},
      {"the password of a PC far away", u"vK9#mT2q", "vK9#mT2q", std::string_view("v\0K\0""9\0#\0m\0T\0""2\0q\0", 16)},
  };
  EngineStatus st = office_of_two();
  st.options.remote.enabled = true;
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(process_memory_holds(c.utf8.substr(1)));
    const bool settings = c.typed == cases[0].typed;
    std::string field = "remote password";
    std::string button = "remote:Connect";
    if (settings) {
      field = "password field";
      button = "password:Set";
      rig.on_window([](App& a) { a.page = Page::Settings; });
      // The card is below the window's bottom: the page is scrolled to it.
      const auto page_top = rig.item("key field");
      ASSERT_TRUE(page_top);
      rig.scroll_down(centre(rig, *page_top), 8);
    } else {
      rig.on_window([](App& a) {
        a.page = Page::OfficeDesk;
        a.connect_dialog_open = true;
        a.remote_id_text = "123 456 789";
      });
    }
    ASSERT_TRUE(rig.click(field));
    rig.type(c.typed);
    ASSERT_TRUE(rig.click(button));
    auto sent = rig.commands();
    ASSERT_EQ(sent.size(), 1u);
    std::optional<std::string>* password = nullptr;
    if (auto* set = std::get_if<Command::SetRemotePassword>(&sent[0])) password = &set->password;
    if (auto* connect = std::get_if<Command::ConnectRemote>(&sent[0])) password = &connect->password;
    ASSERT_TRUE(password && *password);
    EXPECT_EQ(**password, c.utf8);
    // The command's copy is the engine's to wipe; here the test's.
    secure_wipe((*password)->data(), (*password)->size());
    sent.clear();
    bool empty = false;
    rig.on_window([&](App& a) { empty = (settings ? a.password_text : a.remote_password_text).empty(); });
    EXPECT_TRUE(empty);
    rig.settle();
    // Nor a remnant of one: a string emptied in place keeps all but its first byte.
    EXPECT_FALSE(process_memory_holds(c.utf8.substr(1))) << "a copy of the password in UTF-8";
    EXPECT_FALSE(process_memory_holds(c.utf16.substr(2))) << "a copy of the password in UTF-16";
  }
}

TEST(SecretTest, APasswordLeftForAnotherFieldByEscapeOrByClosingTheDialogLeavesNoCopy) {
  EngineStatus st = office_of_two();
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  const auto open_dialog = [&] {
    rig.on_window([](App& a) {
      a.page = Page::OfficeDesk;
      a.connect_dialog_open = true;
      a.remote_id_text = "123 456 789";
    });
  };
  const auto close_dialog = [&] {
    rig.on_window([](App& a) { a.connect_dialog_open = false; });
    rig.settle();
  };
  const auto escape = [&] {
    testing::inject_key(VK_ESCAPE, 0, false);
    rig.settle();
    testing::inject_key(VK_ESCAPE, 0, true);
    rig.settle();
  };

  // Typed, then another field with a longer text clicked without typing in it: the toolkit's
  // UTF-8 copy is that field's only once it is edited.
  open_dialog();
  ASSERT_TRUE(rig.click("remote password"));
  rig.type(u"hX4&nB7e");
  // The characters the toolkit queued for the field are not left in its queue.
  bool queue_clean = false;
  rig.on_window([&](App&) {
    const ImVector<ImWchar>& q = ImGui::GetIO().InputQueueCharacters;
    queue_clean = std::all_of(q.Data, q.Data + q.Capacity, [](ImWchar c) { return c == 0; });
  });
  EXPECT_TRUE(queue_clean) << "a typed character in the toolkit's queue";
  ASSERT_TRUE(rig.click("remote id"));
  close_dialog();
  EXPECT_FALSE(process_memory_holds("X4&nB7e")) << "after another field was clicked";

  // Escape in the field brings back the text it had when it was entered, and leaves no copy of
  // it when the dialog then closes.
  open_dialog();
  ASSERT_TRUE(rig.click("remote password"));
  rig.type(u"wQ2*zF9d");
  ASSERT_TRUE(rig.click("remote id"));
  ASSERT_TRUE(rig.click("remote password"));
  rig.type(u"y");
  escape();
  std::string after_escape;
  rig.on_window([&](App& a) { after_escape = std::string(a.remote_password_text.view()); });
  EXPECT_EQ(after_escape, "wQ2*zF9d");
  secure_wipe(after_escape.data(), after_escape.size());
  close_dialog();
  EXPECT_FALSE(process_memory_holds("Q2*zF9d")) << "after Escape, in UTF-8";
  EXPECT_FALSE(process_memory_holds(std::string_view("Q\0""2\0*\0z\0F\0""9\0d\0", 14))) << "after Escape, in UTF-16";

  // Typed and the dialog closed (its close button, or the button that opened it) without
  // connecting: the password goes with it.
  open_dialog();
  ASSERT_TRUE(rig.click("remote password"));
  rig.type(u"mJ6!sD3k");
  close_dialog();
  bool empty = false;
  rig.on_window([&](App& a) { empty = a.remote_password_text.empty(); });
  EXPECT_TRUE(empty);
  EXPECT_FALSE(process_memory_holds("J6!sD3k")) << "after the dialog closed, in UTF-8";
  EXPECT_FALSE(process_memory_holds(std::string_view("J\0""6\0!\0s\0D\0""3\0k\0", 14)))
      << "after the dialog closed, in UTF-16";
}

// ---- Extra windows that cannot be made -------------------------------------------------------------


// The windows of this process of the extra windows' class.
std::size_t extra_windows_of_process() {
  struct Count {
    std::size_t n = 0;
  } count;
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        if (pid == GetCurrentProcessId() && std::wstring_view(cls) == L"TNDL_ChildWindow") ++reinterpret_cast<Count*>(param)->n;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.n;
}

TEST(ExtraWindowTest, AShelfOrQuestionWindowThatCannotBeMadeShowsNothingAndTheNextOpeningWorks) {
  EngineStatus st = office_of_two();
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  ShelfItem item;
  item.offer = 5;
  item.content = ClipContent::Text{"hello"};
  const auto frames_go_on = [&] {
    const auto before = frames_drawn();
    rig.settle();
    return frames_drawn() >= before + 3;
  };
  for (ChildFault fault : {ChildFault::Window, ChildFault::PixelFormat, ChildFault::Toolkit}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // The shelf's window fails: nothing is left of it, and the frames after go on.
    fail_next_child_window(fault);
    rig.change_status([&](EngineStatus& s) { s.shelf = std::vector<ShelfItem>{item}; });
    ASSERT_TRUE(frames_go_on());
    ASSERT_TRUE(frames_go_on());
    HWND shelf = reinterpret_cast<HWND>(1);
    rig.on_window([&](App& a) { shelf = shelf_of(a); });
    EXPECT_EQ(shelf, nullptr);
    EXPECT_EQ(extra_windows_of_process(), 0u);
    // The question's window fails the same way.
    fail_next_child_window(fault);
    rig.change_status([](EngineStatus& s) {
      s.shelf.reset();
      s.remote_questions = {RemoteQuestionView{"Anna", 7, "AB12-CD34", true}};
    });
    ASSERT_TRUE(frames_go_on());
    ASSERT_TRUE(frames_go_on());
    HWND question = reinterpret_cast<HWND>(1);
    rig.on_window([&](App& a) { question = question_of(a); });
    EXPECT_EQ(question, nullptr);
    EXPECT_EQ(extra_windows_of_process(), 0u);
    EXPECT_TRUE(rig.commands(200ms).empty());
    // Once the question is gone, the next shelf opens as it should.
    rig.change_status([&](EngineStatus& s) {
      s.remote_questions.clear();
      s.shelf = std::vector<ShelfItem>{item};
    });
    ASSERT_TRUE(testing::wait_until([&] {
      rig.on_window([&](App& a) { shelf = shelf_of(a); });
      return shelf != nullptr;
    }, 5s));
    EXPECT_EQ(extra_windows_of_process(), 1u);
    rig.change_status([](EngineStatus& s) { s.shelf.reset(); });
    ASSERT_TRUE(testing::wait_until([&] { return extra_windows_of_process() == 0; }, 5s));
  }
}

// ---- Glyphs -----------------------------------------------------------------------------------------

// The pixel at (x, y) of the picture.
Rgba pixel_at(const Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.rgba.data() + (std::size_t{y} * img.width + x) * 4;
  return Rgba{p[0], p[1], p[2], 255};
}

TEST(ShelfGlyphTest, ACardWhoseGlyphNoFontHasShowsItsPlainSquareNotAQuestionMark) {
  EngineStatus st = office_with_a_text_on_the_shelf();
  WindowRig rig(st, RigSpec{.on_app = [](App& a) { a.shelf_inline = true; }});
  OPEN_OR_SKIP(rig);
  bool has_glyph = true;
  rig.on_window([&](App&) { has_glyph = font_has(Family::Icons, icon::kClipboard); });
  if (has_glyph) GTEST_SKIP() << "this system has the icon font: the square shows the glyph";
  const auto square = rig.item("shelf:picture:5");
  ASSERT_TRUE(square);
  const auto shot = rig.screenshot();
  ASSERT_TRUE(shot);
  // Inside its rounded corners the square is its fill alone.
  std::size_t other = 0;
  for (float y = square->min.y + 8; y < square->max.y - 8; ++y) {
    for (float x = square->min.x + 8; x < square->max.x - 8; ++x) {
      other += pixel_at(*shot, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) == colour::kControlFill ? 0 : 1;
    }
  }
  EXPECT_EQ(other, 0u);
}

// ---- What the window keeps -------------------------------------------------------------------------

// The offer a shelf card's action is named by ("shelf:paste:140"), none for the shelf's own.
std::optional<std::uint64_t> card_offer(const std::string& name) {
  if (!name.starts_with("shelf:")) return std::nullopt;
  const std::string id = name.substr(name.rfind(':') + 1);
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoull(id);
}

TEST(WindowMemoryTest, CardsThatLeftTheShelfLeaveNoPlacesTicksOrPicturesBehind) {
  WindowRig rig(office_with_a_text_on_the_shelf(), RigSpec{.on_app = [](App& a) {
                  a.shelf_inline = true;
                  a.ticked_shelf_cards.insert(5);
                }});
  OPEN_OR_SKIP(rig);
  rig.settle();
  // Files copied on the other PC one after the other, each a card with an offer of its own; the
  // shelf holds the last three, and every other card gets ticked while it is there.
  std::vector<ShelfItem> shelf;
  for (std::uint64_t offer = 100; offer < 140; ++offer) {
    ShelfItem item;
    item.offer = offer;
    item.source_name = "Other";
    FilesInfo files;
    files.id = offer + 1000;
    files.names = {fmt::format("report-{}.txt", offer)};
    files.total = 10;
    files.picture = FilePicture{2, 2, Bytes(16, 200)};
    item.content = ClipContent::Files{std::move(files)};
    shelf.insert(shelf.begin(), std::move(item));
    if (shelf.size() > 3) shelf.pop_back();
    rig.change_status([&](EngineStatus& s) { s.shelf = shelf; });
    rig.settle();
    if (offer % 2 == 0) rig.on_window([offer](App& a) { a.ticked_shelf_cards.insert(offer); });
  }
  rig.settle();
  std::vector<std::string> gone;
  std::set<std::uint64_t> ticked;
  std::set<std::uint64_t> pictures;
  rig.on_window([&](App& a) {
    for (const auto& [name, box] : a.item_boxes) {
      if (const auto offer = card_offer(name); offer && *offer < 137) gone.push_back(name);
    }
    ticked = a.ticked_shelf_cards;
    for (const auto& [id, texture] : a.shelf_pictures) pictures.insert(id);
  });
  EXPECT_TRUE(gone.empty()) << gone.size() << " places of cards that went: " << fmt::format("{}", fmt::join(gone, ", "));
  EXPECT_EQ(ticked, (std::set<std::uint64_t>{138}));
  EXPECT_EQ(pictures, (std::set<std::uint64_t>{1137, 1138, 1139}));
}

// ---- Scale changes ---------------------------------------------------------------------------------

TEST(ScaleChangeTest, AfterAMoveToADisplayOfAnotherScaleTheWindowIsDrawnWithFontsMadeForIt) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  const auto before = rig.screenshot();
  ASSERT_TRUE(before);
  // Windows tells a window moved to a display of 144 dpi its new scale and its new rectangle.
  RECT r{};
  GetWindowRect(rig.hwnd(), &r);
  RECT bigger{r.left, r.top, r.left + (r.right - r.left) * 3 / 2, r.top + (r.bottom - r.top) * 3 / 2};
  SendMessageW(rig.hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&bigger));
  rig.settle();
  float font_pixels = 0;
  rig.on_window([&](App&) { font_pixels = theme_font(Family::Proportional, 14).font->FontSize; });
  EXPECT_FLOAT_EQ(font_pixels, 21);  // 14 points at 1.5 pixels a point
  const auto after = rig.screenshot();
  ASSERT_TRUE(after);
  // The navigation column is its fill, not black, and its texts are there.
  EXPECT_EQ(pixel_at(*after, 15, after->height / 2), colour::kNavFill);
  std::size_t bright = 0;
  for (std::uint32_t y = 0; y < after->height; ++y) {
    for (std::uint32_t x = 0; x < 216 * 3 / 2; ++x) bright += pixel_at(*after, x, y).r > 150 ? 1 : 0;
  }
  EXPECT_GT(bright, 200u) << "no text in the navigation column";
}

// ---- What the pictures show: places, levels and colours ------------------------------------------

// Which box stands right of which: the right edges of things placed from a card's inner edge.
void expect_ends_on_inner_edge(const std::optional<Box>& item, const std::optional<Box>& card, float margin,
                               const std::string& what) {
  ASSERT_TRUE(item) << what;
  ASSERT_TRUE(card) << what;
  EXPECT_NEAR(item->max.x, card->max.x - margin, 1.0f) << what;
}

void expect_level(const std::optional<Box>& a, const std::optional<Box>& b, const std::string& what) {
  ASSERT_TRUE(a) << what;
  ASSERT_TRUE(b) << what;
  EXPECT_NEAR(a->centre().y, b->centre().y, 3.0f) << what;
}

TEST(PictureTest, TheStateOfAMovedWindowEndsOnItsRowCardsInnerEdge) {
  EngineStatus st = office_of_two();
  StreamStatus starting;
  starting.title = "Budget";
  starting.peer_name = "Other";
  starting.state = StreamState::Starting{};
  starting.stream_id = 21;
  StreamStatus live = starting;
  live.title = "Inbox";
  live.state = StreamState::Live{};
  live.stream_id = 17;
  StreamStatus ended = starting;
  ended.title = "Notes";
  ended.state = StreamState::Ended{"the other PC closed it"};
  ended.stream_id = 22;
  st.streams = {ended, live, starting};
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Windows; });
  rig.settle();
  expect_ends_on_inner_edge(rig.item("moved:state:21"), rig.item("moved:21"), 14, "Starting");
  expect_ends_on_inner_edge(rig.item("stop:17"), rig.item("moved:17"), 14, "Live");
  expect_ends_on_inner_edge(rig.item("moved:state:22"), rig.item("moved:22"), 14, "Ended");
}

TEST(PictureTest, ALongTransferLabelEndsBeforeItsStatePillAndTheOpenFolderButton) {
  EngineStatus st = office_of_two();
  TransferStatus t;
  t.id = 3;
  t.peer = "Other";
  t.label = "Quarterly report with all the appendices and the scanned receipts of the whole year 2024 "
            "(final, signed, the second copy for the archive).pdf";
  t.folder = std::filesystem::path("C:\\Users\\Anna\\Downloads\\Tandrel");
  t.state = TransferState::Done{};
  t.done = t.total = 1000;
  st.transfers = {t};
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Transfers; });
  rig.settle();
  const auto label = rig.item("transfer:label");
  const auto pill = rig.item("transfer:pill");
  const auto open = rig.item("Open folder");
  ASSERT_TRUE(label && pill && open);
  EXPECT_LT(label->max.x, pill->min.x);
  EXPECT_LT(label->max.x, open->min.x);
  EXPECT_GT(label->max.x - label->min.x, 200.0f);  // shortened, not dropped
}

TEST(PictureTest, AShelfCardsPasteButtonEndsOnTheCardsInnerEdge) {
  EngineStatus st = office_with_a_text_on_the_shelf();
  WindowRig rig(st, RigSpec{.on_app = [](App& a) { a.shelf_inline = true; }});
  OPEN_OR_SKIP(rig);
  expect_ends_on_inner_edge(rig.item("shelf:paste:5"), rig.item("shelf:card:5"), 10, "Paste");
}

TEST(PictureTest, SettingsCardsStandInTheirColumnsAndTheirRowsWrapInsideThem) {
  EngineStatus st = office_of_two();
  st.options.remote.enabled = true;
  st.remote_password_set = true;
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Settings; });
  rig.settle();
  const std::pair<const char*, const char*> inside[] = {
      {"Save name", "card:This PC"},
      {"Use this key", "card:Office key"},
      {"Generate a new key", "card:Office key"},
      {"password:Set", "card:Remote access"},
      {"password:Remove", "card:Remote access"},
  };
  for (const auto& [name, card_name] : inside) {
    const auto item = rig.item(name);
    const auto card = rig.item(card_name);
    ASSERT_TRUE(item && card) << name;
    EXPECT_LE(item->max.x, card->max.x - 18 + 0.5f) << name;  // the large card's margin
  }
  // The two columns start at the page's edge, as its title does, and stand the item spacing
  // apart, equally wide.
  const auto left = rig.item("card:Office key");
  const auto right = rig.item("card:Clipboard");
  ASSERT_TRUE(left && right);
  EXPECT_NEAR(left->min.x, 216 + 24, 0.5f);  // the navigation column and the page's margin
  EXPECT_NEAR(right->min.x - left->max.x, 10, 0.5f);
  EXPECT_NEAR(right->width(), left->width(), 0.5f);
  // A hint that does not fit beside its field goes under it whole, not squeezed into a column.
  const auto after = rig.item("switching:after");
  ASSERT_TRUE(after);
  float line = 0;
  rig.on_window([&](App&) { line = text_size("before", Family::Proportional, 12.5f).y; });
  EXPECT_LE(after->height(), line + 1);
}

TEST(PictureTest, TextsOnARowOfControlsStandLevelWithThem) {
  EngineStatus st = office_of_two();
  st.phones = {{9, "Anna's phone"}};
  st.options.remote.enabled = true;
  st.remote_id = 482913657;
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.settle();
  expect_level(rig.item("desk:hint"), rig.item("Connect to a PC far away"), "the desk's hint");
  rig.on_window([](App& a) {
    a.page = Page::Windows;
    a.item_boxes.clear();
  });
  expect_level(rig.item("windows-of:label"), rig.item("windows-of:1"), "WINDOWS OF");
  rig.on_window([](App& a) {
    a.page = Page::Settings;
    a.item_boxes.clear();
  });
  expect_level(rig.item("phone:9"), rig.item("phone:Remove:9"), "a phone's name");
  expect_level(rig.item("remote:id label"), rig.item("remote:id"), "This PC's ID");
  expect_level(rig.item("remote:Copy"), rig.item("remote:id"), "the ID's Copy");
}

TEST(PictureTest, TheConnectDialogsTitleHoldsNoCharacterTheFontsLack) {
  WindowRig rig(office_of_two());
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.connect_dialog_open = true; });
  rig.settle();
  std::string title;
  std::vector<char32_t> lacking;
  rig.on_window([&](App&) {
    ImGuiWindow* w = ImGui::FindWindowByName("###connect-remote");
    if (w == nullptr) return;
    title = std::string(w->Name).substr(0, std::string_view(w->Name).find("###"));
    for (std::size_t i = 0; i < title.size();) {
      const char32_t c = next_utf8_char(title, i);
      if (c >= 0x80 && !font_has(Family::Proportional, c)) lacking.push_back(c);
    }
  });
  EXPECT_NE(title.find("Connect to a PC far away"), std::string::npos) << title;
  EXPECT_TRUE(lacking.empty()) << "the title bar would draw U+" << std::hex << std::uppercase
                               << static_cast<std::uint32_t>(lacking.empty() ? 0 : lacking[0]) << " as \"?\"";
}

TEST(PictureTest, TheServerGroupIsAGreyTitleOnItsCardNotABarOfTheSelectionColour) {
  EngineStatus st = office_of_two();
  st.options.remote.enabled = true;
  WindowRig rig(st);
  OPEN_OR_SKIP(rig);
  rig.on_window([](App& a) { a.page = Page::Settings; });
  const auto page_top = rig.item("key field");
  ASSERT_TRUE(page_top);
  rig.scroll_down(centre(rig, *page_top), 12);  // the Remote access card is below the window's bottom
  rig.on_window([](App& a) { a.item_boxes.clear(); });
  const auto header = rig.item("remote:Server");
  ASSERT_TRUE(header);
  float height = 0;
  rig.on_window([&](App& a) { height = a.viewport().height(); });
  ASSERT_LT(header->max.y, height) << "the header is not in the window";
  const auto shot = rig.screenshot();
  ASSERT_TRUE(shot);
  // Right of its title, away from the text: the card's fill, or the controls' when hovered.
  const Rgba at = pixel_at(*shot, static_cast<std::uint32_t>(header->max.x - 12),
                           static_cast<std::uint32_t>(header->centre().y));
  EXPECT_TRUE(at == colour::kCardFill || at == colour::kControlFill)
      << "(" << int{at.r} << "," << int{at.g} << "," << int{at.b} << ")";
}

// ---- The window hidden in the notification area ------------------------------------------------

TEST(HiddenWindowTest, TheShelfAndTheQuestionOpenDrawAndTakeClicksWhileTheWindowIsInTheTray) {
  EngineStatus st = office_with_a_text_on_the_shelf();
  WindowRig rig(st, RigSpec{.main_window = true});
  OPEN_OR_SKIP(rig);
  // A shelf open when the window goes into the tray keeps working (it was left frozen).
  HWND shelf = nullptr;
  ASSERT_TRUE(testing::wait_until([&] {
    rig.on_window([&](App& a) { shelf = shelf_of(a); });
    return shelf != nullptr;
  }, 5s));
  bool hidden = false;
  rig.on_window([&](App&) {
    win::hide_app_window_to_tray();
    hidden = win::app_window_hidden_in_tray();
  });
  ASSERT_TRUE(hidden) << "the test window is not the one the tray hides";
  rig.on_window([](App& a) { a.item_boxes.clear(); });
  ASSERT_TRUE(rig.click_in(shelf_of, "shelf:paste:5"));
  auto sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Command::ShelfPaste>(sent[0]));
  EXPECT_EQ(std::get<Command::ShelfPaste>(sent[0]).item, 5u);

  // Ctrl+Alt+V while the window is in the tray: the engine's shelf opens its window.
  rig.change_status([](EngineStatus& s) { s.shelf.reset(); });
  ASSERT_TRUE(testing::wait_until([&] {
    rig.on_window([&](App& a) { shelf = shelf_of(a); });
    return shelf == nullptr;
  }, 5s));
  rig.change_status([](EngineStatus& s) { s.shelf = office_with_a_text_on_the_shelf().shelf; });
  rig.on_window([](App& a) { a.item_boxes.clear(); });
  ASSERT_TRUE(rig.click_in(shelf_of, "shelf:paste:5"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::ShelfPaste>(sent[0]));

  // A far viewer who waits for an answer is asked, and Accept lets it in.
  rig.change_status([](EngineStatus& s) {
    s.shelf.reset();
    s.remote_questions = {RemoteQuestionView{"Anna", 7, "AB12-CD34", true}};
  });
  ASSERT_TRUE(rig.click_in(question_of, "question:Accept"));
  sent = rig.commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* answer = std::get_if<Command::AnswerRemote>(&sent[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->question, 7u);
  EXPECT_TRUE(answer->accept);
  rig.on_window([&](App&) {
    hidden = win::app_window_hidden_in_tray();
    win::show_app_window_from_tray();
  });
  EXPECT_TRUE(hidden) << "the window came out of the tray on its own";
}

// What the window's thread did to its window that a user would see: shown on a screen, or
// activated. A hook on that thread sees every message sent to it.
struct SeenOnScreen {
  std::mutex mu;
  std::vector<std::string> events;
};
SeenOnScreen g_seen;
HHOOK g_watch_hook = nullptr;

// The main windows of the thread (not its extra windows).
bool watched(HWND hwnd) {
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  return std::wstring_view(cls) == L"TNDL_Window";
}

LRESULT CALLBACK watch_window(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const CWPSTRUCT*>(lparam);
  if (code >= 0 && (m->message == WM_WINDOWPOSCHANGED || m->message == WM_ACTIVATE) && watched(m->hwnd)) {
    std::lock_guard lock(g_seen.mu);
    if (m->message == WM_WINDOWPOSCHANGED) {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(m->lParam);
      if ((pos->flags & SWP_SHOWWINDOW) != 0 && pos->x > -30000) {
        g_seen.events.push_back(fmt::format("shown at {},{}", pos->x, pos->y));
      }
    }
    if (m->message == WM_ACTIVATE && LOWORD(m->wParam) != WA_INACTIVE) g_seen.events.push_back("activated");
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The program starts with --minimized at sign-in, while the user works in another window: that
// window keeps the keyboard. It holds the foreground for the whole test, which also keeps the
// system from handing the foreground on to the window in the tray (a shown window, off every
// screen) when a window that had it goes: under Wine, another test program's window ending
// then activated it, which is no doing of the start.
TEST(HiddenWindowTest, AStartWithMinimizedNeverShowsTheWindowOnAScreenNorActivatesIt) {
  testing::TestWindow user(L"TNDL_UsersWindow", L"The user's window", 0, RECT{600, 100, 900, 300});
  SetForegroundWindow(user.hwnd());
  ASSERT_TRUE(testing::wait_until([&] { return GetForegroundWindow() == user.hwnd(); }, 5s));
  {
    std::lock_guard lock(g_seen.mu);
    g_seen.events.clear();
  }
  // The window is watched from its making on.
  const auto watch = [] {
    g_watch_hook = SetWindowsHookExW(WH_CALLWNDPROC, watch_window, nullptr, GetCurrentThreadId());
  };
  EngineStatus st = office_of_two();
  WindowRig rig(st, RigSpec{.main_window = true, .minimized = true, .on_thread = watch});
  OPEN_OR_SKIP(rig);
  ASSERT_NE(g_watch_hook, nullptr);
  ASSERT_TRUE(testing::wait_until([] { return win::app_window_hidden_in_tray(); }, 5s));
  rig.settle();
  UnhookWindowsHookEx(g_watch_hook);
  std::lock_guard lock(g_seen.mu);
  EXPECT_TRUE(g_seen.events.empty()) << fmt::format("{}", fmt::join(g_seen.events, "; "));
  EXPECT_EQ(GetForegroundWindow(), user.hwnd()) << "the start took the foreground from the user's window";
}

}  // namespace
}  // namespace tndl::app::gui
