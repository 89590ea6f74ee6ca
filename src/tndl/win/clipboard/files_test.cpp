// The Recycle Bin and file pictures under Windows (Wine), where the shell offers them: moved
// files go to the Recycle Bin all together or not at all, and a file's picture is bounded,
// opaque when its icon has no alpha, and never waited for beyond its time.

#include <gtest/gtest.h>

#include <windows.h>
#include <shobjidl.h>

#include <fstream>
#include <vector>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"
#include "tndl/win/clipboard/files.hpp"
#include "tndl/win/clipboard/shellwork.hpp"

namespace tndl::win {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Whether this system has the shell's file operation at all.
bool has_file_operation() {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IFileOperation* op = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOperation,
                                      reinterpret_cast<void**>(&op));
  if (op != nullptr) op->Release();
  return SUCCEEDED(hr);
}

std::vector<std::filesystem::path> three_files(const testing::ScratchDir& dir) {
  std::vector<std::filesystem::path> files;
  for (const char* name : {"a.txt", "b.txt", "c \xC3\xA9.txt"}) {
    files.push_back(dir / std::filesystem::u8path(name));
    std::ofstream(files.back()) << name;
  }
  return files;
}

// The work of an app whose rights are the user's, done in its own process (Wine runs every
// process elevated).
const ShellWorkRoutes kNotElevated{[] { return false; }};

TEST(RecycleTest, OneMissingFileKeepsAllOfThemHere) {
  testing::ScratchDir dir;
  auto files = three_files(dir);
  std::filesystem::remove(files[1]);
  LogCapture log;
  recycle_moved_files(files, kNotElevated);
  EXPECT_TRUE(std::filesystem::exists(files[0]));
  EXPECT_TRUE(std::filesystem::exists(files[2]));
  const auto warn = log.messages(Level::Warn, "tndl_win::files");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("the moved files could not go to the Recycle Bin ("));
  EXPECT_TRUE(warn[0].ends_with("): they stay here too"));
}

TEST(RecycleTest, MovedFilesGoToTheRecycleBin) {
  if (!has_file_operation()) GTEST_SKIP() << "this system has no shell file operation";
  testing::ScratchDir dir;
  const auto files = three_files(dir);
  LogCapture log;
  recycle_moved_files(files, kNotElevated);
  const auto warn = log.messages(Level::Warn, "tndl_win::files");
  if (!warn.empty() && warn[0].find(std::to_string(static_cast<int>(E_NOTIMPL))) != std::string::npos) {
    // The system has the operation but cannot perform it: nothing may be lost meanwhile.
    for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    GTEST_SKIP() << "this system's shell file operation is not implemented: " << warn[0];
  }
  EXPECT_EQ(log.count(Level::Info, "3 moved file(s) went to the Recycle Bin here"), 1) << (warn.empty() ? "" : warn[0]);
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

// A stand-in for the shell's file operation on a drive with or without a Recycle Bin: before
// each delete it tells the watching sink whether the item would be recycled, as the shell
// does, and unless the sink refuses it recycles the item (into `bin`) or deletes it outright.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class StandInFileOperation final : public IFileOperation {
 public:
  bool has_bin = false;
  std::filesystem::path bin;
  DWORD flags = 0;
  int advised = 0;
  int unadvised = 0;

  ~StandInFileOperation() {
    for (auto* item : items_) item->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IFileOperation) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Advise(IFileOperationProgressSink* sink, DWORD* cookie) override {
    sink_ = sink;
    *cookie = 7;
    ++advised;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    if (cookie != 7) return E_INVALIDARG;
    sink_ = nullptr;
    ++unadvised;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOperationFlags(DWORD f) override {
    flags = f;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteItem(IShellItem* item, IFileOperationProgressSink*) override {
    item->AddRef();
    items_.push_back(item);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PerformOperations() override {
    const DWORD item_flags = has_bin ? TSF_DELETE_RECYCLE_IF_POSSIBLE : 0;
    for (auto* item : items_) {
      if (sink_ && FAILED(sink_->PreDeleteItem(item_flags, item))) {
        aborted_ = TRUE;
        continue;
      }
      wchar_t* name = nullptr;
      if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) return E_FAIL;
      const std::filesystem::path path(name);
      CoTaskMemFree(name);
      if (has_bin) {
        std::filesystem::rename(path, bin / path.filename());
      } else {
        std::filesystem::remove(path);
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAnyOperationsAborted(BOOL* aborted) override {
    *aborted = aborted_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProgressMessage(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProgressDialog(IOperationsProgressDialog*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProperties(IPropertyChangeArray*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOwnerWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ApplyPropertiesToItem(IShellItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ApplyPropertiesToItems(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RenameItem(IShellItem*, LPCWSTR, IFileOperationProgressSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RenameItems(IUnknown*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveItem(IShellItem*, IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveItems(IUnknown*, IShellItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyItem(IShellItem*, IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyItems(IUnknown*, IShellItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteItems(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewItem(IShellItem*, DWORD, LPCWSTR, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }

 private:
  IFileOperationProgressSink* sink_ = nullptr;
  std::vector<IShellItem*> items_;
  BOOL aborted_ = FALSE;
};
#pragma GCC diagnostic pop

TEST(RecycleTest, WhatNoRecycleBinTakesStaysInsteadOfBeingDeletedOutright) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  testing::ScratchDir dir;
  const auto files = three_files(dir);
  std::filesystem::create_directories(dir / "bin");

  StandInFileOperation no_bin;
  const Status refused = recycle_paths(no_bin, files);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("the Recycle Bin cannot take ")) << refused.error().text();
  EXPECT_TRUE(refused.error().text().ends_with("a.txt")) << refused.error().text();
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(no_bin.flags, 0x80454u);
  EXPECT_EQ(no_bin.unadvised, 1);

  StandInFileOperation with_bin;
  with_bin.has_bin = true;
  with_bin.bin = dir / "bin";
  ASSERT_TRUE(recycle_paths(with_bin, files).has_value());
  for (const auto& f : files) {
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE(std::filesystem::exists(dir / "bin" / f.filename())) << f;
  }
}

TEST(ThumbnailTest, PicturesAreBoundedAndMissingFilesHaveNone) {
  testing::ScratchDir dir;
  const auto file = dir / "picture.txt";
  std::ofstream(file) << "x";
  EXPECT_FALSE(make_file_thumbnail(dir / "missing.txt"));
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (auto thumb = make_file_thumbnail(file)) {
    EXPECT_GE(thumb->width, 1);
    EXPECT_LE(thumb->width, 256);
    EXPECT_GE(thumb->height, 1);
    EXPECT_LE(thumb->height, 256);
    ASSERT_EQ(thumb->bgra.size(), std::size_t{thumb->width} * thumb->height * 4);
    bool any_alpha = false;
    for (std::size_t i = 3; i < thumb->bgra.size(); i += 4) any_alpha = any_alpha || thumb->bgra[i] != 0;
    EXPECT_TRUE(any_alpha);  // an icon without alpha comes back opaque
    // Through its own thread, with time enough, the same picture comes back.
    EXPECT_EQ(file_thumbnail_within(file, 5s), thumb);
  }
  // No time at all: none, unless the picture was made before the caller looked (a busy
  // machine can keep the caller waiting that long); the late picture does no harm.
  const auto quick = file_thumbnail_within(file, 0ms);
  EXPECT_TRUE(!quick || quick == make_file_thumbnail(file));
  EXPECT_FALSE(file_thumbnail_within(dir / "missing.txt", 5s));
}

}  // namespace
}  // namespace tndl::win
