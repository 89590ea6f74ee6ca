// The window's Windows services that are not drawing: the common file dialogs, the clipboard
// for texts the user copies (the office key kept out of monitoring, history and the cloud, and
// taken off again after a minute), and the stand-in network services.

#include <windows.h>
#include <shobjidl.h>

#include <imgui.h>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/com.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/install/network.hpp"

namespace tndl::app::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto kSecretOnClipboard = 60s;
constexpr LogTarget kNativeLog{"tandrel::gui"};

std::optional<std::filesystem::path> item_path(IShellItem* item) {
  PWSTR raw = nullptr;
  if (item == nullptr || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || raw == nullptr) return std::nullopt;
  std::filesystem::path p(raw);
  CoTaskMemFree(raw);
  return p;
}

// The dialogs run on a thread of their own, owned by the main window (which they disable while
// they are open, as a dialog of its own thread would).
std::vector<std::filesystem::path> pick_files(HWND owner, const std::string& title) {
  win::ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  win::ComRef<IFileOpenDialog> dlg;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              dlg.put_void()))) {
    return {};
  }
  FILEOPENDIALOGOPTIONS opts = 0;
  dlg->GetOptions(&opts);
  dlg->SetOptions(opts | FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST);
  const std::wstring t = win::to_wide(title);
  dlg->SetTitle(t.c_str());
  if (dlg->Show(IsWindow(owner) ? owner : nullptr) != S_OK) return {};
  win::ComRef<IShellItemArray> items;
  if (FAILED(dlg->GetResults(items.put()))) return {};
  DWORD n = 0;
  items->GetCount(&n);
  std::vector<std::filesystem::path> out;
  for (DWORD i = 0; i < n; ++i) {
    win::ComRef<IShellItem> item;
    if (SUCCEEDED(items->GetItemAt(i, item.put()))) {
      if (auto p = item_path(item.get())) out.push_back(std::move(*p));
    }
  }
  return out;
}

std::optional<std::filesystem::path> pick_folder(HWND owner, const std::string& title) {
  win::ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  win::ComRef<IFileOpenDialog> dlg;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              dlg.put_void()))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS opts = 0;
  dlg->GetOptions(&opts);
  dlg->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  if (!title.empty()) {
    const std::wstring t = win::to_wide(title);
    dlg->SetTitle(t.c_str());
  }
  if (dlg->Show(IsWindow(owner) ? owner : nullptr) != S_OK) return std::nullopt;
  win::ComRef<IShellItem> item;
  if (FAILED(dlg->GetResult(item.put()))) return std::nullopt;
  return item_path(item.get());
}

std::optional<std::filesystem::path> save_file(HWND owner, const std::string& title, const std::string& proposed,
                                               const std::optional<std::filesystem::path>& start) {
  win::ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  win::ComRef<IFileSaveDialog> dlg;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              dlg.put_void()))) {
    return std::nullopt;
  }
  const std::wstring t = win::to_wide(title);
  const std::wstring name = win::to_wide(proposed);
  dlg->SetTitle(t.c_str());
  dlg->SetFileName(name.c_str());
  const COMDLG_FILTERSPEC filter{L"Text", L"*.txt"};
  dlg->SetFileTypes(1, &filter);
  dlg->SetDefaultExtension(L"txt");
  if (start) {
    win::ComRef<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(start->wstring().c_str(), nullptr, IID_IShellItem,
                                              folder.put_void()))) {
      dlg->SetFolder(folder.get());
    }
  }
  if (dlg->Show(IsWindow(owner) ? owner : nullptr) != S_OK) return std::nullopt;
  win::ComRef<IShellItem> item;
  if (FAILED(dlg->GetResult(item.put()))) return std::nullopt;
  return item_path(item.get());
}

// Puts the text on the clipboard; with `secret`, marked so that clipboard watchers (this
// program's sharing among them), Windows' clipboard history and its cloud clipboard leave it
// alone. Answers the clipboard's sequence number after the change, 0 when it failed.
std::uint32_t put_text(HWND hwnd, const std::string& text, bool secret) {
  const std::wstring w = win::to_wide(text);
  if (!OpenClipboard(hwnd)) return 0;
  EmptyClipboard();
  bool ok = false;
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t))) {
    if (void* p = GlobalLock(mem)) {
      std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
      GlobalUnlock(mem);
      ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    }
    if (!ok) GlobalFree(mem);
  }
  if (ok && secret) {
    const auto put_dword = [](const wchar_t* format, DWORD value) {
      if (HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD))) {
        if (void* p = GlobalLock(m)) {
          std::memcpy(p, &value, sizeof value);
          GlobalUnlock(m);
          if (SetClipboardData(RegisterClipboardFormatW(format), m) != nullptr) return;
        }
        GlobalFree(m);
      }
    };
    put_dword(L"ExcludeClipboardContentFromMonitorProcessing", 0);
    put_dword(L"CanIncludeInClipboardHistory", 0);
    put_dword(L"CanUploadToCloudClipboard", 0);
  }
  CloseClipboard();
  return ok ? static_cast<std::uint32_t>(GetClipboardSequenceNumber()) : 0;
}

}  // namespace

FileDialogs native_file_dialogs(HWND owner) {
  FileDialogs d;
  d.files = [owner](const std::string& title) { return pick_files(owner, title); };
  d.folder = [owner](const std::string& title) { return pick_folder(owner, title); };
  d.save = [owner](const std::string& title, const std::string& proposed,
                   const std::optional<std::filesystem::path>& start) { return save_file(owner, title, proposed, start); };
  return d;
}

struct App::OpenDialog {
  std::mutex mu;
  std::optional<DialogAnswer> answer;  // set when the dialog closed
};

void App::ask_dialog(std::function<DialogAnswer()> ask) {
  if (open_dialog_) return;
  auto open = std::make_shared<OpenDialog>();
  auto wake = viewport_.repaint_hook();
  auto run = [open, ask = std::move(ask), wake]() mutable {
    DialogAnswer answer = ask();
    {
      std::lock_guard lock(open->mu);
      open->answer = std::move(answer);
    }
    wake();
  };
  if (auto st = spawn_detached_thread("tndl-dialog", std::move(run)); !st) {
    kNativeLog.warn("the dialog could not be opened: {}", st.error());
    return;
  }
  open_dialog_ = std::move(open);
}

void App::take_dialog_answer() {
  if (!open_dialog_) return;
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lock(open_dialog_->mu);
    answer = std::move(open_dialog_->answer);
  }
  if (!answer) return;
  open_dialog_.reset();
  if (*answer) (*answer)(*this);
}

NetworkServices native_network_services() {
  NetworkServices s;
  s.check = [](std::uint16_t port) -> std::expected<PublicNetworkFinding, std::string> {
    auto found = win::public_network_check(current_executable().value_or(std::filesystem::path()), port);
    if (!found) return std::unexpected(found.error().text());
    return PublicNetworkFinding{std::move(found->names), std::move(found->ids), found->blocked};
  };
  s.make_private =
      [](std::vector<std::array<std::uint8_t, 16>> ids) -> std::expected<std::vector<std::string>, std::string> {
    auto made = win::make_network_private(ids);
    if (!made) return std::unexpected(made.error().text());
    return std::move(*made);
  };
  s.open_settings = [] { win::open_network_settings(); };
  return s;
}

void App::copy_text(const std::string& text) { (void)put_text(viewport_.handle(), text, false); }

void App::copy_secret(const std::string& text) {
  if (const std::uint32_t seq = put_text(viewport_.handle(), text, true); seq != 0) {
    secret_on_clipboard = std::pair{std::chrono::steady_clock::now(), seq};
  }
}

void App::take_secret_off_clipboard(bool now) {
  if (!secret_on_clipboard) return;
  const auto [when, seq] = *secret_on_clipboard;
  if (static_cast<std::uint32_t>(GetClipboardSequenceNumber()) != seq) {
    secret_on_clipboard.reset();  // something else was copied since: it stays
    return;
  }
  if (!now && std::chrono::steady_clock::now() - when < kSecretOnClipboard) return;
  // The clipboard may be held by another program for a moment; on the way out a few tries.
  for (int attempt = 0; attempt < (now ? 5 : 1); ++attempt) {
    if (attempt > 0) Sleep(20);
    HWND owner = IsWindow(viewport_.handle()) ? viewport_.handle() : nullptr;  // closed on the way out
    if (!OpenClipboard(owner)) continue;
    if (static_cast<std::uint32_t>(GetClipboardSequenceNumber()) == seq) EmptyClipboard();
    CloseClipboard();
    secret_on_clipboard.reset();
    return;
  }
}

void ask_files_for(App& app, NodeId node, const std::string& name) {
  app.ask_dialog([files = app.dialogs.files, title = fmt::format("Send files to {}", name), node]() -> DialogAnswer {
    return [paths = files(title), node](App& a) mutable { send_chosen_files(a, node, std::move(paths)); };
  });
}

void ask_folder_for(App& app, NodeId node, const std::string& name) {
  app.ask_dialog([folder = app.dialogs.folder, title = fmt::format("Send a folder to {}", name), node]() -> DialogAnswer {
    return [chosen = folder(title), node](App& a) {
      if (chosen) send_chosen_files(a, node, {*chosen});
    };
  });
}

void send_chosen_files(App& app, NodeId node, std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return;
  app.send(Command::SendFiles{node, std::move(paths)});
  app.page = Page::Transfers;
}

}  // namespace tndl::app::gui
