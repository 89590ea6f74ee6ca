// The check for Public networks that keep the other PCs away, its warning bar and the window
// that makes the network Private (or opens the Windows settings to do it).

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/widgets.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

constexpr LogTarget kNetworkLog{"tandrel::gui"};

void network_check_thread(const std::shared_ptr<NetworkShared>& shared, const NetworkServices& services,
                          std::uint16_t port) {
  auto result = services.check(port);
  if (!result) {
    kNetworkLog.debug("network check: {}", result.error());
  } else {
    std::lock_guard lock(shared->mu);
    if (blocked_state_begins(shared->finding, *result)) {
      kNetworkLog.warn(
          "Windows treats the network {} as Public: its firewall keeps the other PCs away from this PC (make the "
          "network Private)",
          fmt::join(result->names, ", "));
    }
    shared->finding = std::move(*result);
  }
  shared->running.store(false);
}

PrivateFix fix_state(NetworkShared& shared) {
  std::lock_guard lock(shared.fix_mu);
  return shared.fix;
}

void set_fix_state(NetworkShared& shared, PrivateFix state) {
  std::lock_guard lock(shared.fix_mu);
  shared.fix = std::move(state);
}

}  // namespace

void network_check_step(App& app) {
  NetworkCheckSchedule schedule(app.next_network_check);
  auto shared = app.network;
  const NetworkServices services = app.network_services;
  const std::uint16_t port = app.status().tcp_port;
  // A thread that cannot start clears the running flag again, so that the next check comes.
  schedule.poll(std::chrono::steady_clock::now(), shared->running, [&] {
    return spawn_detached_thread("tndl-netcheck", [shared, services, port] { network_check_thread(shared, services, port); })
        .has_value();
  });
  app.next_network_check = schedule.next();
}

float network_bar(App& app, Vec2 at, float width) {
  std::optional<PublicNetworkFinding> finding;
  {
    std::lock_guard lock(app.network->mu);
    finding = app.network->finding;
  }
  if (!network_bar_due(finding, app.dismissed_networks)) return 0;
  const float h = app.network_bar_height;
  Panel panel("network-bar", Box{at, {at.x + width, at.y + h}}, rgb(58, 44, 16), std::nullopt, {24, 24, 10, 10});
  const float row_w = ImGui::GetContentRegionAvail().x;
  const float y = ImGui::GetCursorPosY();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The buttons stand at the right edge; the text wraps in the room they leave.
  const std::string make = "Make it Private\u2026";
  const float not_now_w = secondary_button_width("Not now");
  const float make_w = primary_button_width(U'\uE839', make);
  const float buttons_x = row_w - not_now_w - gap - make_w;
  icon_text(U'\uE7BA', 18, colour::kAmber);
  ImGui::SameLine(0, 2 + gap);
  const float column = std::max(buttons_x - gap - ImGui::GetCursorPosX(), 1.0f);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
  text("The other PCs cannot reach this PC", {Family::Semibold, 14, colour::kText});
  text(fmt::format("Windows treats the network {} as Public, and on Public networks its firewall keeps the other PCs out.",
                   quoted_network_names(finding->names)),
       {Family::Proportional, 13.5f, colour::kMuted});
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  app.note_item("network-bar:text");
  // The bar is as high as what it holds, as this frame measures it, with its margins.
  float content_bottom = 0;
  const auto reach = [&] {
    content_bottom = std::max(content_bottom, ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y);
  };
  reach();
  // The buttons from the right edge leftwards, vertically centred.
  const float button_y = y + std::max((content_bottom - y - 34) / 2, 0.0f);
  ImGui::SameLine(buttons_x);
  ImGui::SetCursorPosY(button_y);
  if (primary_button(U'\uE839', make)) {
    set_fix_state(*app.network, private_fix::Idle{});
    app.network_fix_open = true;
  }
  app.note_item("Make it Private...");
  reach();
  ImGui::SameLine(row_w - not_now_w);
  ImGui::SetCursorPosY(button_y);
  if (secondary_button("Not now")) app.dismissed_networks = finding->names;
  app.note_item("Not now");
  reach();
  app.network_bar_height = 10 + content_bottom + 10;
  return h;
}

void network_fix_dialog(App& app) {
  if (!app.network_fix_open) return;
  PublicNetworkFinding finding;
  {
    std::lock_guard lock(app.network->mu);
    if (app.network->finding) finding = *app.network->finding;
  }
  const PrivateFix state = fix_state(*app.network);
  const NetworkFixView view = network_fix_view(finding.names, state, app.elevated);
  ImGui::SetNextWindowPos(ImVec2(app.viewport().width() / 2, app.viewport().height() / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, im_colour4(colour::kCardFill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
  bool close = false;
  if (ImGui::Begin("network-fix", nullptr,
                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Dummy(ImVec2(460, 0));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
    icon_text(U'\uE839', 24, colour::kAccent);
    vspace(4);
    text(view.title, {Family::Semibold, 19, colour::kText});
    vspace(4);
    text("Only on the office or home network - never on caf\u00e9, hotel or airport Wi-Fi. On a Private network the other "
         "devices on it can find this PC, and Tandrel lets the office PCs in.",
         {Family::Proportional, 13.5f, colour::kMuted});
    vspace(10);
    if (view.working) spinner_row("Changing it\u2026", 13.5f, colour::kMuted);
    if (view.outcome) {
      if (view.close_only) {
        text(fmt::format("{}  {}", glyph(U'\uE73E'), *view.outcome), {Family::Proportional, 14, colour::kGreen});
      } else {
        text(*view.outcome, {Family::Proportional, 14, colour::kRed});
      }
    }
    if (view.admin_hint) {
      text("Windows needs an administrator for this. In Settings: click the network, then choose Private network.",
           {Family::Proportional, 12.5f, colour::kDim});
    }
    ImGui::PopTextWrapPos();
    vspace(8);
    if (view.close_only) {
      if (secondary_button("Close")) close = true;
      app.note_item("network-fix:Close");
    } else {
      if (view.make_private) {
        if (primary_button(U'\uE73E', "Make it Private", view.make_private_enabled)) {
          set_fix_state(*app.network, private_fix::Working{});
          auto shared = app.network;
          const auto ids = finding.ids;
          const auto make_private = app.network_services.make_private;
          auto started = spawn_detached_thread("tndl-private", [shared, ids, make_private] {
            auto result = make_private(ids);
            if (result) {
              kNetworkLog.info("made the network {} Private (the user asked)", fmt::join(*result, ", "));
              set_fix_state(*shared, private_fix::Done{std::move(*result)});
            } else {
              kNetworkLog.warn("could not make the network Private: {}", result.error());
              set_fix_state(*shared, private_fix::Failed{result.error()});
            }
          });
          if (!started) set_fix_state(*app.network, private_fix::Failed{"could not start"});
          app.next_network_check = std::chrono::steady_clock::now() + 2s;
        }
        app.note_item("network-fix:Make it Private");
      } else {
        if (primary_button(U'\uE713', "Open network settings")) app.network_services.open_settings();
        app.note_item("network-fix:Open network settings");
      }
      ImGui::SameLine();
      if (secondary_button("Cancel")) close = true;
      app.note_item("network-fix:Cancel");
    }
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  if (close) app.network_fix_open = false;
}

}  // namespace tndl::app::gui
