#include "tndl/win/clipboard/files.hpp"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

// FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI | FOFX_RECYCLEONDELETE: no
// window of any kind, and every file stays restorable.
constexpr DWORD kRecycleFlags = 0x80454;

template <class T>
struct ComRelease {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// Watches the operation for items that would not go to the Recycle Bin: the shell says so
// before it deletes each item, and an item it would delete outright is refused, so it stays.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RecycleOnly final : public IFileOperationProgressSink {
 public:
  // The first item refused, for the error text.
  std::optional<std::string> refused;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IFileOperationProgressSink) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of the one call that uses it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem* item) override {
    if ((flags & TSF_DELETE_RECYCLE_IF_POSSIBLE) != 0) return S_OK;
    if (!refused) refused = item_name(item);
    return E_ABORT;
  }
  HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }

 private:
  static std::string item_name(IShellItem* item) {
    wchar_t* name = nullptr;
    if (item == nullptr || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return "an item";
    std::string text = from_wide_lossy(name);
    CoTaskMemFree(name);
    return text;
  }
};
#pragma GCC diagnostic pop

std::mutex g_observer_mu;
std::function<void()> g_shell_work_observer;

void shell_work_begins() {
  std::function<void()> observer;
  {
    std::lock_guard lock(g_observer_mu);
    observer = g_shell_work_observer;
  }
  if (observer) observer();
}

Status recycle_all(const std::vector<std::filesystem::path>& paths) {
  shell_work_begins();
  IFileOperation* raw = nullptr;
  if (HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOperation,
                                    reinterpret_cast<void**>(&raw));
      FAILED(hr)) {
    return fail(error_of(static_cast<DWORD>(hr)));
  }
  ComPtr<IFileOperation> op(raw);
  return recycle_paths(*op, paths);
}

// The answer of one picture request: the worker puts one value, the waiter may have gone.
struct ThumbAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<FileThumb> thumb;
};

}  // namespace

std::wstring wide_path(const std::filesystem::path& path) { return path.native(); }

Status recycle_paths(IFileOperation& op, const std::vector<std::filesystem::path>& paths) {
  if (HRESULT hr = op.SetOperationFlags(kRecycleFlags); FAILED(hr)) return fail(error_of(static_cast<DWORD>(hr)));
  RecycleOnly watch;
  DWORD cookie = 0;
  if (HRESULT hr = op.Advise(&watch, &cookie); FAILED(hr)) return fail(error_of(static_cast<DWORD>(hr)));
  const auto result = [&]() -> Status {
    for (const auto& p : paths) {
      const std::wstring w = wide_path(p);
      IShellItem* item = nullptr;
      if (HRESULT hr = SHCreateItemFromParsingName(w.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&item));
          FAILED(hr)) {
        return fail(error_of(static_cast<DWORD>(hr)));
      }
      const HRESULT hr = op.DeleteItem(item, nullptr);
      item->Release();
      if (FAILED(hr)) return fail(error_of(static_cast<DWORD>(hr)));
    }
    const HRESULT performed = op.PerformOperations();
    if (watch.refused) return fail(fmt::format("the Recycle Bin cannot take {}", *watch.refused));
    if (FAILED(performed)) return fail(error_of(static_cast<DWORD>(performed)));
    BOOL aborted = FALSE;
    if (SUCCEEDED(op.GetAnyOperationsAborted(&aborted)) && aborted) return fail("the operation was stopped");
    return {};
  }();
  op.Unadvise(cookie);
  return result;
}

Status recycle_here(const std::vector<std::filesystem::path>& paths) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The shell's own threads may not keep a borrowed right: this runs only in a process whose own
  // rights are the user's (shell_work_place). The user's rights on this thread come on top of
  // that, changing nothing there.
  const Status recycled = [&]() -> Status {
    const UserRights rights;
    if (!rights.status()) return rights.status();
    return recycle_all(paths);
  }();
  CoUninitialize();
  return recycled;
}

std::optional<FileThumb> make_file_thumbnail(const std::filesystem::path& path) {
  // A file the user named: its picture is read with the user's own rights.
  const UserRights rights;
  if (!rights.status()) return std::nullopt;
  shell_work_begins();
  const std::wstring w = wide_path(path);
  IShellItemImageFactory* raw = nullptr;
  if (FAILED(SHCreateItemFromParsingName(w.c_str(), nullptr, IID_IShellItemImageFactory,
                                         reinterpret_cast<void**>(&raw)))) {
    return std::nullopt;
  }
  ComPtr<IShellItemImageFactory> factory(raw);
  HBITMAP bitmap = nullptr;
  const SIZE size{96, 96};
  if (FAILED(factory->GetImage(size, SIIGBF_INCACHEONLY, &bitmap)) &&
      FAILED(factory->GetImage(size, SIIGBF_ICONONLY, &bitmap))) {
    return std::nullopt;
  }
  UniqueBitmap owned(bitmap);
  BITMAP bm{};
  if (GetObjectW(bitmap, sizeof bm, &bm) == 0) return std::nullopt;
  const LONG width = bm.bmWidth;
  const LONG height = bm.bmHeight < 0 ? -bm.bmHeight : bm.bmHeight;
  if (width < 1 || width > 256 || height < 1 || height > 256) return std::nullopt;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  FileThumb thumb;
  thumb.width = static_cast<std::uint16_t>(width);
  thumb.height = static_cast<std::uint16_t>(height);
  thumb.bgra.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), thumb.bgra.data(), &info, DIB_RGB_COLORS);
  DeleteDC(dc);
  if (lines == 0) return std::nullopt;
  bool any_alpha = false;
  for (std::size_t i = 3; i < thumb.bgra.size(); i += 4) any_alpha = any_alpha || thumb.bgra[i] != 0;
  if (!any_alpha) {
    for (std::size_t i = 3; i < thumb.bgra.size(); i += 4) thumb.bgra[i] = 255;
  }
  return thumb;
}

std::optional<FileThumb> thumbnail_here(const std::filesystem::path& path) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto thumb = make_file_thumbnail(path);
  CoUninitialize();
  return thumb;
}

std::optional<FileThumb> file_thumbnail_within(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto answer = std::make_shared<ThumbAnswer>();
  auto started = spawn_detached_thread("tndl-thumb", [answer, path] {
    auto thumb = thumbnail_here(path);
    {
      std::lock_guard lock(answer->mu);
      answer->thumb = std::move(thumb);
      answer->done = true;
    }
    answer->cv.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(answer->mu);
  if (!answer->cv.wait_until(lock, deadline, [&] { return answer->done; })) return std::nullopt;
  return std::move(answer->thumb);
}

namespace files_detail {
void set_shell_work_observer(std::function<void()> observer) {
  std::lock_guard lock(g_observer_mu);
  g_shell_work_observer = std::move(observer);
}
}  // namespace files_detail

}  // namespace tndl::win
