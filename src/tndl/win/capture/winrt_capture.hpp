#pragma once
// The few Windows Runtime interfaces of screen and window capture that the mingw-w64 headers
// lack, declared by hand at their binary layout: only the methods this program calls are
// named, the others keep their vtable slots as placeholders.

#include <windows.h>
#include <inspectable.h>

#include <cstdint>

// The interfaces are COM interfaces: released, never deleted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace tndl::win::winrt {

using HStr = struct HSTRING__*;

struct SizeInt32 {
  std::int32_t width;
  std::int32_t height;
};
struct EventToken {
  std::int64_t value;
};

// Windows.Graphics.DirectX.DirectXPixelFormat.B8G8R8A8UIntNormalized
inline constexpr std::int32_t kB8G8R8A8 = 87;

// {79C3F95B-31F7-4EC2-A464-632EF5D30760}
inline constexpr GUID kIidGraphicsCaptureItem = {0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
struct IGraphicsCaptureItem : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HStr* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventToken token) = 0;
};

// {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356}
inline constexpr GUID kIidGraphicsCaptureItemInterop = {0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
struct IGraphicsCaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}
inline constexpr GUID kIidDirect3DDevice = {0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
struct IDirect3DDevice : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1}
inline constexpr GUID kIidDirect3DDxgiInterfaceAccess = {0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

// {FA50C623-38DA-4B32-ACF3-FA9734AD800E}
inline constexpr GUID kIidDirect3D11CaptureFrame = {0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
struct IDirect3D11CaptureFrame : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(std::int64_t* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// {814E42A9-F70F-4AD7-939B-FDDCC6EB880D}
inline constexpr GUID kIidGraphicsCaptureSession = {0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};
// {2C39AE40-7D2E-5044-804E-8B6799D4CF9E}
inline constexpr GUID kIidGraphicsCaptureSession2 = {0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
struct IGraphicsCaptureSession2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};
// {F2CDD966-22AE-5EA1-9596-3A289344C3BE}
inline constexpr GUID kIidGraphicsCaptureSession3 = {0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
struct IGraphicsCaptureSession3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

// {24EB6D22-1975-422E-82E7-780DBD8DDF24}
inline constexpr GUID kIidDirect3D11CaptureFramePool = {0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, std::int32_t format, std::int32_t buffers,
                                             SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** session) = 0;
};

// {589B103F-6BBC-5DF5-A991-02E28B3B66D5}
inline constexpr GUID kIidDirect3D11CaptureFramePoolStatics2 = {0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, std::int32_t format,
                                                       std::int32_t buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** pool) = 0;
};

// {997439FE-F681-4A11-B416-C13A47E8BA36}
inline constexpr GUID kIidApiInformationStatics = {0x997439fe, 0xf681, 0x4a11, {0xb4, 0x16, 0xc1, 0x3a, 0x47, 0xe8, 0xba, 0x36}};
struct IApiInformationStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE IsTypePresent(HStr type, boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsMethodPresent(HStr type, HStr method, boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsMethodPresentWithArity(HStr type, HStr method, UINT32 arity,
                                                             boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsEventPresent(HStr type, HStr event, boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsPropertyPresent(HStr type, HStr property, boolean* value) = 0;
};

}  // namespace tndl::win::winrt

#pragma GCC diagnostic pop
