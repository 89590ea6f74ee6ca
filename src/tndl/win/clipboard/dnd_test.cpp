// The COM objects of a file drag under Windows (Wine), called the way OLE and a drop target
// call them: the formats the data object serves, its wait for the dragged files after the
// drop, and the drop source's decisions.

#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include <thread>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/win/base/com.hpp"
#include "tndl/win/clipboard/dnd.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;

CLIPFORMAT effect_format() { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"Preferred DropEffect")); }

FORMATETC request(CLIPFORMAT cf, DWORD tymed = TYMED_HGLOBAL, DWORD aspect = DVASPECT_CONTENT) {
  return FORMATETC{cf, nullptr, aspect, -1, tymed};
}

// The answer of GetData: its result and the bytes of the memory it handed over.
struct Answer {
  HRESULT hr = E_FAIL;
  Bytes bytes;
};

Answer get(IDataObject* o, CLIPFORMAT cf, DWORD tymed = TYMED_HGLOBAL, DWORD aspect = DVASPECT_CONTENT) {
  FORMATETC f = request(cf, tymed, aspect);
  STGMEDIUM m{};
  Answer a;
  a.hr = o->GetData(&f, &m);
  if (SUCCEEDED(a.hr)) {
    EXPECT_EQ(m.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(m.hGlobal));
    a.bytes.assign(p, p + GlobalSize(m.hGlobal));
    GlobalUnlock(m.hGlobal);
    ReleaseStgMedium(&m);
  }
  return a;
}

struct Released {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using Com = std::unique_ptr<T, Released>;

class DragObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
    drag_flags().dropped.store(false);
    drag_flags().cancel.store(false);
  }
  void TearDown() override {
    drag_flags().dropped.store(false);
    drag_flags().cancel.store(false);
    OleUninitialize();
  }
  ComRef<IDataObject> files(DragReadyPtr ready, std::chrono::milliseconds limit = kDropWaitLimit) {
    return ComRef<IDataObject>(
        new_drag_data_object({L"C:\\a.txt", L"D:\\b"}, std::nullopt, std::move(ready), effect_format(), limit));
  }
  const Bytes list_ = dropfiles_block(std::vector<std::u16string>{u"C:\\a.txt", u"D:\\b"});
};

TEST_F(DragObjectsTest, FileDragServesItsListAndMoveEffectOnly) {
  auto o = files(DragReady::pending());
  // Before the drop, the list comes at once, though the files are still on their way.
  const Answer list = get(o.get(), CF_HDROP);
  ASSERT_EQ(list.hr, S_OK);
  EXPECT_EQ(Bytes(list.bytes.begin(), list.bytes.begin() + 50), list_);
  const Answer effect = get(o.get(), effect_format());
  ASSERT_EQ(effect.hr, S_OK);
  EXPECT_EQ(Bytes(effect.bytes.begin(), effect.bytes.begin() + 4), (Bytes{2, 0, 0, 0}));

  struct Refused {
    CLIPFORMAT cf;
    DWORD tymed;
    DWORD aspect;
  };
  const Refused refused[] = {
      {CF_UNICODETEXT, TYMED_HGLOBAL, DVASPECT_CONTENT},
      {CF_HDROP, TYMED_ISTREAM, DVASPECT_CONTENT},
      {CF_HDROP, TYMED_HGLOBAL, DVASPECT_ICON},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(get(o.get(), r.cf, r.tymed, r.aspect).hr, DV_E_FORMATETC) << r.cf;
    FORMATETC f = request(r.cf, r.tymed, r.aspect);
    EXPECT_EQ(o->QueryGetData(&f), DV_E_FORMATETC);
  }
  FORMATETC both = request(CF_HDROP, TYMED_HGLOBAL | TYMED_ISTREAM);
  EXPECT_EQ(o->QueryGetData(&both), S_OK);

  // The formats listed: the list first, then the effect.
  IEnumFORMATETC* raw = nullptr;
  ASSERT_EQ(o->EnumFormatEtc(DATADIR_GET, &raw), S_OK);
  ComRef<IEnumFORMATETC> formats(raw);
  FORMATETC got[3] = {};
  ULONG n = 0;
  formats->Next(3, got, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(got[0].cfFormat, CF_HDROP);
  EXPECT_EQ(got[1].cfFormat, effect_format());
  EXPECT_EQ(o->EnumFormatEtc(DATADIR_SET, &raw), E_NOTIMPL);
  EXPECT_EQ(o->DAdvise(nullptr, 0, nullptr, nullptr), OLE_E_ADVISENOTSUPPORTED);
}

TEST_F(DragObjectsTest, TextDragServesTextAndCopyEffectOnly) {
  ComRef<IDataObject> o(new_drag_data_object({}, std::string("h\xC3\xA9"), DragReady::ready(), effect_format()));
  const Answer text = get(o.get(), CF_UNICODETEXT);
  ASSERT_EQ(text.hr, S_OK);
  EXPECT_EQ(Bytes(text.bytes.begin(), text.bytes.begin() + 6), (Bytes{'h', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(get(o.get(), effect_format()).bytes.at(0), 1);
  EXPECT_EQ(get(o.get(), CF_HDROP).hr, DV_E_FORMATETC);
}

TEST_F(DragObjectsTest, AfterTheDropTheListWaitsForTheFiles) {
  struct Case {
    DragReady::State settled;
    HRESULT hr;
  };
  for (const Case c : {Case{DragReady::State::Ready, S_OK}, Case{DragReady::State::Failed, DV_E_FORMATETC}}) {
    auto ready = DragReady::pending();
    auto o = files(ready);
    drag_flags().dropped.store(true);
    std::atomic<bool> settled{false};
    std::thread fetch([&] {
      std::this_thread::sleep_for(300ms);
      settled.store(true);
      ready->set(c.settled);
    });
    const Answer a = get(o.get(), CF_HDROP);
    EXPECT_TRUE(settled.load());  // it did not answer before the files' fate was known
    EXPECT_EQ(a.hr, c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(Bytes(a.bytes.begin(), a.bytes.begin() + 50), list_);
    }
    fetch.join();
  }
}

TEST_F(DragObjectsTest, WaitAfterTheDropEndsOnCancelAndAtItsLimit) {
  testing::LogCapture log;
  auto ready = DragReady::pending();
  auto o = files(ready);
  drag_flags().dropped.store(true);
  std::thread cancel([] {
    std::this_thread::sleep_for(200ms);
    drag_flags().cancel.store(true);
  });
  EXPECT_EQ(get(o.get(), CF_HDROP).hr, DV_E_FORMATETC);
  cancel.join();
  EXPECT_TRUE(log.contains(Level::Info, "the drag was cancelled before the files arrived"));

  drag_flags().cancel.store(false);
  auto limited = files(ready, 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(limited.get(), CF_HDROP).hr, DV_E_FORMATETC);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(log.contains(Level::Warn, "the dragged files did not arrive in time: nothing dropped"));
}

TEST_F(DragObjectsTest, DropSourceDropsOnReleaseAndCancelsOnEscOrRequest) {
  ComRef<IDropSource> s(new_drop_source());
  struct Case {
    BOOL escape;
    DWORD keys;
    bool cancel_flag;
    HRESULT hr;
    bool dropped;
  };
  const Case cases[] = {
      {TRUE, MK_LBUTTON, false, DRAGDROP_S_CANCEL, false},
      {FALSE, MK_LBUTTON, true, DRAGDROP_S_CANCEL, false},
      {FALSE, MK_LBUTTON | MK_SHIFT, false, S_OK, false},
      {FALSE, 0, false, DRAGDROP_S_DROP, true},
      {FALSE, MK_SHIFT, false, DRAGDROP_S_DROP, true},
  };
  for (const auto& c : cases) {
    drag_flags().dropped.store(false);
    drag_flags().cancel.store(c.cancel_flag);
    EXPECT_EQ(s->QueryContinueDrag(c.escape, c.keys), c.hr) << c.keys;
    EXPECT_EQ(drag_flags().dropped.load(), c.dropped);
  }
  EXPECT_EQ(s->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
  IUnknown* unk = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
  EXPECT_EQ(s->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(DragObjectsTest, CatcherReportsOnlyTheFirstFileDragOfACatch) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  start_file_drag_thread(std::move(tx));
  ComRef<IDropTarget> target(new_catcher_drop_target());
  auto o = files(DragReady::ready());
  ComRef<IDataObject> text(new_drag_data_object({}, std::string("t"), DragReady::ready(), effect_format()));
  drag_flags().files_caught.store(false);
  DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  EXPECT_EQ(target->DragOver(0, POINTL{}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  // A text drag is logged with 0 files and not reported.
  effect = DROPEFFECT_COPY;
  EXPECT_EQ(target->DragEnter(text.get(), 0, POINTL{}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  EXPECT_EQ(target->DragEnter(o.get(), 0, POINTL{}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
  EXPECT_EQ(target->DragEnter(o.get(), 0, POINTL{}, &effect), S_OK);  // a second drag: not reported
  EXPECT_EQ(target->DragOver(0, POINTL{}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
  EXPECT_EQ(target->Drop(o.get(), 0, POINTL{}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));

  std::vector<std::vector<std::filesystem::path>> caught;
  std::optional<EngineEvent> e;
  while (rx.recv_until(std::chrono::steady_clock::now() + 300ms, e) == RecvStatus::Value) {
    if (const auto* p = std::get_if<EngineEvent::Platform>(&*e)) {
      if (const auto* f = std::get_if<PlatformEvent::FilesCaught>(&p->event)) caught.push_back(f->paths);
    }
  }
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0], (std::vector<std::filesystem::path>{L"C:\\a.txt", L"D:\\b"}));

  // During the program's own drag, a drag over the catcher is not read at all.
  drag_flags().files_caught.store(false);
  drag_flags().armed.store(true);
  EXPECT_EQ(target->DragEnter(o.get(), 0, POINTL{}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  drag_flags().armed.store(false);
  EXPECT_FALSE(drag_flags().files_caught.load());
}

}  // namespace
}  // namespace tndl::win
