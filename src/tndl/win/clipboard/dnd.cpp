#include "tndl/win/clipboard/dnd.hpp"

#include <shellapi.h>
#include <shlobj.h>
#include <shlguid.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/clipboard/portable/dnd_logic.hpp"
#include "tndl/win/inject/inject.hpp"
#include "tndl/win/input/hook.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/input/portable/input_records.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kDndLog{"tndl_win::dnd"};

constexpr UINT_PTR kTimerNothingCame = 1;
constexpr UINT_PTR kTimerHide = 2;
constexpr UINT_PTR kTimerArm = 3;

// The sender of FilesCaught and FileDragEnded, set once.
std::once_flag g_sender_once;
EventSender* g_sender = nullptr;

std::atomic<HWND> g_catcher{nullptr};
std::atomic<HWND> g_drag_window{nullptr};

std::mutex g_slot_mu;
std::optional<DragRequest> g_slot;

// Whether the windows of the drag thread exist yet, for those that must not take orders
// before they do.
enum class WindowsState { NotStarted, Pending, Up, Off };
std::mutex g_windows_mu;
std::condition_variable g_windows_cv;
WindowsState g_windows_state = WindowsState::NotStarted;

void settle_windows(WindowsState state) {
  {
    std::lock_guard lock(g_windows_mu);
    g_windows_state = state;
  }
  g_windows_cv.notify_all();
}

void send_drag_event(PlatformEvent event) {
  if (g_sender != nullptr) g_sender->send(EngineEvent::Platform{std::move(event)});
}

void send_ended(bool dropped, bool moved) { send_drag_event(PlatformEvent::FileDragEnded{dropped, moved}); }

WPARAM wparam_of(std::int32_t v) { return static_cast<WPARAM>(static_cast<std::intptr_t>(v)); }
std::int32_t coord_of(std::uintptr_t v) { return static_cast<std::int32_t>(static_cast<std::intptr_t>(v)); }

HGLOBAL global_of(std::span<const std::uint8_t> bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  if (h == nullptr) return nullptr;
  if (void* p = GlobalLock(h)) {
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
  }
  GlobalFree(h);
  return nullptr;
}

FORMATETC format_of(CLIPFORMAT cf) { return FORMATETC{cf, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

// ---- the COM objects ----

// A COM object is freed only by its own last Release, never through an interface pointer, so
// the interfaces' non-virtual destructors are never the ones that run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface>
class ComObject : public Interface {
 public:
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
};
#pragma GCC diagnostic pop

class DataObject final : public ComObject<IDataObject> {
 public:
  DataObject(std::vector<std::filesystem::path> paths, std::optional<std::string> text, DragReadyPtr ready,
             CLIPFORMAT effect_format, std::chrono::milliseconds wait_limit)
      : paths_(std::move(paths)),
        text_(std::move(text)),
        ready_(std::move(ready)),
        effect_format_(effect_format),
        wait_limit_(wait_limit) {}

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    if (!offered(*format)) return DV_E_FORMATETC;
    Bytes bytes;
    if (format->cfFormat == effect_format_) {
      const std::uint8_t effect = text_ ? DROPEFFECT_COPY : DROPEFFECT_MOVE;
      bytes = {effect, 0, 0, 0};
    } else if (text_) {
      const std::u16string units = units_from_utf8(*text_);
      bytes.assign(2 * (units.size() + 1), 0);
      std::memcpy(bytes.data(), units.data(), 2 * units.size());
    } else {
      if (drag_flags().dropped.load() && !wait_ready()) return DV_E_FORMATETC;
      std::vector<std::u16string> units;
      units.reserve(paths_.size());
      for (const auto& p : paths_) units.push_back(units_of(p));
      bytes = dropfiles_block(units);
    }
    HGLOBAL h = global_of(bytes);
    if (h == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = h;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    return format != nullptr && offered(*format) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out != nullptr) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (direction != DATADIR_GET) return E_NOTIMPL;
    FORMATETC formats[2] = {format_of(primary()), format_of(effect_format_)};
    return SHCreateStdEnumFmtEtc(2, formats, out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  CLIPFORMAT primary() const { return text_ ? CF_UNICODETEXT : CF_HDROP; }
  bool offered(const FORMATETC& f) const {
    return (f.cfFormat == primary() || f.cfFormat == effect_format_) && (f.tymed & TYMED_HGLOBAL) != 0 &&
           f.dwAspect == DVASPECT_CONTENT;
  }
  // After the drop the files may still be on their way: waits until the fetch has settled,
  // the drag is cancelled, or the limit has passed. True only for files that arrived.
  bool wait_ready() const {
    if (!ready_) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    while (true) {
      const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      const DragReady::State state = ready_->wait_until(slice);
      if (state != DragReady::State::Pending) return state == DragReady::State::Ready;
      if (drag_flags().cancel.load()) {
        kDndLog.info("the drag was cancelled before the files arrived");
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kDndLog.warn("the dragged files did not arrive in time: nothing dropped");
        return false;
      }
    }
  }

  const std::vector<std::filesystem::path> paths_;
  const std::optional<std::string> text_;
  const DragReadyPtr ready_;
  const CLIPFORMAT effect_format_;
  const std::chrono::milliseconds wait_limit_;
};

class DropSource final : public ComObject<IDropSource> {
 public:
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
    if (escape) return DRAGDROP_S_CANCEL;
    if (drag_flags().cancel.load()) return DRAGDROP_S_CANCEL;
    if ((keys & MK_LBUTTON) != 0) return S_OK;
    drag_flags().dropped.exchange(true);
    return DRAGDROP_S_DROP;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

std::vector<std::filesystem::path> read_hdrop(IDataObject* data) {
  std::vector<std::filesystem::path> paths;
  FORMATETC f = format_of(CF_HDROP);
  STGMEDIUM medium{};
  if (FAILED(data->GetData(&f, &medium))) return paths;
  if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr) {
    auto drop = static_cast<HDROP>(medium.hGlobal);
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      const UINT len = DragQueryFileW(drop, i, nullptr, 0);
      std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
      DragQueryFileW(drop, i, buf.data(), len + 1);
      buf.resize(len);
      if (!buf.empty()) paths.emplace_back(std::move(buf));  // an empty name is no file
    }
  }
  ReleaseStgMedium(&medium);
  return paths;
}

class CatcherDropTarget final : public ComObject<IDropTarget> {
 public:
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    std::vector<std::filesystem::path> paths;
    if (data != nullptr && !drag_flags().armed.load()) paths = read_hdrop(data);
    kDndLog.info("file catcher: a drag came over it ({} file(s))", paths.size());
    if (paths.empty()) {
      if (effect != nullptr) *effect = DROPEFFECT_NONE;
      return S_OK;
    }
    if (effect != nullptr) *effect = DROPEFFECT_COPY;
    if (!drag_flags().files_caught.exchange(true)) send_drag_event(PlatformEvent::FilesCaught{std::move(paths)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    if (effect != nullptr) *effect = drag_flags().files_caught.load() ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject*, DWORD, POINTL, DWORD* effect) override {
    // A drop on the catcher never takes anything.
    if (effect != nullptr) *effect = DROPEFFECT_NONE;
    if (HWND w = g_catcher.load()) ShowWindow(w, SW_HIDE);
    return S_OK;
  }
};

// ---- the windows ----

void move_cursor_to(std::int32_t x, std::int32_t y) {
  const VirtualDesk desk = virtual_desk();
  InputRecord r;
  r.type = InputRecord::Type::Mouse;
  r.dx = normalize_axis(x, desk.x, desk.w);
  r.dy = normalize_axis(y, desk.y, desk.h);
  r.flags = input_flag::kMove | input_flag::kAbsolute | input_flag::kVirtualDesk;
  r.extra = kInjectTag;
  deliver_inputs({&r, 1});
}

void start_catch(HWND window, std::int32_t x, std::int32_t y) {
  drag_flags().files_caught.exchange(false);
  SetWindowPos(window, HWND_TOPMOST, x - 32, y - 32, 64, 64, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  // Moving off the point and back onto it makes the system's drag loop look at the window
  // now under the cursor.
  const Point nudge = catch_nudge_point(x, y);
  move_cursor_to(nudge.x, nudge.y);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  move_cursor_to(x, y);
  SetTimer(window, kTimerNothingCame, 550, nullptr);
  SetTimer(window, kTimerHide, 4000, nullptr);
}

void start_drag_sequence(HWND window, std::int32_t x, std::int32_t y) {
  if (!drag_flags().helper_mode.load()) {
    for (int i = 0; i < 75 && hook_captured(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!drag_button_held_flag().load()) {
      kDndLog.info("the button was released before the files arrived: nothing to drop");
      send_ended(false, false);
      return;
    }
  }
  drag_flags().cancel.exchange(false);
  drag_flags().dropped.exchange(false);
  drag_flags().armed.exchange(true);
  SetWindowPos(window, HWND_TOPMOST, x - 32, y - 32, 64, 64, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  // A press that never arrives (taken by another window, lost by the system) must not leave
  // the module armed, which would refuse every later catch.
  SetTimer(window, kTimerArm, static_cast<UINT>(kDragArmLimit.count()), nullptr);
  press_left_button_at(x, y);
}

void set_drag_image(IDataObject* object, const FileThumb& thumb) {
  const std::size_t w = thumb.width;
  const std::size_t h = thumb.height;
  if (w == 0 || h == 0 || thumb.bgra.size() < w * h * 4) return;
  IDragSourceHelper* helper = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DragDropHelper, nullptr, CLSCTX_INPROC_SERVER, IID_IDragSourceHelper,
                              reinterpret_cast<void**>(&helper)))) {
    return;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(w);
  info.bmiHeader.biHeight = -static_cast<LONG>(h);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (bitmap != nullptr && bits != nullptr) {
    std::memcpy(bits, thumb.bgra.data(), w * h * 4);
    SHDRAGIMAGE image{};
    image.sizeDragImage = SIZE{static_cast<LONG>(w), static_cast<LONG>(h)};
    image.ptOffset = POINT{static_cast<LONG>(w / 2), static_cast<LONG>(h / 2)};
    image.hbmpDragImage = bitmap;
    image.crColorKey = CLR_NONE;
    if (FAILED(helper->InitializeFromBitmap(&image, object))) DeleteObject(bitmap);
  }
  helper->Release();
}

void run_drag(HWND window) {
  KillTimer(window, kTimerArm);
  std::optional<DragRequest> request;
  {
    std::lock_guard lock(g_slot_mu);
    request = std::exchange(g_slot, std::nullopt);
  }
  bool dropped = false;
  bool moved = false;
  if (request) {
    const auto effect_format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"Preferred DropEffect"));
    IDataObject* own = nullptr;
    DWORD allowed = DROPEFFECT_COPY;
    const FileThumb* thumb = nullptr;
    if (auto* files = std::get_if<drag_request::Files>(&*request)) {
      own = new_drag_data_object(files->paths, std::nullopt, files->ready, effect_format);
      allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE;
      if (files->thumb) thumb = &*files->thumb;
    } else {
      own = new_drag_data_object({}, std::get<drag_request::Text>(*request).text, DragReady::ready(), effect_format);
    }
    // The shell's object keeps the formats a drop target sets on it (the effect it performed).
    IDataObject* dragged = nullptr;
    if (FAILED(SHCreateDataObject(nullptr, 0, nullptr, own, IID_IDataObject, reinterpret_cast<void**>(&dragged))) ||
        dragged == nullptr) {
      dragged = own;
      own->AddRef();
    }
    if (thumb != nullptr) set_drag_image(dragged, *thumb);
    IDropSource* source = new_drop_source();
    DWORD effect = 0;
    const HRESULT hr = DoDragDrop(dragged, source, allowed, &effect);
    const std::uint32_t v = read_drop_effect(dragged, L"Logical Performed DropEffect")
                                .or_else([&] { return read_drop_effect(dragged, L"Performed DropEffect"); })
                                .value_or(effect);
    dropped = hr == DRAGDROP_S_DROP && (effect != 0 || v != 0);
    moved = dropped && (v & DROPEFFECT_MOVE) != 0;
    source->Release();
    dragged->Release();
    own->Release();
  }
  drag_flags().armed.exchange(false);
  ShowWindow(window, SW_HIDE);
  send_ended(dropped, moved);
}

LRESULT CALLBACK file_drag_wnd_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case kDndMsgCatch:
      start_catch(window, coord_of(wp), coord_of(static_cast<std::uintptr_t>(lp)));
      return 0;
    case kDndMsgDrag:
      start_drag_sequence(window, coord_of(wp), coord_of(static_cast<std::uintptr_t>(lp)));
      return 0;
    case WM_TIMER:
      KillTimer(window, wp);
      if (wp == kTimerHide) {
        ShowWindow(window, SW_HIDE);
      } else if (wp == kTimerNothingCame && !drag_flags().files_caught.load()) {
        kDndLog.debug("file catcher: nothing came over it");
        ShowWindow(window, SW_HIDE);
        send_drag_event(PlatformEvent::FilesCaught{});
      } else if (wp == kTimerArm && drag_flags().armed.exchange(false)) {
        kDndLog.info("the press that starts the drag never came: nothing to drop");
        ShowWindow(window, SW_HIDE);
        send_ended(false, false);
      }
      return 0;
    case WM_LBUTTONDOWN:
      if (drag_flags().armed.load()) {
        run_drag(window);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

HWND make_window(HINSTANCE module) {
  HWND w = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"TNDL_FileDrag", L"",
                           WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, module, nullptr);
  if (w == nullptr) return nullptr;
  if (!SetLayeredWindowAttributes(w, 0, 1, LWA_ALPHA)) {
    DestroyWindow(w);
    return nullptr;
  }
  return w;
}

void file_drag_thread_main() {
  if (HRESULT hr = OleInitialize(nullptr); FAILED(hr)) {
    kDndLog.warn("dragging files between PCs is off (OLE: {})", error_of(static_cast<DWORD>(hr)));
    settle_windows(WindowsState::Off);
    return;
  }
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = file_drag_wnd_proc;
  wc.hInstance = module;
  wc.lpszClassName = L"TNDL_FileDrag";
  RegisterClassW(&wc);
  HWND catcher = make_window(module);
  HWND drag = catcher != nullptr ? make_window(module) : nullptr;
  if (catcher == nullptr || drag == nullptr) {
    kDndLog.warn("dragging files between PCs is off (no window)");
    settle_windows(WindowsState::Off);
    return;
  }
  IDropTarget* target = new_catcher_drop_target();
  if (HRESULT hr = RegisterDragDrop(catcher, target); FAILED(hr)) {
    target->Release();
    kDndLog.warn("dragging files between PCs is off (drop target: {})", error_of(static_cast<DWORD>(hr)));
    settle_windows(WindowsState::Off);
    return;
  }
  target->Release();  // the registration holds its own reference
  g_catcher.store(catcher);
  g_drag_window.store(drag);
  settle_windows(WindowsState::Up);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

DragFlags& drag_flags() {
  static DragFlags flags;
  return flags;
}

IDataObject* new_drag_data_object(std::vector<std::filesystem::path> paths, std::optional<std::string> text,
                                  DragReadyPtr ready, CLIPFORMAT preferred_effect_format,
                                  std::chrono::milliseconds wait_limit) {
  return new DataObject(std::move(paths), std::move(text), std::move(ready), preferred_effect_format, wait_limit);
}

IDropSource* new_drop_source() { return new DropSource(); }

IDropTarget* new_catcher_drop_target() { return new CatcherDropTarget(); }

std::optional<std::uint32_t> read_drop_effect(IDataObject* object, const wchar_t* format_name) {
  FORMATETC f = format_of(static_cast<CLIPFORMAT>(RegisterClipboardFormatW(format_name)));
  STGMEDIUM medium{};
  if (FAILED(object->GetData(&f, &medium))) return std::nullopt;
  std::optional<std::uint32_t> value;
  if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr && GlobalSize(medium.hGlobal) >= 4) {
    if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(medium.hGlobal))) {
      value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
              (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      GlobalUnlock(medium.hGlobal);
    }
  }
  ReleaseStgMedium(&medium);
  return value;
}

void start_file_drag_thread(EventSender sender) {
  std::call_once(g_sender_once, [&] { g_sender = new EventSender(std::move(sender)); });
  settle_windows(WindowsState::Pending);
  if (auto t = spawn_thread("tndl-dnd", [] { file_drag_thread_main(); })) {
    t->detach();
  } else {
    kDndLog.warn("dragging files between PCs is off ({})", t.error());
    settle_windows(WindowsState::Off);
  }
}

bool wait_file_drag_windows() {
  std::unique_lock lock(g_windows_mu);
  g_windows_cv.wait(lock, [] { return g_windows_state != WindowsState::Pending; });
  return g_windows_state == WindowsState::Up;
}

void post_catch(std::int32_t x, std::int32_t y) {
  if (drag_flags().armed.load()) return;
  HWND catcher = g_catcher.load();
  if (catcher == nullptr) {
    send_drag_event(PlatformEvent::FilesCaught{});
    return;
  }
  PostMessageW(catcher, kDndMsgCatch, wparam_of(x), static_cast<LPARAM>(wparam_of(y)));
}

void post_drag_request(std::int32_t x, std::int32_t y, DragRequest request) {
  {
    std::lock_guard lock(g_slot_mu);
    g_slot = std::move(request);
  }
  HWND drag = g_drag_window.load();
  if (drag == nullptr) {
    send_ended(false, false);
    return;
  }
  PostMessageW(drag, kDndMsgDrag, wparam_of(x), static_cast<LPARAM>(wparam_of(y)));
}

}  // namespace tndl::win
