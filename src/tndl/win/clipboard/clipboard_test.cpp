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

  // Opens the clipboard once no other program holds it (the clipboard thread reading a copy,
  // the system's own clipboard handling), however long the machine takes to let it go.
  bool open() {
    return testing::wait_until([&] { return OpenClipboard(window_) != FALSE; });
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

  // Each test starts once the clipboard thread has reported a copy made for it: whatever an
  // earlier test left on its way has come by then, however late.
  void SetUp() override {
    ASSERT_NE(link_, nullptr);
    static int test = 0;
    const std::string mark = "start of test " + std::to_string(++test);
    other_.put({{CF_UNICODETEXT, text_bytes(std::u16string(mark.begin(), mark.end()))}});
    const ClipboardData expected(ClipboardData::Text{mark});
    while (auto c = next_change()) {
      if (*c == expected) {
        last_ = std::move(c);
        return;
      }
    }
    FAIL() << "the clipboard thread did not report " << mark;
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
  // The next change within `wait` that differs from the last one taken: one copy may be
  // announced more than once.
  std::optional<ClipboardData> new_change(std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto c = next_change(left);
      if (!c) return std::nullopt;
      if (c != last_) {
        last_ = c;
        return c;
      }
    }
  }

  static ClipboardLink* link_;
  static Receiver<EngineEvent>* events_;
  OtherProgram other_;
  std::optional<ClipboardData> last_;
};

ClipboardLink* ClipboardThreadTest::link_ = nullptr;
Receiver<EngineEvent>* ClipboardThreadTest::events_ = nullptr;

TEST_F(ClipboardThreadTest, CopiesOfOtherProgramsAreReported) {
  // Text, with an unpaired surrogate that becomes U+FFFD.
  other_.put({{CF_UNICODETEXT, text_bytes(u"h\u00e9llo \xD800!")}});
  EXPECT_EQ(new_change(), ClipboardData(ClipboardData::Text{"h\xC3\xA9llo \xEF\xBF\xBD!"}));

  // A file list wins over text; the names come unit for unit, in clipboard order.
  const std::vector<std::u16string> names{u"C:\\one.txt", u"C:\\dir\\tw\xDC00o", u"D:\\three"};
  other_.put({{CF_HDROP, dropfiles_block(names)}, {CF_UNICODETEXT, text_bytes(u"not this")}});
  auto files = new_change();
  ASSERT_TRUE(files);
  ASSERT_TRUE(std::holds_alternative<ClipboardData::Files>(*files));
  const auto& paths = std::get<ClipboardData::Files>(*files).paths;
  ASSERT_EQ(paths.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(paths[i].native(), std::wstring(reinterpret_cast<const wchar_t*>(names[i].data()), names[i].size()));
  }

  // An empty file list with text gives the text.
  other_.put({{CF_HDROP, dropfiles_block({})}, {CF_UNICODETEXT, text_bytes(u"the text")}});
  EXPECT_EQ(new_change(), ClipboardData(ClipboardData::Text{"the text"}));

  // A name that is not a whole path names no file: a list of only such names is no file list.
  other_.put({{CF_HDROP, dropfiles_block(std::vector<std::u16string>{u"0", u"st", u"dir\\x.txt", u"C:x", u"\\x"})},
              {CF_UNICODETEXT, text_bytes(u"other text")}});
  EXPECT_EQ(new_change(), ClipboardData(ClipboardData::Text{"other text"}));
  other_.put({{CF_HDROP, dropfiles_block(std::vector<std::u16string>{u"rel.txt", u"C:\\one.txt", u"\\\\server\\share\\two"})}});
  EXPECT_EQ(new_change(), ClipboardData(ClipboardData::Files{{std::filesystem::path(L"C:\\one.txt"),
                                                               std::filesystem::path(L"\\\\server\\share\\two")}}));
}

TEST_F(ClipboardThreadTest, PrivateContentIsNeverReported) {
  const UINT exclude = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  LogCapture log;
  other_.put({{CF_UNICODETEXT, text_bytes(u"password")}, {exclude, Bytes{0}}});
  // Once the thread has seen the copy it has said so; it reports nothing of it then or later.
  EXPECT_TRUE(testing::wait_until(
      [&] { return log.contains(Level::Debug, "private clipboard content (password manager): not shared"); }));
  EXPECT_FALSE(new_change(300ms));
  // The next ordinary copy is reported again.
  other_.put({{CF_UNICODETEXT, text_bytes(u"plain")}});
  EXPECT_EQ(new_change(), ClipboardData(ClipboardData::Text{"plain"}));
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
  EXPECT_FALSE(new_change(700ms));

  // The empty text is one 0 unit.
  request_clipboard_write(*link_, ClipboardData::Text{""});
  ASSERT_TRUE(testing::wait_until([&] {
    auto t = other_.get(CF_UNICODETEXT);
    return t && !t->empty() && (*t)[0] == 0 && t->size() >= 2 && (*t)[1] == 0;
  }));
  EXPECT_FALSE(new_change(500ms));

  // Another program's copy right afterwards is reported.
  other_.put({{CF_UNICODETEXT, text_bytes(u"theirs")}});
  EXPECT_EQ(new_change(), ClipboardData(ClipboardData::Text{"theirs"}));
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
