#include "tndl/app/gui/preview.hpp"


#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/portable/demo_office.hpp"
#include "tndl/app/gui/portable/icon.hpp"
#include "tndl/app/gui/portable/png.hpp"
#include "tndl/app/gui/portable/preview_pages.hpp"
#include "tndl/app/gui/theme.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/proto/files/door.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

constexpr LogTarget kPreviewLog{"tandrel::gui::preview"};
constexpr std::uint32_t kScreenshotAfterFrames = 12;
constexpr auto kFontsAtMost = 8s;

class PreviewApp final : public GuiApp {
 public:
  PreviewApp(Viewport& vp, EventSender commands, StatusHandle status, std::shared_ptr<PreviewStore> previews,
             std::filesystem::path dir)
      : app_(vp, std::move(commands), status, std::move(previews), false),
        status_(std::move(status)),
        base_(status_->copy()),
        pages_(ui_preview_pages()),
        dir_(std::move(dir)) {
    app_.previews_after = std::chrono::steady_clock::now();
    app_.next_network_check = std::chrono::steady_clock::now() + 86'400s;  // no check while pictures are taken
    app_.shelf_inline = true;  // the shelf shows inside the pictured window
    refresh(vp);
  }

  bool draws(const Viewport&) override { return true; }
  void idle(Viewport& vp) override { app_.idle(vp); }

  void update(Viewport& vp) override {
    if (const auto& shot = vp.screenshot(); shot && index_ < pages_.size()) {
      save(*shot);
      if (++index_ >= pages_.size()) {
        app_.quitting = true;  // closing ends the run instead of hiding the window
        vp.close();
        return;
      }
      refresh(vp);
    }
    app_.update(vp);
    // Taken once the names' characters were looked for and made into the fonts (or after a
    // while, whatever the fonts).
    const auto now = std::chrono::steady_clock::now();
    const bool fonts_ready = theme_fonts_settled() || now >= page_since_ + kFontsAtMost;
    // A question is pictured as it looks once it takes answers.
    const bool question_ready = app_.status().remote_questions.empty() || now >= page_since_ + kQuestionSettles + 100ms;
    if (++frames_ >= kScreenshotAfterFrames && fonts_ready && question_ready && !requested_) {
      vp.take_screenshot();
      requested_ = true;
    }
    vp.repaint_after(0ms);
  }

 private:
  // Puts the window into the page's situation.
  void refresh(Viewport& vp) {
    const PreviewPage& page = pages_[index_];
    PreviewChoices choices;
    {
      std::lock_guard lock(status_->mu);
      status_->value = base_;
      page.state(choices, status_->value);
    }
    app_.selected_pc.reset();
    app_.connect_dialog_open = choices.connect_dialog;
    app_.new_office_key = choices.new_office_key;
    app_.join_code_text.clear();
    app_.copy.editable_options = choices.editable_options.value_or(base_.options);
    app_.ticked_shelf_cards = choices.ticked_shelf_cards;
    {
      std::lock_guard lock(app_.network->mu);
      app_.network->finding = choices.network;
    }
    if (choices.page) app_.page = *choices.page;
    if (choices.selected_pc) app_.selected_pc = choices.selected_pc;
    if (choices.windows_pc) app_.windows_pc = choices.windows_pc;
    if (choices.join_code) app_.join_code_text = *choices.join_code;
    vp.set_inner_size(page.width, page.height);
    frames_ = 0;
    requested_ = false;
    page_since_ = std::chrono::steady_clock::now();
  }

  void save(const Image& shot) {
    const auto file = dir_ / (pages_[index_].name + ".png");
    const auto png = save_page_png(shot.width, shot.height, rgba_to_rgb(shot.rgba));
    const Status written =
        png ? write_user_file(file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()))
            : fail(std::string("no picture"));
    if (!written) win::write_stderr(fmt::format("{}: {}\n", path_display(file), written.error().text()));
  }

  App app_;
  StatusHandle status_;
  EngineStatus base_;
  std::vector<PreviewPage> pages_;
  std::filesystem::path dir_;
  std::size_t index_ = 0;
  std::uint32_t frames_ = 0;
  bool requested_ = false;
  std::chrono::steady_clock::time_point page_since_ = std::chrono::steady_clock::now();
};

}  // namespace

Status run_ui_preview(const std::filesystem::path& dir) {
  if (auto made = open_user_folder(extended_absolute(dir), true); !made) {
    return fail(fmt::format("{}: {}", path_display(dir), made.error().text()));
  }

  // The window's commands go nowhere.
  auto [sender, receiver] = unbounded_channel<EngineEvent>();
  auto status = std::make_shared<StatusCell>();
  status->value = demo_status();
  status->publishes = 1;
  auto previews = std::make_shared<PreviewStore>();
  for (DemoPicture& p : demo_pictures()) preview_store_put(*previews, p.node, p.width, p.height, std::move(p.rgba));
  kPreviewLog.info("Tandrel 0.9.4 started on FRONT-DESK as the main PC on TCP 47322");
  kPreviewLog.info("connected to {} (2 monitors: 1920 x 1080, 1920 x 1080)", kDemoReceptionName);
  kPreviewLog.info("connected to {} (1 monitor: 1920 x 1080)", kDemoAccountsName);
  kPreviewLog.warn("{} does not answer: it is off or asleep", kDemoLaptopName);

  WindowSpec spec;
  spec.title = "Tandrel preview";
  spec.width = 1240;
  spec.height = 760;
  spec.position = POINT{-30000, -30000};
  spec.icon_rgba = app_icon_rgba(64);
  spec.icon_size = 64;
  spec.activate = false;  // off every screen, it takes no keyboard from anyone
  auto st = run_native(spec, [&](Viewport& vp) -> std::unique_ptr<GuiApp> {
    apply_theme(vp.pixels_per_point());
    return std::make_unique<PreviewApp>(vp, sender, status, previews, dir);
  });
  if (!st) return st;
  win::write_stdout(fmt::format("saved to {}\n", path_display(dir)));
  return {};
}

}  // namespace tndl::app::gui
