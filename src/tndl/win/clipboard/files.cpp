#include "tndl/win/clipboard/files.hpp"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/system/win_util.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kFilesLog{"tndl_win::files"};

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

Status recycle_all(const std::vector<std::filesystem::path>& paths) {
  IFileOperation* raw = nullptr;
  if (HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOperation,
                                    reinterpret_cast<void**>(&raw));
      FAILED(hr)) {
    return fail(error_of(static_cast<DWORD>(hr)));
  }
  ComPtr<IFileOperation> op(raw);
  if (HRESULT hr = op->SetOperationFlags(kRecycleFlags); FAILED(hr)) return fail(error_of(static_cast<DWORD>(hr)));
  for (const auto& p : paths) {
    const std::wstring w = wide_path(p);
    IShellItem* item = nullptr;
    if (HRESULT hr = SHCreateItemFromParsingName(w.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&item));
        FAILED(hr)) {
      return fail(error_of(static_cast<DWORD>(hr)));
    }
    const HRESULT hr = op->DeleteItem(item, nullptr);
    item->Release();
    if (FAILED(hr)) return fail(error_of(static_cast<DWORD>(hr)));
  }
  if (HRESULT hr = op->PerformOperations(); FAILED(hr)) return fail(error_of(static_cast<DWORD>(hr)));
  BOOL aborted = FALSE;
  if (SUCCEEDED(op->GetAnyOperationsAborted(&aborted)) && aborted) return fail("the operation was stopped");
  return {};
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

void recycle_moved_files(std::vector<std::filesystem::path> paths) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (auto st = recycle_all(paths); !st) {
    kFilesLog.warn("the moved files could not go to the Recycle Bin ({}): they stay here too", st.error());
  } else {
    kFilesLog.info("{} moved file(s) went to the Recycle Bin here", paths.size());
  }
  CoUninitialize();
}

std::optional<FileThumb> make_file_thumbnail(const std::filesystem::path& path) {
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

std::optional<FileThumb> file_thumbnail_within(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto answer = std::make_shared<ThumbAnswer>();
  auto started = spawn_detached_thread("tndl-thumb", [answer, path] {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto thumb = make_file_thumbnail(path);
    CoUninitialize();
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

}  // namespace tndl::win
