#pragma once
// Direct3D devices for capture, Desktop Duplication of one monitor, and Windows.Graphics.Capture
// sessions of a monitor or a window. Failing system calls become errors with the system's text
// for their HRESULT; errors of the kind Unsupported make a screen capturer switch method.

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tndl/core/stream/framepool.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/types.hpp"
#include "tndl/win/base/com.hpp"

namespace tndl::win {

// The error of a failed HRESULT: the system's message for it.
Error hr_error(HRESULT hr);

// RoInitialize(RO_INIT_MULTITHREADED) on this thread; a failure (also a missing runtime) is
// ignored.
void ro_initialize();

// This PC's monitors in the order of the monitor list (primary first, then by left edge, then
// by top edge), with their handles.
struct MonitorHandle {
  HMONITOR handle = nullptr;
  Rect rect;
};
std::vector<MonitorHandle> monitor_handles();

// A Direct3D 11 device on the default adapter.
Result<ComRef<ID3D11Device>> create_d3d11_device();
// The device made ahead of time, or a new one; always starts making the next one.
Result<ComRef<ID3D11Device>> take_prepared_device();

// The Direct3D objects for duplicating one monitor.
struct DuplicationDevice {
  ComRef<ID3D11Device> device;
  ComRef<ID3D11DeviceContext> context;
  ComRef<IDXGIOutputDuplication> duplication;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  ComRef<ID3D11Texture2D> staging;
  std::uint32_t staging_width = 0;
  std::uint32_t staging_height = 0;
};
Result<DuplicationDevice> d3d_device_for_monitor(std::size_t index);

// Makes sure `staging` is a CPU-readable texture of the size and format of `desc`.
Status ensure_staging(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, ComRef<ID3D11Texture2D>& staging,
                      std::uint32_t& width, std::uint32_t& height);

// A Windows.Graphics.Capture session of one monitor or window, polled for its newest picture.
class WgcSession {
 public:
  virtual ~WgcSession() = default;
  // The newest picture (alpha as delivered), none when no frame came since the last call, a
  // 0 × 0 picture for a minimised window; never waits.
  virtual Result<std::optional<Picture>> read() = 0;
};
// Monitor `index`, with the cursor.
Result<std::unique_ptr<WgcSession>> capture_item_for_monitor(std::size_t index);
// One top-level window, without the cursor.
Result<std::unique_ptr<WgcSession>> wgc_session_for_window(HWND window);
// Whether this Windows can leave the capture border out.
bool border_flag_supported();

}  // namespace tndl::win
