#include "tndl/win/install/package.hpp"

#include <windows.h>
#include <inspectable.h>

#include <cwchar>
#include <optional>
#include <string>

#include "tndl/win/base/com.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/install/portable/package_logic.hpp"

// The package-name functions of kernel32 (Windows 8 and later), which the mingw-w64 headers
// do not declare.
extern "C" {
LONG WINAPI GetCurrentPackageFullName(UINT32* length, PWSTR name);
LONG WINAPI GetCurrentPackageFamilyName(UINT32* length, PWSTR name);
}

// The interfaces are COM interfaces: released, never deleted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace tndl::win {
namespace {

using PackageHStr = struct PackageHSTRING__*;

// Windows.ApplicationModel.Activation.IActivatedEventArgs
// {CF651713-CD08-4FD8-B697-A281B6544E2E}
constexpr GUID kIidActivatedEventArgs = {0xcf651713, 0xcd08, 0x4fd8, {0xb6, 0x97, 0xa2, 0x81, 0xb6, 0x54, 0x4e, 0x2e}};
struct IActivatedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Kind(INT32* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PreviousExecutionState(INT32* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SplashScreen(IInspectable** screen) = 0;
};

// Windows.ApplicationModel.IAppInstanceStatics
// {9D11E77F-9EA6-47AF-A6EC-46784C5BA254}
constexpr GUID kIidAppInstanceStatics = {0x9d11e77f, 0x9ea6, 0x47af, {0xa6, 0xec, 0x46, 0x78, 0x4c, 0x5b, 0xa2, 0x54}};
struct IAppInstanceStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_RecommendedInstance(IInspectable** instance) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetActivatedEventArgs(IInspectable** args) = 0;
  // FindOrRegisterInstanceForKey, Unregister and GetInstances follow; they are not called.
};

// ActivationKind.StartupTask
constexpr INT32 kStartupTaskActivation = 1020;
constexpr wchar_t kAppInstanceClass[] = L"Windows.ApplicationModel.AppInstance";

using PackageGetFactoryFn = HRESULT(WINAPI*)(PackageHStr, REFIID, void**);
using PackageCreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, PackageHStr*);
using PackageDeleteStringFn = HRESULT(WINAPI*)(PackageHStr);

template <class F>
F combase_function(const char* name) {
  HMODULE module = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The AppInstance class's factory, with the Windows Runtime made usable on this thread when
// it was not.
HRESULT app_instance_statics(IAppInstanceStatics** out) {
  static const auto get = combase_function<PackageGetFactoryFn>("RoGetActivationFactory");
  static const auto create = combase_function<PackageCreateStringFn>("WindowsCreateString");
  static const auto destroy = combase_function<PackageDeleteStringFn>("WindowsDeleteString");
  if (!get || !create || !destroy) return E_NOTIMPL;
  PackageHStr name = nullptr;
  HRESULT hr = create(kAppInstanceClass, static_cast<UINT32>(std::wcslen(kAppInstanceClass)), &name);
  if (FAILED(hr)) return hr;
  hr = get(name, kIidAppInstanceStatics, reinterpret_cast<void**>(out));
  if (hr == CO_E_NOTINITIALIZED) {
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    if (SUCCEEDED(CoIncrementMTAUsage(&cookie))) hr = get(name, kIidAppInstanceStatics, reinterpret_cast<void**>(out));
  }
  destroy(name);
  return hr;
}

std::optional<std::filesystem::path> package_env_folder(const wchar_t* name) {
  auto value = env_value(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

bool compute_packaged() {
  UINT32 length = 0;
  return GetCurrentPackageFullName(&length, nullptr) == ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

bool is_packaged() {
  static const bool packaged = compute_packaged();
  return packaged;
}

bool started_as_startup_task() {
  if (!is_packaged()) return false;
  ComRef<IAppInstanceStatics> statics;
  if (FAILED(app_instance_statics(statics.put())) || !statics) return false;
  ComRef<IInspectable> args;
  if (FAILED(statics->GetActivatedEventArgs(args.put())) || !args) return false;
  ComRef<IActivatedEventArgs> activated;
  if (FAILED(args->QueryInterface(kIidActivatedEventArgs, activated.put_void())) || !activated) return false;
  INT32 kind = 0;
  return SUCCEEDED(activated->get_Kind(&kind)) && kind == kStartupTaskActivation;
}

std::filesystem::path package_folders(const std::filesystem::path& path) {
  if (!is_packaged()) return path;
  UINT32 length = 0;
  (void)GetCurrentPackageFamilyName(&length, nullptr);
  if (!usable_family_length(length)) return path;
  std::wstring family(length, L'\0');
  if (GetCurrentPackageFamilyName(&length, family.data()) != ERROR_SUCCESS) return path;
  family.resize(wcsnlen(family.c_str(), family.size()));
  auto text = from_wide(family);
  if (!text) return path;
  return package_path(path, *text, package_env_folder(L"LOCALAPPDATA"), package_env_folder(L"APPDATA"));
}

}  // namespace tndl::win

#pragma GCC diagnostic pop
