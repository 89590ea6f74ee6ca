#include "tndl/app/gui/portable/preview_pages.hpp"

#include <algorithm>

#include "tndl/app/gui/portable/demo_office.hpp"

namespace tndl::app::gui {
namespace {

// The first-run page: no office key, and of the PCs only this one.
void welcome(EngineStatus& st) {
  st.office_key.reset();
  std::erase_if(st.pcs, [](const PcView& pc) { return pc.node != kDemoThisPc; });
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
  add("4-transfers", [](PreviewChoices& c, EngineStatus&) { c.page = Page::Transfers; });
  add("6-log", [](PreviewChoices& c, EngineStatus&) { c.page = Page::ActivityLog; });
  add("7-small-window", [](PreviewChoices& c, EngineStatus&) { c.page = Page::OfficeDesk; }, 960, 600);
  add("8-welcome", [](PreviewChoices&, EngineStatus& st) { welcome(st); });
  add("guide-welcome", [](PreviewChoices&, EngineStatus& st) {
    welcome(st);
    st.fingerprint.reset();
  });
  add("guide-join-code", [](PreviewChoices& c, EngineStatus& st) {
    st.client = true;
    st.office_key.reset();
    st.fingerprint.reset();
    st.name = "RECEPTION";
    st.main_pc.reset();
    PcView self;
    self.node = kDemoThisPc;
    self.name = "RECEPTION";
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
  add("guide-desk", [](PreviewChoices&, EngineStatus&) {});
  add("guide-desk-details", [](PreviewChoices& c, EngineStatus&) { c.selected_pc = kDemoReception; });
  add("guide-transfers", [](PreviewChoices& c, EngineStatus&) { c.page = Page::Transfers; });
  return pages;
}

}  // namespace tndl::app::gui
