#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "tndl/proto/testing/sample_msgs.hpp"
#include "tndl/proto/wire/msg.hpp"

// Counts heap allocations, so that tests can check what decoding costs.
namespace {
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_largest_allocation{0};
std::atomic<std::size_t> g_first_allocation{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t none = 0;
  g_first_allocation.compare_exchange_strong(none, n);
  std::size_t prev = g_largest_allocation.load(std::memory_order_relaxed);
  while (n > prev && !g_largest_allocation.compare_exchange_weak(prev, n)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Not inlined, so the compiler pairs each delete with its new rather than with malloc.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tndl {
namespace {

using B = std::vector<std::uint8_t>;

struct AllocationCount {
  std::size_t start = g_allocations.load();
  AllocationCount() {
    g_largest_allocation = 0;
    g_first_allocation = 0;
  }
  std::size_t count() const { return g_allocations.load() - start; }
  std::size_t largest() const { return g_largest_allocation.load(); }
  std::size_t first() const { return g_first_allocation.load(); }
};

DecodeErrorKind decode_error(const B& bytes) {
  auto got = decode_msg(bytes);
  EXPECT_FALSE(got.has_value()) << "decoded as " << msg_name(*got);
  return got ? DecodeErrorKind::UnexpectedEnd : got.error().kind;
}

// ----- The message set -------------------------------------------------------------------

TEST(MsgTest, SamplesCoverEveryTagInOrder) {
  const auto samples = testing::sample_msgs();
  ASSERT_EQ(samples.size(), 73u);
  std::set<std::string> names;
  for (std::uint32_t t = 0; t < samples.size(); ++t) {
    EXPECT_EQ(samples[t].tag(), t);
    names.insert(msg_name(samples[t]));
  }
  EXPECT_EQ(names.size(), 73u);
}

TEST(MsgTest, EveryMessageSurvivesARoundTrip) {
  for (const Msg& m : testing::sample_msgs()) {
    SCOPED_TRACE(msg_name(m));
    const B bytes = encode_msg(m);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], m.tag());  // every tag fits one byte
    auto back = decode_msg(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(encode_msg(*back), bytes);

    // Bytes after the message are not read.
    B longer = bytes;
    longer.insert(longer.end(), {0xFF, 0x00, 0x49});
    auto again = decode_msg(longer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, m);

    // Every cut of the encoding runs out inside the message, and nothing partial comes back.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = decode_msg(std::span(bytes.data(), n));
      ASSERT_FALSE(cut.has_value()) << "cut at " << n;
      EXPECT_EQ(cut.error().kind, DecodeErrorKind::UnexpectedEnd) << "cut at " << n;
    }
  }
}

TEST(MsgTest, EncodeIntoAppends) {
  B out{0xAA};
  encode_msg_into(Msg::Leave{}, out);
  encode_msg_into(Msg::Ping{0}, out);
  EXPECT_EQ(out, (B{0xAA, 0x05, 0x02, 0x00}));
}

TEST(MsgTest, NamesAreThoseOfTheMessageTable) {
  const auto samples = testing::sample_msgs();
  EXPECT_STREQ(msg_name(Msg::Hello{}), "Hello");
  EXPECT_STREQ(msg_name(Msg::PhoneWelcome{}), "PhoneWelcome");
  EXPECT_STREQ(msg_name(samples[27]), "FetchClipboardFiles");
  EXPECT_STREQ(msg_name(samples[49]), "DisplayModeChanged");
  EXPECT_STREQ(msg_name(samples[70]), "reserved");
  EXPECT_STREQ(msg_name(samples[71]), "PhonePairRequest");
}

TEST(MsgTest, KindHelpers) {
  Msg m = Msg::MouseMove{3, -4};
  EXPECT_TRUE(m.is<Msg::MouseMove>());
  EXPECT_FALSE(m.is<Msg::Enter>());
  ASSERT_NE(m.get_if<Msg::MouseMove>(), nullptr);
  EXPECT_EQ(m.get_if<Msg::MouseMove>()->y, -4);
  EXPECT_EQ(m.get_if<Msg::Enter>(), nullptr);
  EXPECT_EQ(m, Msg(Msg::MouseMove{3, -4}));
  EXPECT_NE(m, Msg(Msg::MouseMove{3, 4}));
  EXPECT_NE(m, Msg(Msg::Enter{3, -4}));
  EXPECT_EQ(m.tag(), 6u);
}

// ----- Example byte strings --------------------------------------------------------------

TEST(MsgTest, ExampleEncodings) {
  struct Case {
    Msg msg;
    B bytes;
  };
  const Case cases[] = {
      {Msg::Leave{}, {0x05}},
      {Msg::Ping{0}, {0x02, 0x00}},
      {Msg::Enter{-1, 64}, {0x04, 0x01, 0x80, 0x01}},
      {Msg::DragInfo{}, {0x27, 0x00}},
      {Msg::Key{KeyEvent{0x1E, 0x41, false, true}}, {0x09, 0x1E, 0x41, 0x00, 0x01}},
      {Msg::Key{KeyEvent{200, 0x41, true, false}}, {0x09, 0xC8, 0x01, 0x41, 0x01, 0x00}},
      {Msg::MouseButton{PointerButton::Right, true}, {0x07, 0x01, 0x01}},
      {Msg::Wheel{-120, false}, {0x08, 0xEF, 0x01, 0x00}},
      {Msg::RemoteInput{RemoteInputEvent::Move{-3, 5}}, {0x10, 0x00, 0x05, 0x0A}},
      {Msg::RemoteInput{RemoteInputEvent::Text{"hi"}}, {0x10, 0x04, 0x02, 0x68, 0x69}},
      {Msg::StreamInput{WindowInput::Button{PointerButton::Right, true, 10, 20}},
       {0x23, 0x01, 0x01, 0x01, 0x14, 0x28}},
      {Msg::StreamInput{WindowInput::Resize{800, 600}}, {0x23, 0x04, 0xC0, 0x0C, 0xB0, 0x09}},
      {Msg::OfficeCommand{OfficeCommand::Power{NodeId{7}, PowerAction::ShutDown}},
       {0x0F, 0x01, 0x07, 0x03}},
      {Msg::OfficeCommand{OfficeCommand::Wake{NodeId{300}}}, {0x0F, 0x00, 0xAC, 0x02}},
      {Msg::BecomeMain{}, {0x14, 0x00}},
      {Msg::Bye{"ok"}, {0x01, 0x02, 'o', 'k'}},
      {Msg::StreamAction{TitleBarAction::Minimize}, {0x2C, 0x01}},
      {Msg::Reserved{}, {0x46}},
      {Msg::UpdateOffer{"1", 2, {}},
       {0x33, 0x01, '1', 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,    0,    0,   0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(msg_name(c.msg));
    EXPECT_EQ(encode_msg(c.msg), c.bytes);
    auto back = decode_msg(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(MsgRecordTest, ExampleEncodings) {
  EXPECT_EQ(encode_value(KeyEvent{0x1E, 0x41, false, true}), (B{0x1E, 0x41, 0x00, 0x01}));
  EXPECT_EQ(encode_value(KeyEvent{200, 0, false, false}), (B{0xC8, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode_value(RemoteInputEvent{RemoteInputEvent::Move{-3, 5}}), (B{0x00, 0x05, 0x0A}));
  EXPECT_EQ(encode_value(WindowInput{WindowInput::Button{PointerButton::Right, true, 10, 20}}),
            (B{0x01, 0x01, 0x01, 0x14, 0x28}));
  EXPECT_EQ(encode_value(WindowInput{WindowInput::Resize{800, 600}}),
            (B{0x04, 0xC0, 0x0C, 0xB0, 0x09}));
  EXPECT_EQ(encode_value(OfficeCommand{OfficeCommand::Power{NodeId{7}, PowerAction::ShutDown}}),
            (B{0x01, 0x07, 0x03}));
  EXPECT_EQ(encode_value(ClipContent{ClipContent::Text{"hi"}}), (B{0x00, 0x02, 0x68, 0x69}));
  EXPECT_EQ(encode_value(DisplayMode{1920, 1080, 60}), (B{0x80, 0x0F, 0xB8, 0x08, 0x3C}));

  FilesInfo files = testing::sample_files_info();
  files.picture.reset();
  const B plain = encode_value(files);
  EXPECT_EQ(plain.back(), 0x00);
  files.picture = FilePicture{1, 1, {1, 2, 3, 4}};
  const B with_picture = encode_value(files);
  EXPECT_EQ(B(with_picture.end() - 8, with_picture.end()), (B{0x01, 0x01, 0x01, 0x04, 1, 2, 3, 4}));
}

// One value and the exact bytes a phone reads for it. The bytes are worked out by hand from
// the encoding rules (varints of 7 bits a byte, low group first; i32 zigzag-mapped; texts,
// byte strings and lists count first; optionals and bools one byte; enums their index, then
// their fields), never copied from the encoder. Every field of a value differs from the
// others, so two fields swapped show.
struct Pinned {
  std::string name;
  B encoded;
  B expected;
  std::function<bool(const B&)> decodes_to_value;
};

template <class T>
Pinned pin(std::string name, const T& value, B expected) {
  return Pinned{std::move(name), encode_value(value), std::move(expected), [value](const B& bytes) {
                  auto back = decode_value<T>(bytes);
                  return back.has_value() && *back == value;
                }};
}

TEST(MsgRecordTest, EveryRecordHasItsFieldsInWireOrder) {
  using RI = RemoteInputEvent;
  using WI = WindowInput;
  using OC = OfficeCommand;
  const FilesInfo no_files{1, {}, 0, std::nullopt};
  const Pinned cases[] = {
      // Desk records. 1920 -> zigzag 3840 = 30 * 128 + 0; 1080 -> 2160 = 16 * 128 + 112.
      pin("Rect", Rect{-3, 5, 1920, 1080}, {0x05, 0x0A, 0x80, 0x1E, 0xF0, 0x10}),
      pin("Cell", Cell{NodeId{7}, "A", {Rect{1, 2, 3, 4}}, {Point{-1, 2}}},
          {0x07, 0x01, 'A', 0x01, 0x02, 0x04, 0x06, 0x08, 0x01, 0x01, 0x04}),
      pin("Layout", Layout{{Cell{NodeId{9}, "", {}, {}}}, NodeId{9}, 300},
          {0x01, 0x09, 0x00, 0x00, 0x00, 0x09, 0xAC, 0x02}),
      pin("Role", Role::Client, {0x01}),
      pin("LinkKind", LinkKind::Update, {0x02}),
      // Input records. Scan code 286 = 2 * 128 + 30.
      pin("KeyEvent", KeyEvent{286, 0x41, true, false}, {0x9E, 0x02, 0x41, 0x01, 0x00}),
      pin("PointerButton", PointerButton::X2, {0x04}),
      pin("PowerAction", PowerAction::ShutDown, {0x03}),
      pin("RemoteInputEvent::Move", RI{RI::Move{-3, 5}}, {0x00, 0x05, 0x0A}),
      pin("RemoteInputEvent::Button", RI{RI::Button{PointerButton::Middle, true}}, {0x01, 0x02, 0x01}),
      pin("RemoteInputEvent::Wheel", RI{RI::Wheel{-120, true}}, {0x02, 0xEF, 0x01, 0x01}),  // 239
      pin("RemoteInputEvent::Key", RI{RI::Key{KeyEvent{1, 2, false, true}}}, {0x03, 0x01, 0x02, 0x00, 0x01}),
      pin("RemoteInputEvent::Text", RI{RI::Text{"hi"}}, {0x04, 0x02, 'h', 'i'}),
      pin("WindowInput::Move", WI{WI::Move{7, -8}}, {0x00, 0x0E, 0x0F}),
      pin("WindowInput::Button", WI{WI::Button{PointerButton::X1, false, 3, 4}}, {0x01, 0x03, 0x00, 0x06, 0x08}),
      pin("WindowInput::Wheel", WI{WI::Wheel{120, false, -1, 0}}, {0x02, 0xF0, 0x01, 0x00, 0x01, 0x00}),  // 240
      pin("WindowInput::Key", WI{WI::Key{KeyEvent{0x1E, 0x41, false, true}}}, {0x03, 0x1E, 0x41, 0x00, 0x01}),
      pin("WindowInput::Resize", WI{WI::Resize{800, 600}}, {0x04, 0xC0, 0x0C, 0xB0, 0x09}),
      pin("TitleBarAction", TitleBarAction::MaximizeOrRestore, {0x02}),
      // Office records. 300 = 2 * 128 + 44; 1000 = 7 * 128 + 104; 47322 = 2 * 16384 + 113 * 128 + 90.
      pin("OfficeCommand::Wake", OC{OC::Wake{NodeId{300}}}, {0x00, 0xAC, 0x02}),
      pin("OfficeCommand::Power", OC{OC::Power{NodeId{7}, PowerAction::ShutDown}}, {0x01, 0x07, 0x03}),
      pin("OfficeCommand::CursorTo", OC{OC::CursorTo{NodeId{5}, 2}}, {0x02, 0x05, 0x02}),
      pin("PcState",
          PcState{NodeId{1000}, "PC", true, false, "10.0.0.2", 47322, {Rect{0, 0, 1, 1}}, true, false},
          {0xE8, 0x07, 0x02, 'P', 'C', 0x01, 0x00, 0x01, 0x08, '1', '0', '.', '0', '.', '0', '.', '2',
           0xDA, 0xF1, 0x02, 0x01, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00}),
      pin("PcState without address", PcState{NodeId{1}, "", false, true, std::nullopt, 5, {}, false, true},
          {0x01, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01}),
      pin("PhoneEntry", PhoneEntry{2, "Ph", "K"}, {0x02, 0x02, 'P', 'h', 0x01, 'K'}),
      // Clipboard and file records. 200 = 1 * 128 + 72; 130 = 1 * 128 + 2; 128 = 1 * 128 + 0.
      pin("FilePicture", FilePicture{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x02, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}),
      pin("FilesInfo", FilesInfo{4, {"a", "bc"}, 200, FilePicture{1, 1, {9, 9, 9, 9}}},
          {0x04, 0x02, 0x01, 'a', 0x02, 'b', 'c', 0xC8, 0x01, 0x01, 0x01, 0x01, 0x04, 9, 9, 9, 9}),
      pin("FilesInfo without picture", no_files, {0x01, 0x00, 0x00, 0x00}),
      pin("ClipContent::Text", ClipContent{ClipContent::Text{"hi"}}, {0x00, 0x02, 'h', 'i'}),
      pin("ClipContent::Files", ClipContent{ClipContent::Files{FilesInfo{3, {"x"}, 5, std::nullopt}}},
          {0x01, 0x03, 0x01, 0x01, 'x', 0x05, 0x00}),
      pin("ClipOffer", ClipOffer{11, NodeId{12}, std::nullopt, 47322, ClipContent::Text{"t"}},
          {0x0B, 0x0C, 0x00, 0xDA, 0xF1, 0x02, 0x00, 0x01, 't'}),
      pin("ClipOffer with address", ClipOffer{1, NodeId{2}, "h", 3, ClipContent::Text{""}},
          {0x01, 0x02, 0x01, 0x01, 'h', 0x03, 0x00, 0x00}),
      pin("ShelfItem", ShelfItem{21, NodeId{22}, "S", "ip", 1, ClipContent::Text{"c"}, 130},
          {0x15, 0x16, 0x01, 'S', 0x01, 0x02, 'i', 'p', 0x01, 0x00, 0x01, 'c', 0x82, 0x01}),
      pin("TransferKind", TransferKind::Fetched, {0x01}),
      pin("TransferEntry", TransferEntry{"d/f", 128, false}, {0x03, 'd', '/', 'f', 0x80, 0x01, 0x00}),
      // Window, stream and drag records. 4660 = 36 * 128 + 52; 640 -> zigzag 1280 = 10 * 128.
      pin("WindowEntry", WindowEntry{4660, "T", "p.exe", 640, -1},
          {0xB4, 0x24, 0x01, 'T', 0x05, 'p', '.', 'e', 'x', 'e', 0x80, 0x0A, 0x01}),
      pin("ExactTile", ExactTile{3, {0xAA, 0xBB}}, {0x03, 0x02, 0xAA, 0xBB}),
      pin("DragKind::Window", DragKind{DragKind::Window{99}}, {0x00, 0x63}),
      pin("DragKind::MovedWindow", DragKind{DragKind::MovedWindow{NodeId{5}, "O", "a", 80, 6}},
          {0x01, 0x05, 0x01, 'O', 0x01, 'a', 0x50, 0x06}),
      pin("DragKind::Files", DragKind{DragKind::Files{NodeId{7}, "b", 2, no_files}},
          {0x02, 0x07, 0x01, 0x01, 'b', 0x02, 0x01, 0x00, 0x00, 0x00}),
      pin("DragDetails", DragDetails{8, DragKind::Window{9}, "W", -2, 3, 300, 200},
          {0x08, 0x00, 0x09, 0x01, 'W', 0x03, 0x06, 0xAC, 0x02, 0xC8, 0x01}),
      // 2560 = 20 * 128; 1440 = 11 * 128 + 32; 144 = 1 * 128 + 16.
      pin("DisplayMode", DisplayMode{2560, 1440, 144}, {0x80, 0x14, 0xA0, 0x0B, 0x90, 0x01}),
  };
  for (const Pinned& c : cases) {
    EXPECT_EQ(c.encoded, c.expected) << c.name;
    EXPECT_TRUE(c.decodes_to_value(c.expected)) << c.name << ": the pinned bytes read back as another value";
  }
}

TEST(MsgTest, MessagesOfSeveralFieldsHaveThemInWireOrder) {
  // Worked out by hand as above: the tag byte, then the fields. 640 = 5 * 128; 360 = 2 * 128 +
  // 104; 123456789 = 58 * 128^3 + 111 * 128^2 + 26 * 128 + 21; -32000 -> zigzag 63999 = 3 *
  // 128^2 + 115 * 128 + 127; 47322 = 2 * 128^2 + 113 * 128 + 90.
  const FilesInfo no_files{1, {}, 0, std::nullopt};
  const auto filled = [](B head, std::size_t n, std::uint8_t byte) {
    head.insert(head.end(), n, byte);
    return head;
  };
  const auto joined = [](std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::array<std::uint8_t, 32> key{};
  key.fill(0x11);
  std::array<std::uint8_t, 16> token{};
  token.fill(0x22);
  struct Case {
    Msg msg;
    B bytes;
  };
  const Case cases[] = {
      {Msg::MouseMove{-5, 6}, {0x06, 0x09, 0x0C}},
      {Msg::OfficeState{{PcState{NodeId{1}, "", false, true, std::nullopt, 5, {}, false, true}}, std::nullopt},
       {0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00}},
      {Msg::TransferStart{3, TransferKind::Fetched, {TransferEntry{"f", 2, true}}, 9},
       {0x15, 0x03, 0x01, 0x01, 0x01, 'f', 0x02, 0x01, 0x09}},
      {Msg::FileChunk{2, {7, 8}, true}, {0x17, 0x02, 0x02, 0x07, 0x08, 0x01}},
      {Msg::OpenViewer{NodeId{4}, "N", "a", 200, 5, "T", true},
       {0x1E, 0x04, 0x01, 'N', 0x01, 0x01, 'a', 0xC8, 0x01, 0x05, 0x01, 'T', 0x01}},
      {Msg::StreamRequest{130, 60, false}, {0x1F, 0x82, 0x01, 0x3C, 0x00}},
      {Msg::StreamStart{3, 4, "t"}, {0x20, 0x03, 0x04, 0x01, 't'}},
      {Msg::StreamFrame{640, 360, {1}, {2, 3}}, {0x21, 0x80, 0x05, 0xE8, 0x02, 0x01, 0x01, 0x02, 0x02, 0x03}},
      {Msg::StreamExact{1, 2, {ExactTile{4, {5}}}}, {0x22, 0x01, 0x02, 0x01, 0x04, 0x01, 0x05}},
      {Msg::DragHandoff{6, NodeId{7}}, {0x28, 0x06, 0x07}},
      {Msg::ReceiveWindow{NodeId{1}, "O", std::nullopt, 2, 3, "W", -4, 5, 6, -7, 8, 9},
       {0x29, 0x01, 0x01, 'O', 0x00, 0x02, 0x03, 0x01, 'W', 0x07, 0x0A, 0x0C, 0x0D, 0x08, 0x09}},
      {Msg::ReceiveFiles{NodeId{2}, "x", 3, no_files, 1, -1},
       {0x2A, 0x02, 0x01, 0x01, 'x', 0x03, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01}},
      {Msg::ScreenRequest{640, 360, 5}, {0x2B, 0x80, 0x05, 0xE8, 0x02, 0x05}},
      {Msg::MonitorRequest{1, 30}, {0x2D, 0x01, 0x1E}},
      {Msg::DisplayModeList{DisplayMode{1, 2, 3}, {DisplayMode{4, 5, 6}}},
       {0x2F, 0x01, 0x02, 0x03, 0x01, 0x04, 0x05, 0x06}},
      {Msg::SetDisplayMode{2, DisplayMode{7, 8, 9}, 15}, {0x30, 0x02, 0x07, 0x08, 0x09, 0x0F}},
      {Msg::DisplayModeChanged{3, DisplayMode{10, 11, 12}}, {0x31, 0x03, 0x0A, 0x0B, 0x0C}},
      {Msg::RelayConnect{123456789, "v"}, {0x3A, 0x95, 0x9A, 0xEF, 0x3A, 0x01, 'v'}},
      {Msg::RelayPeer{key, token, "f"}, joined({filled({0x3B}, 32, 0x11), filled({}, 16, 0x22), {0x01, 'f'}})},
      {Msg::RelayIncoming{token, key, "g"}, joined({filled({0x3C}, 16, 0x22), filled({}, 32, 0x11), {0x01, 'g'}})},
      {Msg::RemoteHello{"v", "pw"}, {0x3E, 0x01, 'v', 0x01, 0x02, 'p', 'w'}},
      {Msg::RemoteHello{"v", std::nullopt}, {0x3E, 0x01, 'v', 0x00}},
      {Msg::PairRequest{NodeId{9}, "J"}, {0x40, 0x09, 0x01, 'J'}},
      {Msg::PairWelcome{"KEY", "M"}, {0x41, 0x03, 'K', 'E', 'Y', 0x01, 'M'}},
      {Msg::SpanShow{47322, 2, "s", 100, 50, -32000, -32000},
       {0x42, 0xDA, 0xF1, 0x02, 0x02, 0x01, 's', 0x64, 0x32, 0xFF, 0xF3, 0x03, 0xFF, 0xF3, 0x03}},
      {Msg::SpanRequest{3, 20}, {0x43, 0x03, 0x14}},
      {Msg::StreamPlace{1, -2, true}, {0x44, 0x02, 0x03, 0x01}},
      {Msg::PhoneWelcome{5, "PK", "M"}, {0x48, 0x05, 0x02, 'P', 'K', 0x01, 'M'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(msg_name(c.msg));
    EXPECT_EQ(encode_msg(c.msg), c.bytes);
    auto back = decode_msg(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(MsgTest, HelloFieldsInWireOrder) {
  const Msg hello = Msg::Hello{13, NodeId{5}, "a", Role::Client, 0, {Rect{0, 0, 1, 1}}, "v",
                               LinkKind::Data, {MacAddress{1, 2, 3, 4, 5, 6}}};
  const B expected{0x00, 0x0D, 0x05, 0x01, 'a', 0x01, 0x00,  // tag, protocol, node, name, role, epoch
                   0x01, 0x00, 0x00, 0x02, 0x02,               // screens
                   0x01, 'v', 0x01,                            // version, link kind
                   0x01, 1, 2, 3, 4, 5, 6};                    // MAC addresses
  EXPECT_EQ(encode_msg(hello), expected);

  // An over-long tag is still the tag.
  B overlong{0x80, 0x00};
  overlong.insert(overlong.end(), expected.begin() + 1, expected.end());
  auto back = decode_msg(overlong);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, hello);
}

// ----- Decoding errors -------------------------------------------------------------------

TEST(MsgDecodeTest, ErrorsOfTheDecoder) {
  // Hello {13, node 5, "a", Client, epoch 0, no screens, "v", Data, no MACs}.
  const B hello{0x00, 0x0D, 0x05, 0x01, 'a', 0x01, 0x00, 0x00, 0x01, 'v', 0x01, 0x00};
  ASSERT_TRUE(decode_msg(hello).has_value());
  B role2 = hello;
  role2[5] = 0x02;
  B link3 = hello;
  link3[10] = 0x03;
  B long_string{0x01, 0xE8, 0x07};  // Bye with a length of 1000
  long_string.resize(long_string.size() + 10, 'a');
  B hostile_list{0x11, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};  // ScreensChanged, 2^40 screens
  hostile_list.insert(hostile_list.end(), {0x02, 0x04, 0x06, 0x08, 0x0A});

  struct Case {
    const char* what;
    B bytes;
    DecodeErrorKind kind;
  };
  const Case cases[] = {
      {"empty", {}, DecodeErrorKind::UnexpectedEnd},
      {"tag 73", {0x49}, DecodeErrorKind::UnknownVariant},
      {"tag 128", {0x80, 0x01}, DecodeErrorKind::UnknownVariant},
      {"tag varint too long", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, DecodeErrorKind::BadVarint},
      {"MouseButton button 5", {0x07, 0x05, 0x01}, DecodeErrorKind::UnknownVariant},
      {"Power action 4", {0x0A, 0x04}, DecodeErrorKind::UnknownVariant},
      {"StreamAction 3", {0x2C, 0x03}, DecodeErrorKind::UnknownVariant},
      {"Hello role 2", role2, DecodeErrorKind::UnknownVariant},
      {"Hello link kind 3", link3, DecodeErrorKind::UnknownVariant},
      {"RemoteAccept 2", {0x3F, 0x02}, DecodeErrorKind::BadBool},
      {"Wheel horizontal 2", {0x08, 0x00, 0x02}, DecodeErrorKind::BadBool},
      {"Key up 2", {0x09, 0x1E, 0x41, 0x00, 0x02}, DecodeErrorKind::BadBool},
      {"BecomeMain marker 2", {0x14, 0x02}, DecodeErrorKind::BadOption},
      {"String of 1000 with 10 left", long_string, DecodeErrorKind::UnexpectedEnd},
      {"String with 0xFF", {0x01, 0x01, 0xFF}, DecodeErrorKind::BadUtf8},
      {"list of 2^40 with 5 left", hostile_list, DecodeErrorKind::UnexpectedEnd},
      {"Ping u64 of 11 bytes",
       {0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       DecodeErrorKind::BadVarint},
      {"FileChunk data past the end", {0x17, 0x00, 0x05, 1, 2}, DecodeErrorKind::UnexpectedEnd},
      {"RelayPeer short key", {0x3B, 1, 2, 3}, DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.kind) << c.what;
}

// A FileChunk encoded, or decoded, in three parts (before its data, the data, after it) is
// its whole encoding, or what that decodes to (or how it fails).
TEST(MsgDecodeTest, AChunkAroundItsDataIsItsWholeEncoding) {
  const Bytes whole = encode_msg(Msg::FileChunk{300, Bytes(200, 0x44), true});
  const auto changed = [&](auto change) {
    Bytes b = whole;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes encoding;
  };
  const Case cases[] = {
      {"as encoded", whole},
      {"trailing bytes", changed([](Bytes& b) { b.insert(b.end(), {1, 2}); })},
      {"flag 0", changed([](Bytes& b) { b.back() = 0; })},
      {"flag 2", changed([](Bytes& b) { b.back() = 2; })},
      {"no flag", changed([](Bytes& b) { b.pop_back(); })},
      {"data cut short", changed([](Bytes& b) { b.resize(b.size() - 50); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::span<const std::uint8_t> enc(c.encoding);
    auto place = file_chunk_data_place(enc);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->len, 200u);
    const std::size_t data_end = std::min(enc.size(), place->at + place->len);
    const auto data = enc.subspan(place->at, data_end - place->at);
    auto split = decode_file_chunk(enc.first(place->at), Bytes(data.begin(), data.end()), enc.subspan(data_end));
    auto apart = decode_file_chunk_apart(enc.first(place->at), data.size(), enc.subspan(data_end));
    auto want = decode_msg(enc);
    ASSERT_EQ(split.has_value(), want.has_value());
    ASSERT_EQ(apart.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*split, *want);
      // With the data put apart, the same message without it.
      Msg::FileChunk without = *want->get_if<Msg::FileChunk>();
      without.data.clear();
      EXPECT_EQ(*apart, Msg(without));
    } else {
      EXPECT_EQ(split.error(), want.error());
      EXPECT_EQ(apart.error(), want.error());
    }
  }
  // The parts a sender writes around the data are the encoding's.
  Bytes head;
  Bytes tail;
  const Msg::FileChunk chunk{300, Bytes(200, 0x44), true};
  encode_file_chunk_parts(chunk, head, tail);
  Bytes joined = head;
  joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(file_chunk_data_place(head)->at, head.size());
  // Another message, or a chunk cut before its data begins, has no place for it.
  EXPECT_FALSE(file_chunk_data_place(encode_msg(Msg::Ping{1})));
  EXPECT_FALSE(file_chunk_data_place(std::span(whole).first(2)));
}

TEST(MsgDecodeTest, ABadBoolInsideAnyPcStateFailsTheWholeOfficeState) {
  Msg::OfficeState state{{testing::sample_pc_state(), testing::sample_pc_state()}, std::nullopt};
  B bytes = encode_msg(state);
  // The last PcState ends with has_cursor (1), just before the absent layout (0).
  ASSERT_EQ(bytes[bytes.size() - 2], 0x01);
  bytes[bytes.size() - 2] = 0x02;
  EXPECT_EQ(decode_error(bytes), DecodeErrorKind::BadBool);
  bytes[bytes.size() - 2] = 0x01;
  bytes.back() = 0x02;  // the layout's marker
  EXPECT_EQ(decode_error(bytes), DecodeErrorKind::BadOption);
}

template <class T>
DecodeErrorKind value_error(const B& bytes) {
  auto got = decode_value<T>(bytes);
  EXPECT_FALSE(got.has_value());
  return got ? DecodeErrorKind::UnexpectedEnd : got.error().kind;
}

TEST(MsgRecordTest, UnknownVariantsOfEveryEnum) {
  struct Case {
    const char* what;
    DecodeErrorKind got;
  };
  const Case cases[] = {
      {"Role 2", value_error<Role>({2})},
      {"LinkKind 3", value_error<LinkKind>({3})},
      {"PointerButton 5", value_error<PointerButton>({5})},
      {"PowerAction 4", value_error<PowerAction>({4})},
      {"TitleBarAction 3", value_error<TitleBarAction>({3})},
      {"TransferKind 2", value_error<TransferKind>({2})},
      {"RemoteInputEvent 5", value_error<RemoteInputEvent>({5, 0, 0})},
      {"WindowInput 5", value_error<WindowInput>({5, 0, 0})},
      {"OfficeCommand 3", value_error<OfficeCommand>({3, 0, 0})},
      {"ClipContent 2", value_error<ClipContent>({2, 0})},
      {"DragKind 3", value_error<DragKind>({3, 0})},
      {"PointerButton inside WindowInput", value_error<WindowInput>({1, 5, 1, 0, 0})},
      {"PowerAction inside OfficeCommand", value_error<OfficeCommand>({1, 7, 4})},
      {"TransferKind inside TransferStart", value_error<Msg::TransferStart>({1, 2, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, DecodeErrorKind::UnknownVariant) << c.what;

  // The last variant of each enum is still read.
  EXPECT_EQ(*decode_value<Role>(B{1}), Role::Client);
  EXPECT_EQ(*decode_value<LinkKind>(B{2}), LinkKind::Update);
  EXPECT_EQ(*decode_value<PointerButton>(B{4}), PointerButton::X2);
  EXPECT_EQ(*decode_value<PowerAction>(B{3}), PowerAction::ShutDown);
  EXPECT_EQ(*decode_value<TitleBarAction>(B{2}), TitleBarAction::MaximizeOrRestore);
  EXPECT_EQ(*decode_value<TransferKind>(B{1}), TransferKind::Fetched);
  EXPECT_EQ(*decode_value<RemoteInputEvent>(B{4, 1, 'x'}), RemoteInputEvent{RemoteInputEvent::Text{"x"}});
  EXPECT_EQ(*decode_value<WindowInput>(B{4, 2, 3}), (WindowInput{WindowInput::Resize{1, -2}}));
  EXPECT_EQ(*decode_value<OfficeCommand>(B{2, 7, 1}),
            (OfficeCommand{OfficeCommand::CursorTo{NodeId{7}, 1}}));
}

TEST(MsgRecordTest, BadBoolsAndMarkersInRecords) {
  struct Case {
    const char* what;
    DecodeErrorKind got;
    DecodeErrorKind want;
  };
  const Case cases[] = {
      {"KeyEvent extended", value_error<KeyEvent>({1, 1, 2, 0}), DecodeErrorKind::BadBool},
      {"TransferEntry folder", value_error<TransferEntry>({0, 0, 2}), DecodeErrorKind::BadBool},
      {"FileChunk compressed", value_error<Msg::FileChunk>({0, 0, 2}), DecodeErrorKind::BadBool},
      {"StreamPlace visible", value_error<Msg::StreamPlace>({0, 0, 2}), DecodeErrorKind::BadBool},
      {"FilesInfo picture marker", value_error<FilesInfo>({0, 0, 0, 2}), DecodeErrorKind::BadOption},
      {"ClipOffer address marker", value_error<ClipOffer>({0, 0, 2}), DecodeErrorKind::BadOption},
      {"DragKind::Files address marker", value_error<DragKind>({2, 0, 2}), DecodeErrorKind::BadOption},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// ----- Cost of small messages ------------------------------------------------------------

TEST(MsgCostTest, SmallMessagesStaySmall) {
  for (std::int32_t v : {-8192, -1, 0, 63, 64, 8191}) {
    EXPECT_LE(encode_msg(Msg::MouseMove{v, -v - 1}).size(), 5u) << v;
    EXPECT_LE(encode_msg(Msg::Enter{v, v}).size(), 5u) << v;
  }
  EXPECT_EQ(encode_msg(Msg::MouseButton{PointerButton::X2, true}).size(), 3u);
  EXPECT_LE(encode_msg(Msg::Key{KeyEvent{0x3FFF, 0xFF, true, true}}).size(), 7u);
}

TEST(MsgCostTest, SmallMessagesAllocateNothingBeyondTheMessage) {
  const Msg small[] = {Msg::MouseMove{-100, 2000}, Msg::Enter{5, -5},
                       Msg::MouseButton{PointerButton::Middle, false},
                       Msg::Key{KeyEvent{0x1E, 0x41, false, true}}, Msg::Leave{}};
  for (const Msg& m : small) {
    SCOPED_TRACE(msg_name(m));
    B bytes;
    {
      AllocationCount allocs;
      bytes = encode_msg(m);
      EXPECT_EQ(allocs.count(), 1u);  // the output vector, sized once
    }
    {
      AllocationCount allocs;
      auto back = decode_msg(bytes);
      EXPECT_EQ(allocs.count(), 0u);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, m);
    }
  }
}

TEST(MsgCostTest, HostileCountsCostNoMemory) {
  // ScreensChanged claiming 2^40 screens with 5 bytes of input after the count.
  const B bytes{0x11, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x02, 0x04, 0x06, 0x08, 0x0A};
  AllocationCount allocs;
  EXPECT_EQ(decode_error(bytes), DecodeErrorKind::UnexpectedEnd);
  EXPECT_LE(allocs.largest(), 2 * sizeof(Rect));

  // A count that the input could hold reserves at most 1 MiB of items up front, however many
  // it names; past that the list grows as items arrive.
  B many{0x11, 0xA0, 0x8D, 0x06};  // 100,000 screens, then 100,003 bytes of short rects
  many.resize(many.size() + 100'003, 0x00);
  static_assert(100'000 * sizeof(Rect) > kListReserveBytes);
  AllocationCount big;
  EXPECT_EQ(decode_error(many), DecodeErrorKind::UnexpectedEnd);
  EXPECT_EQ(big.first(), kListReserveBytes / sizeof(Rect) * sizeof(Rect));
}

// ----- Log forms -------------------------------------------------------------------------

TEST(MsgLogFormTest, RecordsLogAsTheyShould) {
  EXPECT_EQ(fmt::format("{}", OfficeCommand{OfficeCommand::Power{NodeId{7}, PowerAction::ShutDown}}),
            "Power { node: NodeId(7), action: ShutDown }");
  EXPECT_EQ(fmt::format("{}", OfficeCommand{OfficeCommand::Power{NodeId{42}, PowerAction::Sleep}}),
            "Power { node: NodeId(42), action: Sleep }");
  EXPECT_EQ(fmt::format("{}", OfficeCommand{OfficeCommand::Wake{NodeId{42}}}), "Wake(NodeId(42))");
  EXPECT_EQ(fmt::format("{}", OfficeCommand{OfficeCommand::CursorTo{NodeId{42}, 1}}),
            "CursorTo { node: NodeId(42), screen: 1 }");
  EXPECT_EQ(fmt::format("{} {} {} {}", PowerAction::Lock, PowerAction::Sleep, PowerAction::Restart,
                        PowerAction::ShutDown),
            "Lock Sleep Restart ShutDown");
  EXPECT_STREQ(power_action_name(PowerAction::ShutDown), "ShutDown");
  EXPECT_EQ(fmt::format("{}", DisplayMode{1920, 1080, 60}), "1920 x 1080 at 60 Hz");
  EXPECT_EQ(fmt::format("{}", NodeId{42}), "NodeId(42)");
}

}  // namespace
}  // namespace tndl
