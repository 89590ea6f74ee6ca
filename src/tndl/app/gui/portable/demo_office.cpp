#include "tndl/app/gui/portable/demo_office.hpp"
#include "tndl/app/gui/portable/palette.hpp"

#include <algorithm>
#include <cmath>

namespace tndl::app::gui {
namespace {

PcView demo_pc(NodeId node, std::string name, std::vector<Rect> screens, std::optional<std::string> address,
               PcStatus status, bool client) {
  PcView v;
  v.node = node;
  v.name = std::move(name);
  v.screens = std::move(screens);
  v.address = std::move(address);
  v.status = status;
  v.client = client;
  v.version = "0.9.4";
  v.fingerprint = "7C2A-91F4";
  return v;
}

TransferStatus demo_transfer(std::string peer, std::string label, TransferState state, std::uint8_t outgoing,
                             std::uint64_t done, std::uint64_t total, std::uint64_t id) {
  TransferStatus t;
  t.peer = std::move(peer);
  t.label = std::move(label);
  t.state = std::move(state);
  t.outgoing = outgoing;
  t.done = done;
  t.total = total;
  t.id = id;
  return t;
}

struct Painter {
  std::uint32_t w;
  std::uint32_t h;
  Bytes px;

  Painter(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(std::size_t{width} * height * 4, 255) {}

  void fill(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba c) {
    for (std::int32_t y = std::max(y0, 0); y < std::min<std::int32_t>(y1, static_cast<std::int32_t>(h)); ++y) {
      for (std::int32_t x = std::max(x0, 0); x < std::min<std::int32_t>(x1, static_cast<std::int32_t>(w)); ++x) {
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
      }
    }
  }
  // A vertical wash from one colour to another.
  void wash(std::int32_t x0, std::int32_t x1, Rgba top, Rgba bottom) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const float t = static_cast<float>(y) / static_cast<float>(h - 1);
      auto mix = [t](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(static_cast<float>(a) * (1 - t) + static_cast<float>(b) * t));
      };
      fill(x0, static_cast<std::int32_t>(y), x1, static_cast<std::int32_t>(y) + 1,
           Rgba{mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), 255});
    }
  }
  // A window: a title bar and a body with a few lines of content.
  void window(std::int32_t x, std::int32_t y, std::int32_t ww, std::int32_t wh, Rgba bar, Rgba body, Rgba ink) {
    fill(x, y, x + ww, y + wh, body);
    fill(x, y, x + ww, y + 9, bar);
    for (std::int32_t line = y + 16; line + 3 < y + wh - 4; line += 9) {
      fill(x + 8, line, x + 8 + (ww - 16) * (3 + (line / 9) % 4) / 6, line + 3, ink);
    }
  }
  void taskbar(std::int32_t x0, std::int32_t x1) {
    fill(x0, static_cast<std::int32_t>(h) - 12, x1, static_cast<std::int32_t>(h), rgb(17, 22, 30));
    for (std::int32_t i = 0; i < 5; ++i) {
      fill(x0 + 8 + i * 14, static_cast<std::int32_t>(h) - 9, x0 + 17 + i * 14, static_cast<std::int32_t>(h) - 3,
           i == 0 ? colour::kAccent : rgb(110, 123, 141));
    }
  }
};

}  // namespace

EngineStatus demo_status() {
  EngineStatus st = status_default();
  st.name = "FRONT-DESK";
  st.node = kDemoThisPc;
  st.cursor_node = kDemoThisPc;
  st.cursor_screen = 0;
  st.client = false;
  st.can_be_main = true;
  st.tcp_port = 47322;
  st.streaming_ready = true;
  st.streaming_available = true;
  st.office_key = "7QKM-3HXD-W9TB-NPA4";
  st.fingerprint = "7C2A-91F4";
  st.main_pc = "FRONT-DESK";
  st.pcs = {
      demo_pc(kDemoThisPc, "FRONT-DESK", {{0, 0, 1920, 1080}}, std::nullopt, PcStatus::ThisPc, false),
      demo_pc(kDemoReception, kDemoReceptionName, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, "192.168.1.21",
              PcStatus::Connected, true),
      demo_pc(kDemoAccounts, kDemoAccountsName, {{0, 0, 1920, 1080}}, "192.168.1.22", PcStatus::Connected, true),
      demo_pc(kDemoLaptop, kDemoLaptopName, {{0, 0, 1366, 768}}, "192.168.1.40", PcStatus::Offline, true),
  };
  st.pcs[0].fingerprint = "7C2A-91F4";
  st.pcs[1].delay_ms = 2;
  st.pcs[2].delay_ms = 3;
  st.layout.main = kDemoThisPc;
  st.layout.epoch = 7;
  st.layout.cells = {
      Cell{kDemoThisPc, "FRONT-DESK", {{0, 0, 1920, 1080}}, {{0, 0}}},
      Cell{kDemoReception, kDemoReceptionName, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, {{1920, 0}, {3840, 0}}},
      Cell{kDemoAccounts, kDemoAccountsName, {{0, 0, 1920, 1080}}, {{-1920, 0}}},
      Cell{kDemoLaptop, kDemoLaptopName, {{0, 0, 1366, 768}}, {{-1643, 1320}}},
  };
  st.transfers = {
      demo_transfer(kDemoReceptionName, "Quarterly reports (214 files)", TransferState::Running{}, 1, 61'341'696, 149'946'368, 1),
      demo_transfer(kDemoAccountsName, "pl\u00e1n-p\u0159\u00edzem\u00ed.pdf", TransferState::Done{}, 0, 3'355'443, 3'355'443, 2),
      demo_transfer(kDemoLaptopName, "ho\u015f-geldiniz.pptx", TransferState::Failed{"The other PC went off before the file was complete."},
                    1, 9'437'184, 24'117'248, 3),
  };
  st.transfers[1].folder = std::filesystem::path("C:\\Users\\anna\\Downloads\\Tandrel");
  st.receive_dir = std::filesystem::path("C:\\Users\\anna\\Downloads\\Tandrel");
  StreamStatus stream;
  stream.title = "Inbox - Mail";
  stream.peer_name = kDemoReceptionName;
  stream.state = StreamState::Live{};
  stream.stream_id = 11;
  stream.width = 1280;
  stream.height = 800;
  stream.pictures_per_s = 29.7f;
  stream.kbit_per_s = 2140;
  stream.picture_ms = 6.5f;
  stream.send_ms = 1.2f;
  stream.sending = false;
  st.streams = {stream};
  st.window_lists[kDemoReception] = std::vector<WindowEntry>{
      {0x10a2, "Inbox - Mail", "olk.exe", 1280, 800},
      {0x20b4, "Rozpo\u010det 2025.xlsx - Excel", "EXCEL.EXE", 1600, 900},
      {0x30c6, "Office supplies - Web browser", "msedge.exe", 1440, 900},
      {0x40d8, "notes.txt - Notepad", "notepad.exe", 900, 600},
  };
  st.phones = {{77, "Anna's phone"}};
  st.remote_id = 482'913'657;
  st.remote_status = "ready";
  st.settings_dir = std::filesystem::path("C:\\Users\\anna\\AppData\\Roaming\\Tandrel");
  return st;
}

std::vector<DemoPicture> demo_pictures() {
  std::vector<DemoPicture> out;
  {
    // This PC: a blue wash with a mail window and a document.
    Painter p(320, 180);
    p.wash(0, 320, rgb(30, 56, 104), rgb(13, 17, 23));
    p.window(24, 20, 150, 110, rgb(76, 141, 255), rgb(230, 236, 243), rgb(160, 172, 189));
    p.window(150, 50, 140, 100, rgb(43, 53, 69), rgb(23, 29, 39), rgb(76, 141, 255));
    p.taskbar(0, 320);
    out.push_back({kDemoThisPc, p.w, p.h, std::move(p.px)});
  }
  {
    // Reception: two screens, a violet wash with a spreadsheet on the left and a browser on the right.
    Painter p(640, 180);
    p.wash(0, 320, rgb(60, 40, 96), rgb(17, 22, 30));
    p.wash(320, 640, rgb(40, 30, 70), rgb(13, 17, 23));
    p.fill(30, 20, 290, 150, rgb(230, 236, 243));
    p.fill(30, 20, 290, 29, rgb(61, 214, 140));
    for (std::int32_t x = 30; x < 290; x += 26) p.fill(x, 29, x + 1, 150, rgb(160, 172, 189));
    for (std::int32_t y = 29; y < 150; y += 10) p.fill(30, y, 290, y + 1, rgb(160, 172, 189));
    p.window(350, 16, 260, 140, rgb(240, 136, 62), rgb(230, 236, 243), rgb(110, 123, 141));
    p.taskbar(0, 320);
    p.taskbar(320, 640);
    out.push_back({kDemoReception, p.w, p.h, std::move(p.px)});
  }
  {
    // Accounts: a green-grey wash with a full-height ledger.
    Painter p(320, 180);
    p.wash(0, 320, rgb(20, 60, 48), rgb(11, 15, 21));
    p.window(40, 14, 240, 150, rgb(57, 197, 207), rgb(23, 29, 39), rgb(61, 214, 140));
    p.taskbar(0, 320);
    out.push_back({kDemoAccounts, p.w, p.h, std::move(p.px)});
  }
  return out;
}

std::vector<ShelfItem> demo_shelf_items() {
  auto item = [](std::uint64_t offer, NodeId source, std::string name, ClipContent content, std::uint32_t age) {
    ShelfItem s;
    s.offer = offer;
    s.source = source;
    s.source_name = std::move(name);
    s.content = std::move(content);
    s.age = age;
    return s;
  };
  FilesInfo photos;
  photos.id = 502;
  photos.names = {"site-visit-01.jpg", "site-visit-02.jpg", "site-visit-03.jpg", "site-visit-04.jpg", "site-visit-05.jpg"};
  photos.total = 18'350'080;
  FilePicture pic;
  pic.width = 96;
  pic.height = 64;
  pic.pixels.resize(std::size_t{96} * 64 * 4);
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t x = 0; x < 96; ++x) {
      std::uint8_t* p = pic.pixels.data() + (y * 96 + x) * 4;
      const bool top = y < 32;
      p[0] = top ? 226 : 84;   // blue
      p[1] = top ? 160 : 182;  // green
      p[2] = top ? 82 : 61;    // red
      p[3] = 255;
    }
  }
  photos.picture = std::move(pic);
  FilesInfo contract;
  contract.id = 503;
  contract.names = {"Kira s\u00f6zle\u015fmesi 2025.pdf"};
  contract.total = 1'258'291;
  FilesInfo folder;
  folder.id = 504;
  folder.names = {"Faktury b\u0159ezen", "Faktury duben"};
  folder.total = 52'428'800;
  return {
      item(901, kDemoReception, kDemoReceptionName,
           ClipContent::Text{"Meeting moved to Thursday 10:00.\nRoom 2, bring the floor plans.\nCoffee is on us."}, 40),
      item(902, kDemoThisPc, "FRONT-DESK", ClipContent::Files{photos}, 300),
      item(903, kDemoAccounts, kDemoAccountsName, ClipContent::Files{contract}, 1500),
      item(904, kDemoAccounts, kDemoAccountsName, ClipContent::Files{folder}, 7800),
      item(905, kDemoThisPc, "FRONT-DESK", ClipContent::Text{"https://example.com/office/supplies/order-form"}, 90'000),
  };
}

}  // namespace tndl::app::gui
