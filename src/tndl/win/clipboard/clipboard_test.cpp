// The clipboard thread under Windows (Wine): what other programs copy reaches the engine, what
// the engine writes lands in the standard formats and is not offered back, and private
// content stays here.
// TNDL_TEST_USES_DESKTOP: it writes the session's clipboard.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/win/clipboard/clipboard.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"
#include "tndl/win/testing/win_test_util.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Another program's clipboard writes, from this test's own thread and window.
class OtherProgram {
 public:
  OtherProgram() {
    window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ~OtherProgram() { DestroyWindow(window_); }

  // Puts each (format, bytes) on the clipboard in one go.
  void put(std::vector<std::pair<UINT, Bytes>> items) {
    ASSERT_TRUE(open());
    EmptyClipboard();
    for (auto& [format, bytes] : items) {
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, std::max<std::size_t>(bytes.size(), 1));
      std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
      GlobalUnlock(h);
      SetClipboardData(format, h);
    }
    CloseClipboard();
  }

  // The bytes of a format now on the clipboard; none when it is not there.
  std::optional<Bytes> get(UINT format) {
    if (!open()) return std::nullopt;
    std::optional<Bytes> out;
    if (HANDLE h = GetClipboardData(format)) {
      const auto* p = static_cast<const std::uint8_t*>(GlobalLock(h));
      out = Bytes(p, p + GlobalSize(h));
      GlobalUnlock(h);
    }
    CloseClipboard();
    return out;
  }

  bool open() {
    for (int i = 0; i < 50; ++i) {
      if (OpenClipboard(window_)) return true;
      Sleep(10);
    }
    return false;
  }

 private:
  HWND window_;
};

Bytes text_bytes(std::u16string_view units) {
  Bytes b(2 * (units.size() + 1), 0);
  std::memcpy(b.data(), units.data(), 2 * units.size());
  return b;
}

class ClipboardThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    auto started = start_clipboard(std::move(tx));
    ASSERT_TRUE(started) << started.error().text();
    link_ = new ClipboardLink(std::move(*started));
    events_ = new Receiver<EngineEvent>(std::move(rx));
  }

  void SetUp() override {
    ASSERT_NE(link_, nullptr);
    drain();
  }

  // The next clipboard change reported within `wait`.
  // The test's own window keeps answering its messages meanwhile, as a program that owns the
  // clipboard does (the system may ask the owner for the data).
  static std::optional<ClipboardData> next_change(std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::optional<EngineEvent> e;
    while (std::chrono::steady_clock::now() < until) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      const RecvStatus got = events_->recv_until(std::min(until, std::chrono::steady_clock::now() + 20ms), e);
      if (got == RecvStatus::Closed) break;
      if (got != RecvStatus::Value) continue;
      if (const auto* p = std::get_if<EngineEvent::Platform>(&*e)) {
        if (const auto* c = std::get_if<PlatformEvent::ClipboardChanged>(&p->event)) return c->data;
      }
    }
    return std::nullopt;
  }
  // The next change that differs from `previous`: one copy may be announced more than once.
  static std::optional<ClipboardData> change_after(const std::optional<ClipboardData>& previous) {
    while (auto c = next_change()) {
      if (c != previous) return c;
    }
    return std::nullopt;
  }
  static void drain() {
    while (next_change(300ms)) {
    }
  }

  static ClipboardLink* link_;
  static Receiver<EngineEvent>* events_;
  OtherProgram other_;
};

ClipboardLink* ClipboardThreadTest::link_ = nullptr;
Receiver<EngineEvent>* ClipboardThreadTest::events_ = nullptr;

TEST_F(ClipboardThreadTest, CopiesOfOtherProgramsAreReported) {
  // Text, with an unpaired surrogate that becomes U+FFFD.
  other_.put({{CF_UNICODETEXT, text_bytes(u"h\u00e9llo \xD800!")}});
  EXPECT_EQ(next_change(), ClipboardData(ClipboardData::Text{"h\xC3\xA9llo \xEF\xBF\xBD!"}));

  // A file list wins over text; the names come unit for unit, in clipboard order.
  const std::vector<std::u16string> names{u"C:\\one.txt", u"C:\\dir\\tw\xDC00o", u"D:\\three"};
  other_.put({{CF_HDROP, dropfiles_block(names)}, {CF_UNICODETEXT, text_bytes(u"not this")}});
  auto files = change_after(ClipboardData(ClipboardData::Text{"h\xC3\xA9llo \xEF\xBF\xBD!"}));
  ASSERT_TRUE(files);
  ASSERT_TRUE(std::holds_alternative<ClipboardData::Files>(*files));
  const auto& paths = std::get<ClipboardData::Files>(*files).paths;
  ASSERT_EQ(paths.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(paths[i].native(), std::wstring(reinterpret_cast<const wchar_t*>(names[i].data()), names[i].size()));
  }

  // An empty file list with text gives the text.
  other_.put({{CF_HDROP, dropfiles_block({})}, {CF_UNICODETEXT, text_bytes(u"the text")}});
  EXPECT_EQ(change_after(files), ClipboardData(ClipboardData::Text{"the text"}));
}

TEST_F(ClipboardThreadTest, PrivateContentIsNeverReported) {
  const UINT exclude = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  LogCapture log;
  other_.put({{CF_UNICODETEXT, text_bytes(u"password")}, {exclude, Bytes{0}}});
  EXPECT_FALSE(next_change(700ms));
  EXPECT_TRUE(log.contains(Level::Debug, "private clipboard content (password manager): not shared"));
  // The next ordinary copy is reported again.
  other_.put({{CF_UNICODETEXT, text_bytes(u"plain")}});
  EXPECT_EQ(change_after(std::nullopt), ClipboardData(ClipboardData::Text{"plain"}));
}

TEST_F(ClipboardThreadTest, OwnWritesLandInStandardFormatsAndAreNotOfferedBack) {
  const UINT effect = RegisterClipboardFormatW(L"Preferred DropEffect");
  request_clipboard_write(*link_, ClipboardData::Files{{std::filesystem::path(L"C:\\a.txt")}});
  ASSERT_TRUE(testing::wait_until([&] { return other_.get(CF_HDROP).has_value(); }));
  const auto block = other_.get(CF_HDROP);
  ASSERT_TRUE(block);
  ASSERT_GE(block->size(), 40u);
  EXPECT_EQ(Bytes(block->begin(), block->begin() + 40), dropfiles_block(std::vector<std::u16string>{u"C:\\a.txt"}));
  const auto drop_effect = other_.get(effect);
  ASSERT_TRUE(drop_effect);
  ASSERT_GE(drop_effect->size(), 4u);
  EXPECT_EQ(Bytes(drop_effect->begin(), drop_effect->begin() + 4), (Bytes{1, 0, 0, 0}));

  // Two texts queued at once: the clipboard ends with the second, whole and unchanged.
  request_clipboard_write(*link_, ClipboardData::Text{"first"});
  request_clipboard_write(*link_, ClipboardData::Text{"line one\nline two \xF0\x9F\x98\x80"});
  const Bytes expected = text_bytes(u"line one\nline two \xD83D\xDE00");
  ASSERT_TRUE(testing::wait_until([&] {
    auto t = other_.get(CF_UNICODETEXT);
    return t && t->size() >= expected.size() && Bytes(t->begin(), t->begin() + expected.size()) == expected;
  }));
  EXPECT_FALSE(other_.get(CF_HDROP));  // a write leaves only what it put there
  EXPECT_FALSE(next_change(700ms));

  // The empty text is one 0 unit.
  request_clipboard_write(*link_, ClipboardData::Text{""});
  ASSERT_TRUE(testing::wait_until([&] {
    auto t = other_.get(CF_UNICODETEXT);
    return t && !t->empty() && (*t)[0] == 0 && t->size() >= 2 && (*t)[1] == 0;
  }));
  EXPECT_FALSE(next_change(500ms));

  // Another program's copy right afterwards is reported.
  other_.put({{CF_UNICODETEXT, text_bytes(u"theirs")}});
  EXPECT_EQ(next_change(), ClipboardData(ClipboardData::Text{"theirs"}));
}

TEST_F(ClipboardThreadTest, BusyClipboardDropsOneWriteAndTheNextStillLands) {
  LogCapture log;
  ASSERT_TRUE(other_.open());
  request_clipboard_write(*link_, ClipboardData::Text{"lost"});
  EXPECT_TRUE(testing::wait_until(
      [&] { return log.contains(Level::Warn, "could not set the clipboard: the clipboard is busy"); }, 5s));
  CloseClipboard();
  request_clipboard_write(*link_, ClipboardData::Text{"kept"});
  const Bytes expected = text_bytes(u"kept");
  EXPECT_TRUE(testing::wait_until([&] {
    auto t = other_.get(CF_UNICODETEXT);
    return t && t->size() >= expected.size() && Bytes(t->begin(), t->begin() + expected.size()) == expected;
  }));
}

TEST_F(ClipboardThreadTest, SecondStartIsRefused) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto again = start_clipboard(std::move(tx));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "clipboard already started");
}

}  // namespace
}  // namespace tndl::win
