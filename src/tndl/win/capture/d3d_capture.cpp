#include "tndl/win/capture/d3d_capture.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/capture/winrt_capture.hpp"

namespace tndl::win {
namespace {

// From the system folder only: a library of the same name planted beside the program or in a
// folder of the search path would run with the program's rights.
template <class F>
F system_function(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

using D3D11CreateDeviceFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*,
                                             UINT, UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);
using CreateDxgiFactory1Fn = HRESULT(WINAPI*)(REFIID, void**);
using CreateWinrtDeviceFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);
using RoInitializeFn = HRESULT(WINAPI*)(int);
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(winrt::HStr, REFIID, void**);
using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, winrt::HStr*);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(winrt::HStr);

D3D11CreateDeviceFn d3d11_create_device() {
  static const auto fn = system_function<D3D11CreateDeviceFn>(L"d3d11.dll", "D3D11CreateDevice");
  return fn;
}

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

// A Windows Runtime string, deleted when it goes.
class HString {
 public:
  explicit HString(const wchar_t* text) {
    static const auto create = system_function<WindowsCreateStringFn>(L"combase.dll", "WindowsCreateString");
    if (create) create(text, static_cast<UINT32>(std::wcslen(text)), &s_);
  }
  ~HString() {
    static const auto del = system_function<WindowsDeleteStringFn>(L"combase.dll", "WindowsDeleteString");
    if (s_ && del) del(s_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  winrt::HStr get() const { return s_; }

 private:
  winrt::HStr s_ = nullptr;
};

HRESULT activation_factory(const wchar_t* class_name, REFIID iid, void** out) {
  static const auto get = system_function<RoGetActivationFactoryFn>(L"combase.dll", "RoGetActivationFactory");
  if (!get) return kNotFound;
  HString name(class_name);
  if (!name.get()) return E_OUTOFMEMORY;
  return get(name.get(), iid, out);
}

// The parked device and its lock.
std::mutex g_prepared_mu;
ComRef<ID3D11Device> g_prepared;

}  // namespace

Error hr_error(HRESULT hr) {
  std::string message = system_message(hr);
  while (!message.empty() && message.back() == '.') message.pop_back();
  if (message.empty()) message = fmt::format("system error 0x{:08x}", static_cast<std::uint32_t>(hr));
  return Error(message);
}

void ro_initialize() {
  static const auto init = system_function<RoInitializeFn>(L"combase.dll", "RoInitialize");
  if (init) init(1 /* RO_INIT_MULTITHREADED */);
}

std::vector<MonitorHandle> monitor_handles() {
  struct Entry {
    MonitorHandle m;
    bool primary;
  };
  std::vector<Entry> entries;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM param) -> BOOL {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (GetMonitorInfoW(monitor, &mi)) {
          const RECT& r = mi.rcMonitor;
          reinterpret_cast<std::vector<Entry>*>(param)->push_back(
              {{monitor, {r.left, r.top, r.right - r.left, r.bottom - r.top}}, (mi.dwFlags & MONITORINFOF_PRIMARY) != 0});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&entries));
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.m.rect.x != b.m.rect.x) return a.m.rect.x < b.m.rect.x;
    return a.m.rect.y < b.m.rect.y;
  });
  std::vector<MonitorHandle> out;
  for (const auto& e : entries) out.push_back(e.m);
  return out;
}

Result<ComRef<ID3D11Device>> create_d3d11_device() {
  auto create = d3d11_create_device();
  if (!create) return fail(hr_error(kNotFound));
  ComRef<ID3D11Device> device;
  const HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                            D3D11_SDK_VERSION, device.put(), nullptr, nullptr);
  if (FAILED(hr)) return fail(hr_error(hr));
  if (!device) return fail("no Direct3D device");
  return device;
}

void spawn_d3d_thread() {
  (void)spawn_detached_thread("tndl-d3d", [] {
    auto device = create_d3d11_device();
    if (!device) return;
    std::lock_guard lock(g_prepared_mu);
    g_prepared = std::move(*device);  // a device parked before is released
  });
}

Result<ComRef<ID3D11Device>> take_prepared_device() {
  ComRef<ID3D11Device> device;
  {
    std::lock_guard lock(g_prepared_mu);
    device = std::move(g_prepared);
  }
  spawn_d3d_thread();
  if (device) return device;
  return create_d3d11_device();
}

Result<DuplicationDevice> d3d_device_for_monitor(std::size_t index) {
  const auto monitors = monitor_handles();
  if (index >= monitors.size()) return fail("no such screen");
  const HMONITOR monitor = monitors[index].handle;
  static const auto create_factory = system_function<CreateDxgiFactory1Fn>(L"dxgi.dll", "CreateDXGIFactory1");
  auto create_device = d3d11_create_device();
  if (!create_factory || !create_device) return fail(hr_error(kNotFound));
  ComRef<IDXGIFactory1> factory;
  if (HRESULT hr = create_factory(__uuidof(IDXGIFactory1), factory.put_void()); FAILED(hr)) return fail(hr_error(hr));

  ComRef<IDXGIAdapter1> adapter;
  ComRef<IDXGIOutput> output;
  RECT desktop{};
  for (UINT a = 0;; ++a) {
    if (FAILED(factory->EnumAdapters1(a, adapter.put()))) {
      return fail("the monitor is not among the graphics card outputs");
    }
    for (UINT o = 0; !output; ++o) {
      ComRef<IDXGIOutput> candidate;
      if (FAILED(adapter->EnumOutputs(o, candidate.put()))) break;
      DXGI_OUTPUT_DESC desc{};
      if (SUCCEEDED(candidate->GetDesc(&desc)) && desc.Monitor == monitor) {
        desktop = desc.DesktopCoordinates;
        output = std::move(candidate);
      }
    }
    if (output) break;
  }

  DuplicationDevice d;
  const HRESULT hr = create_device(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, d.device.put(), nullptr, d.context.put());
  if (FAILED(hr)) return fail(hr_error(hr));
  if (!d.device) return fail("no Direct3D device");
  if (!d.context) return fail("no Direct3D context");
  ComRef<IDXGIOutput1> output1;
  if (HRESULT q = output->QueryInterface(__uuidof(IDXGIOutput1), output1.put_void()); FAILED(q)) return fail(hr_error(q));
  if (HRESULT dup = output1->DuplicateOutput(d.device.get(), d.duplication.put()); FAILED(dup)) {
    return fail(hr_error(dup));
  }
  DXGI_OUTDUPL_DESC desc{};
  d.duplication->GetDesc(&desc);
  if (desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED && desc.Rotation != DXGI_MODE_ROTATION_IDENTITY) {
    return fail(ErrorKind::Unsupported, "the monitor is turned (rotated)");
  }
  d.origin_x = desktop.left;
  d.origin_y = desktop.top;
  return d;
}

Status ensure_staging(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& source, ComRef<ID3D11Texture2D>& staging,
                      std::uint32_t& width, std::uint32_t& height) {
  if (staging && width == source.Width && height == source.Height) return {};
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = source.Width;
  desc.Height = source.Height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = source.Format;
  desc.SampleDesc = source.SampleDesc;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComRef<ID3D11Texture2D> made;
  if (HRESULT hr = device->CreateTexture2D(&desc, nullptr, made.put()); FAILED(hr)) return fail(hr_error(hr));
  if (!made) return fail("no staging texture");
  staging = std::move(made);
  width = source.Width;
  height = source.Height;
  return {};
}

// ----- Windows.Graphics.Capture -----------------------------------------------------------

namespace {

class WgcSessionImpl final : public WgcSession {
 public:
  ComRef<ID3D11Device> device;
  ComRef<ID3D11DeviceContext> context;
  ComRef<winrt::IDirect3DDevice> winrt_device;
  ComRef<winrt::IDirect3D11CaptureFramePool> frame_pool;
  ComRef<winrt::IGraphicsCaptureSession> session;
  std::int32_t pool_width = 0;
  std::int32_t pool_height = 0;
  ComRef<ID3D11Texture2D> staging;
  std::uint32_t staging_width = 0;
  std::uint32_t staging_height = 0;

  Result<std::optional<Picture>> read() override {
    ComRef<winrt::IDirect3D11CaptureFrame> frame;
    for (;;) {  // only the newest queued frame is read
      ComRef<winrt::IDirect3D11CaptureFrame> next;
      if (FAILED(frame_pool->TryGetNextFrame(next.put())) || !next) break;
      frame = std::move(next);
    }
    if (!frame) return std::nullopt;
    winrt::SizeInt32 content{};
    frame->get_ContentSize(&content);
    ComRef<IInspectable> surface;
    if (HRESULT hr = frame->get_Surface(surface.put()); FAILED(hr)) return fail(hr_error(hr));
    ComRef<winrt::IDirect3DDxgiInterfaceAccess> access;
    if (HRESULT hr = surface->QueryInterface(winrt::kIidDirect3DDxgiInterfaceAccess, access.put_void()); FAILED(hr)) {
      return fail(hr_error(hr));
    }
    ComRef<ID3D11Texture2D> texture;
    if (HRESULT hr = access->GetInterface(__uuidof(ID3D11Texture2D), texture.put_void()); FAILED(hr)) {
      return fail(hr_error(hr));
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    const auto w = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(content.width, 0)), desc.Width);
    const auto h = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(content.height, 0)), desc.Height);
    if ((content.width != pool_width || content.height != pool_height) && content.width > 0 && content.height > 0) {
      if (HRESULT hr = frame_pool->Recreate(winrt_device.get(), winrt::kB8G8R8A8, 2, content); FAILED(hr)) {
        return fail(hr_error(hr));
      }
      pool_width = content.width;
      pool_height = content.height;
    }
    if (w == 0 || h == 0) return Picture(take_frame_buffer(0), 0, 0);
    if (auto made = ensure_staging(device.get(), desc, staging, staging_width, staging_height); !made) {
      return fail(made.error());
    }
    context->CopyResource(staging.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (HRESULT hr = context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) return fail(hr_error(hr));
    const std::size_t row = std::size_t{w} * 4;
    FrameBuffer out = take_frame_buffer(row * h);
    out.resize(row * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::memcpy(out.data() + row * y, static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{mapped.RowPitch} * y,
                  row);
    }
    context->Unmap(staging.get(), 0);
    return Picture(std::move(out), w, h);
  }
};

Result<std::unique_ptr<WgcSession>> start_wgc_session(winrt::IGraphicsCaptureItem* item, bool with_cursor) {
  ro_initialize();
  auto device = take_prepared_device();
  if (!device) return fail(device.error());
  auto s = std::make_unique<WgcSessionImpl>();
  s->device = std::move(*device);
  s->device->GetImmediateContext(s->context.put());
  ComRef<IDXGIDevice> dxgi;
  if (HRESULT hr = s->device->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void()); FAILED(hr)) {
    return fail(hr_error(hr));
  }
  static const auto wrap =
      system_function<CreateWinrtDeviceFn>(L"d3d11.dll", "CreateDirect3D11DeviceFromDXGIDevice");
  if (!wrap) return fail(hr_error(kNotFound));
  ComRef<IInspectable> inspectable;
  if (HRESULT hr = wrap(dxgi.get(), inspectable.put()); FAILED(hr)) return fail(hr_error(hr));
  if (HRESULT hr = inspectable->QueryInterface(winrt::kIidDirect3DDevice, s->winrt_device.put_void()); FAILED(hr)) {
    return fail(hr_error(hr));
  }
  winrt::SizeInt32 size{};
  if (HRESULT hr = item->get_Size(&size); FAILED(hr)) return fail(hr_error(hr));
  ComRef<winrt::IDirect3D11CaptureFramePoolStatics2> statics;
  if (HRESULT hr = activation_factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                                      winrt::kIidDirect3D11CaptureFramePoolStatics2, statics.put_void());
      FAILED(hr)) {
    return fail(hr_error(hr));
  }
  if (HRESULT hr = statics->CreateFreeThreaded(s->winrt_device.get(), winrt::kB8G8R8A8, 2, size, s->frame_pool.put());
      FAILED(hr)) {
    return fail(hr_error(hr));
  }
  if (HRESULT hr = s->frame_pool->CreateCaptureSession(item, s->session.put()); FAILED(hr)) return fail(hr_error(hr));
  ComRef<winrt::IGraphicsCaptureSession2> second;
  if (SUCCEEDED(s->session->QueryInterface(winrt::kIidGraphicsCaptureSession2, second.put_void()))) {
    second->put_IsCursorCaptureEnabled(with_cursor);
  }
  ComRef<winrt::IGraphicsCaptureSession3> third;
  if (SUCCEEDED(s->session->QueryInterface(winrt::kIidGraphicsCaptureSession3, third.put_void()))) {
    third->put_IsBorderRequired(false);
  }
  if (HRESULT hr = s->session->StartCapture(); FAILED(hr)) return fail(hr_error(hr));
  s->pool_width = size.width;
  s->pool_height = size.height;
  return std::unique_ptr<WgcSession>(std::move(s));
}

template <class Make>
Result<std::unique_ptr<WgcSession>> session_for(Make make, bool with_cursor) {
  ro_initialize();
  ComRef<winrt::IGraphicsCaptureItemInterop> interop;
  if (HRESULT hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                      winrt::kIidGraphicsCaptureItemInterop, interop.put_void());
      FAILED(hr)) {
    return fail(hr_error(hr));
  }
  ComRef<winrt::IGraphicsCaptureItem> item;
  if (HRESULT hr = make(interop.get(), item.put_void()); FAILED(hr)) return fail(hr_error(hr));
  if (!item) return fail(hr_error(E_POINTER));
  return start_wgc_session(item.get(), with_cursor);
}

}  // namespace

Result<std::unique_ptr<WgcSession>> capture_item_for_monitor(std::size_t index) {
  const auto monitors = monitor_handles();
  if (index >= monitors.size()) return fail("no such screen");
  const HMONITOR monitor = monitors[index].handle;
  return session_for(
      [&](winrt::IGraphicsCaptureItemInterop* interop, void** out) {
        return interop->CreateForMonitor(monitor, winrt::kIidGraphicsCaptureItem, out);
      },
      true);
}

Result<std::unique_ptr<WgcSession>> wgc_session_for_window(HWND window) {
  return session_for(
      [&](winrt::IGraphicsCaptureItemInterop* interop, void** out) {
        return interop->CreateForWindow(window, winrt::kIidGraphicsCaptureItem, out);
      },
      false);
}

bool border_flag_supported() {
  static const bool supported = [] {
    ro_initialize();
    ComRef<winrt::IApiInformationStatics> api;
    if (FAILED(activation_factory(L"Windows.Foundation.Metadata.ApiInformation", winrt::kIidApiInformationStatics,
                                  api.put_void()))) {
      return false;
    }
    HString type(L"Windows.Graphics.Capture.GraphicsCaptureSession");
    HString property(L"IsBorderRequired");
    boolean present = false;
    if (FAILED(api->IsPropertyPresent(type.get(), property.get(), &present))) return false;
    return present != 0;
  }();
  return supported;
}

}  // namespace tndl::win
