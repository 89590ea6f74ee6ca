#include "tndl/proto/testing/sample_msgs.hpp"

#include <cstdint>
#include <limits>

namespace tndl::testing {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> counting_bytes(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

Bytes some_bytes(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

}  // namespace

Layout sample_layout() {
  Layout l;
  l.cells.push_back(Cell{NodeId{0x1122334455667788ull}, "Front desk",
                         {Rect{0, 0, 1920, 1080}, Rect{-1280, 0, 1280, 1024}},
                         {Point{0, 0}, Point{-1280, 56}}});
  l.cells.push_back(Cell{NodeId{7}, "Büro 2", {Rect{0, 0, 2560, 1440}}, {Point{1920, -180}}});
  l.main = NodeId{0x1122334455667788ull};
  l.epoch = 41;
  return l;
}

FilesInfo sample_files_info() {
  return FilesInfo{0xABCDEF, {"report.pdf", "photos", "naïve.txt"}, 5'000'000'000ull,
                   FilePicture{2, 1, some_bytes(8, 3)}};
}

PcState sample_pc_state() {
  return PcState{NodeId{99}, "Reception",  true, false, "192.168.1.20", 47322,
                 {Rect{0, 0, 1920, 1080}}, true, true};
}

std::vector<Msg> sample_msgs() {
  const KeyEvent key{0x1E, 0x41, true, false};
  std::vector<Msg> m;
  m.push_back(Msg::Hello{13, NodeId{0xFEDCBA9876543210ull}, "PC-Ünë", Role::Client, 12,
                         {Rect{0, 0, 1920, 1080}, Rect{1920, -200, 1280, 1024}}, "0.9.4",
                         LinkKind::Data, {MacAddress{0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
                                          MacAddress{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA}}});
  m.push_back(Msg::Bye{"closed by the user"});
  m.push_back(Msg::Ping{1'700'000'000'123ull});
  m.push_back(Msg::Pong{1'700'000'000'123ull});
  m.push_back(Msg::Enter{-1, 64});
  m.push_back(Msg::Leave{});
  m.push_back(Msg::MouseMove{-8192, 8191});
  m.push_back(Msg::MouseButton{PointerButton::X2, true});
  m.push_back(Msg::Wheel{-120, true});
  m.push_back(Msg::Key{key});
  m.push_back(Msg::Power{PowerAction::ShutDown});
  m.push_back(Msg::TypeText{"Grüße 👋"});
  m.push_back(Msg::Shelf{{ShelfItem{1, NodeId{5}, "Desk", "10.0.0.5", 47332,
                                    ClipContent::Text{"copied text"}, 30},
                          ShelfItem{2, NodeId{6}, "Lab", std::nullopt, 47322,
                                    ClipContent::Files{sample_files_info()}, 0}}});
  m.push_back(Msg::OfficeQuery{});
  m.push_back(Msg::OfficeState{{sample_pc_state(), PcState{NodeId{3}, "Self", true, true,
                                                           std::nullopt, 47322, {}, false, false}},
                               sample_layout()});
  m.push_back(Msg::OfficeCommand{OfficeCommand::CursorTo{NodeId{42}, 2}});
  m.push_back(Msg::RemoteInput{RemoteInputEvent::Wheel{-240, false}});
  m.push_back(Msg::ScreensChanged{{Rect{0, 0, 3840, 2160}, Rect{-1920, 100, 1920, 1080}}});
  m.push_back(Msg::Layout{sample_layout()});
  m.push_back(Msg::Clipboard{ClipOffer{77, NodeId{5}, "10.0.0.5", 47322,
                                       ClipContent::Files{sample_files_info()}}});
  m.push_back(Msg::BecomeMain{sample_layout()});
  m.push_back(Msg::TransferStart{9, TransferKind::Fetched,
                                 {TransferEntry{"photos", 0, true},
                                  TransferEntry{"photos/a.jpg", 123456, false}},
                                 123456});
  m.push_back(Msg::TransferAccept{});
  m.push_back(Msg::FileChunk{1, some_bytes(300, 1), true});
  m.push_back(Msg::FileEnd{1});
  m.push_back(Msg::TransferEnd{});
  m.push_back(Msg::TransferAbort{"the disk is full"});
  m.push_back(Msg::FetchClipboardFiles{std::numeric_limits<std::uint64_t>::max()});
  m.push_back(Msg::ListWindows{});
  m.push_back(Msg::WindowList{{WindowEntry{0x10010, "Notes - Editor", "C:\\Tools\\editor.exe", 800, 600},
                               WindowEntry{0x20020, "", "calc.exe", -1, 0}}});
  m.push_back(Msg::OpenViewer{NodeId{8}, "Lab", "192.168.1.8", 47322, 0x3003, "Spreadsheet", true});
  m.push_back(Msg::StreamRequest{0x3003, 60, true});
  m.push_back(Msg::StreamStart{1280, 720, "Spreadsheet"});
  m.push_back(Msg::StreamFrame{1280, 720, some_bytes(1000, 9), some_bytes(20, 4)});
  m.push_back(Msg::StreamExact{1280, 720, {ExactTile{0, some_bytes(40, 2)}, ExactTile{4095, {}}}});
  m.push_back(Msg::StreamInput{WindowInput::Wheel{120, true, 10, -20}});
  m.push_back(Msg::StreamTitle{"Spreadsheet *"});
  m.push_back(Msg::StreamEnd{"the window was closed"});
  m.push_back(Msg::DragQuery{});
  m.push_back(Msg::DragInfo{DragDetails{5, DragKind::MovedWindow{NodeId{8}, "Lab", "192.168.1.8", 47322, 0x3003},
                                        "Spreadsheet", 100, -3, 800, 600}});
  m.push_back(Msg::DragHandoff{5, NodeId{9}});
  m.push_back(Msg::ReceiveWindow{NodeId{8}, "Lab", "192.168.1.8", 47322, 0x3003, "Spreadsheet",
                                 -5, 700, 120, 10, 1024, 768});
  m.push_back(Msg::ReceiveFiles{NodeId{8}, std::nullopt, 47322, sample_files_info(), 0, -1});
  m.push_back(Msg::ScreenRequest{640, 360, 5});
  m.push_back(Msg::StreamAction{TitleBarAction::MaximizeOrRestore});
  m.push_back(Msg::MonitorRequest{1, 30});
  m.push_back(Msg::DisplayModesQuery{2});
  m.push_back(Msg::DisplayModeList{DisplayMode{1920, 1080, 60},
                                   {DisplayMode{1920, 1080, 60}, DisplayMode{2560, 1440, 144}}});
  m.push_back(Msg::SetDisplayMode{1, DisplayMode{1280, 720, 60}, 15});
  m.push_back(Msg::DisplayModeChanged{1, DisplayMode{1920, 1080, 60}});
  m.push_back(Msg::KeepDisplayMode{1});
  m.push_back(Msg::UpdateOffer{"0.9.5", 12'345'678, counting_bytes<32>(0xE0)});
  m.push_back(Msg::UpdateChunk{some_bytes(500, 77)});
  m.push_back(Msg::UpdateDone{});
  m.push_back(Msg::UpdateResult{"ok"});
  m.push_back(Msg::Phones{{PhoneEntry{1, "Anna's phone", "ABCD-EFGH-JKLM-NPQR"},
                           PhoneEntry{0xFFFFFFFFFFull, "Tablet", "2345-6789-ABCD-EFGH"}}});
  m.push_back(Msg::RelayRegister{"Front desk"});
  m.push_back(Msg::RelayRegistered{123'456'789});
  m.push_back(Msg::RelayConnect{123'456'789, "Home laptop"});
  m.push_back(Msg::RelayPeer{counting_bytes<32>(1), counting_bytes<16>(100), "Front desk"});
  m.push_back(Msg::RelayIncoming{counting_bytes<16>(100), counting_bytes<32>(200), "Home laptop"});
  m.push_back(Msg::RelayError{"no such remote ID"});
  m.push_back(Msg::RemoteHello{"Home laptop", "correct horse"});
  m.push_back(Msg::RemoteAccept{true});
  m.push_back(Msg::PairRequest{NodeId{0x0102030405060708ull}, "New PC"});
  m.push_back(Msg::PairWelcome{"office-key-text", "Front desk"});
  m.push_back(Msg::SpanShow{47322, 0x3003, "Spreadsheet", 3000, 1000, -32000, -32000});
  m.push_back(Msg::SpanRequest{0x3003, 60});
  m.push_back(Msg::StreamPlace{-100, 250, true});
  m.push_back(Msg::FilesMoved{5});
  m.push_back(Msg::Reserved{});
  m.push_back(Msg::PhonePairRequest{"Anna's phone"});
  m.push_back(Msg::PhoneWelcome{3, "ABCD-EFGH-JKLM-NPQR", "Front desk"});
  return m;
}

}  // namespace tndl::testing
