#include "tndl/app/gui/portable/preview_pages.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>

#include "tndl/app/gui/portable/demo_office.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::gui {
namespace {

// The first-run page: no office key, and of the PCs only this one.
void welcome(EngineStatus& st) {
  st.office_key.reset();
  std::erase_if(st.pcs, [](const PcView& pc) { return pc.node != kDemoThisPc; });
}

// Only this PC kept.
void this_pc_only(EngineStatus& st) {
  std::erase_if(st.pcs, [](const PcView& pc) { return pc.node != kDemoThisPc; });
}

std::string utf8_of(std::initializer_list<char32_t> code_points) {
  std::string out;
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::uint64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::vector<PreviewPage> ui_preview_pages() {
  std::vector<PreviewPage> pages;
  auto add = [&](std::string name, std::function<void(PreviewChoices&, EngineStatus&)> state, float w = 1240,
                 float h = 760) { pages.push_back({std::move(name), w, h, std::move(state)}); };
  add("1-desk", [](PreviewChoices& c, EngineStatus&) { c.page = Page::OfficeDesk; });
  add("2-desk-selected", [](PreviewChoices& c, EngineStatus&) {
    c.page = Page::OfficeDesk;
    c.selected_pc = kDemoReception;
  });
  add("3-windows", [](PreviewChoices& c, EngineStatus&) {
    c.page = Page::Windows;
    c.windows_pc = kDemoReception;
  });
  add("4-transfers", [](PreviewChoices& c, EngineStatus&) { c.page = Page::Transfers; });
  add("5-settings", [](PreviewChoices& c, EngineStatus&) { c.page = Page::Settings; }, 1240, 1500);
  add("6-log", [](PreviewChoices& c, EngineStatus&) { c.page = Page::ActivityLog; });
  add("7-small-window", [](PreviewChoices& c, EngineStatus&) { c.page = Page::OfficeDesk; }, 960, 600);
  add("10-shelf", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::OfficeDesk;
    st.shelf = demo_shelf_items();
    c.ticked_shelf_cards = {st.shelf->at(1).offer};
  });
  add("11-shelf-empty", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::OfficeDesk;
    st.shelf = std::vector<ShelfItem>{};
  });
  // Two viewers far away wait: the first is asked (the question shows inside the window).
  add("12-question", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::OfficeDesk;
    st.remote_questions = {RemoteQuestionView{"Helpdesk \u00b7 Anna Nowak", 41, "AB12-CD34", true},
                           RemoteQuestionView{"Ben", 42, "EF56-7890", false}};
  });
  // An office in Chinese and Japanese: the names are drawn where a Windows font has them.
  add("13-desk-cjk", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::OfficeDesk;
    c.selected_pc = kDemoReception;
    // Written as code points: the program's own texts hold only what its fonts are made with.
    const std::pair<NodeId, std::string> names[] = {
        {kDemoReception, utf8_of({0x524D, 0x53F0, '-', 0x7535, 0x8111})},
        {kDemoAccounts, utf8_of({0x7D4C, 0x7406, 0x90E8, 0x306E, 0x30D1, 0x30BD, 0x30B3, 0x30F3})},
        {kDemoLaptop, utf8_of({0x4F1A, 0x8BAE, 0x5BA4, 0x7B14, 0x8BB0, 0x672C})}};
    for (const auto& [node, name] : names) {
      for (PcView& pc : st.pcs) {
        if (pc.node == node) pc.name = name;
      }
      for (Cell& cell : st.layout.cells) {
        if (cell.node == node) cell.name = name;
      }
    }
  });
  add("8-welcome", [](PreviewChoices&, EngineStatus& st) { welcome(st); });
  add("guide-network", [](PreviewChoices& c, EngineStatus&) {
    PublicNetworkFinding f;
    f.names = {"Network"};
    f.ids = {std::array<std::uint8_t, 16>{0x5a, 0x11, 0x2c, 0x90}};
    f.blocked = true;
    c.network = f;
  });
  add("guide-welcome", [](PreviewChoices&, EngineStatus& st) {
    welcome(st);
    st.fingerprint.reset();
  });
  add("guide-new-key", [](PreviewChoices& c, EngineStatus& st) {
    this_pc_only(st);
    c.new_office_key = "7QKM-3HXD-W9TB-NPA4";
  });
  add("guide-add-pc-code", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::Settings;
    st.code = ShownCode{"482913", wall_ms() + 581'000, 3};
    st.code_phone.reset();
  });
  add("guide-add-phone-code", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::Settings;
    st.code = ShownCode{"730154", wall_ms() + 592'000, 3};
    st.code_phone = std::string();
  }, 1240, 1500);
  add("guide-phone-joined", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::Settings;
    st.phones.emplace_back(78, "\u00c7a\u011fla's phone");
    st.paired_phone = "\u00c7a\u011fla's phone";
  }, 1240, 1500);
  add("guide-join-code", [](PreviewChoices& c, EngineStatus& st) {
    st.client = true;
    st.office_key.reset();
    st.fingerprint.reset();
    st.name = kDemoReceptionName;
    st.main_pc.reset();
    PcView self;
    self.node = kDemoThisPc;
    self.name = kDemoReceptionName;
    self.status = PcStatus::ThisPc;
    self.version = "0.9.4";
    PcView main;
    main.node = kDemoReception;
    main.name = "FRONT-DESK";
    main.status = PcStatus::Online;
    main.address = "192.168.1.20";
    main.client = false;
    main.version = "0.9.4";
    st.pcs = {self, main};
    c.join_code = "482 913";
  });
  // The desk whatever page the pages before left.
  add("guide-desk", [](PreviewChoices& c, EngineStatus&) { c.page = Page::OfficeDesk; });
  add("guide-desk-details", [](PreviewChoices& c, EngineStatus&) {
    c.page = Page::OfficeDesk;
    c.selected_pc = kDemoReception;
  });
  add("guide-windows", [](PreviewChoices& c, EngineStatus&) {
    c.page = Page::Windows;
    c.windows_pc = kDemoReception;
  });
  add("guide-transfers", [](PreviewChoices& c, EngineStatus&) { c.page = Page::Transfers; });
  // The dialog belongs to the desk page, which shows it.
  add("guide-remote-connect", [](PreviewChoices& c, EngineStatus&) {
    c.page = Page::OfficeDesk;
    c.connect_dialog = true;
  });
  add("guide-settings", [](PreviewChoices& c, EngineStatus& st) {
    c.page = Page::Settings;
    Options o = st.options;
    o.remote.enabled = true;
    o.remote.ask = true;
    o.remote.full_control = true;
    st.options = o;
    c.editable_options = o;
    st.remote_password_set = true;
  }, 1240, 2200);
  add("guide-update", [](PreviewChoices&, EngineStatus& st) {
    for (PcView& pc : st.pcs) {
      if (pc.node == kDemoReception) {
        pc.version = "0.8.1";
        break;
      }
    }
  });
  return pages;
}

}  // namespace tndl::app::gui
