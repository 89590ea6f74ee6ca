// The hardware H.264 encoder: the video chip's encoder behind a Media Foundation transform,
// fed NV12 pictures converted on up to four threads, set for low latency (CBR, no B pictures,
// the fastest quality setting, Baseline profile).

#include <initguid.h>  // this file alone defines the Media Foundation GUIDs it uses
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/capture/d3d_capture.hpp"
#include "tndl/win/capture/mfenc.hpp"
#include "tndl/win/capture/portable/nv12.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kMfEncoderLog{"tndl_win::mfenc"};
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The codec interface of an encoder, declared here by hand: the header that declares it
// cannot be included together with the Media Foundation headers. Only the slots up to
// SetValue are used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct ICodecApi : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(const GUID* api) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID* api, VARIANT* min, VARIANT* max, VARIANT* step) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) = 0;
};
#pragma GCC diagnostic pop
constexpr GUID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
constexpr GUID kRateControlMode = {0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID kMeanBitRate = {0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID kLowLatencyMode = {0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
constexpr GUID kBPictureCount = {0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr GUID kGopSize = {0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID kQualityVsSpeed = {0x98332df8, 0x03cd, 0x476b, {0x89, 0xfa, 0x3f, 0x9e, 0x44, 0x2d, 0xec, 0x9f}};
constexpr GUID kForceKeyFrame = {0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};

void set_u32(ICodecApi* codec, const GUID& api, std::uint32_t value) {
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = value;
  codec->SetValue(&api, &v);
}
void set_bool(ICodecApi* codec, const GUID& api, bool value) {
  VARIANT v{};
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  codec->SetValue(&api, &v);
}

// Media Foundation's functions, found at run time so that a PC without it loses only this.
struct MfFunctions {
  decltype(&MFStartup) startup = nullptr;
  decltype(&MFTEnumEx) enum_ex = nullptr;
  decltype(&MFCreateMediaType) create_media_type = nullptr;
  decltype(&MFCreateSample) create_sample = nullptr;
  decltype(&MFCreateMemoryBuffer) create_memory_buffer = nullptr;
  bool complete() const { return startup && enum_ex && create_media_type && create_sample && create_memory_buffer; }
};
const MfFunctions& mf() {
  static const MfFunctions fns = [] {
    MfFunctions f;
    if (HMODULE m = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
      };
      get(f.startup, "MFStartup");
      get(f.enum_ex, "MFTEnumEx");
      get(f.create_media_type, "MFCreateMediaType");
      get(f.create_sample, "MFCreateSample");
      get(f.create_memory_buffer, "MFCreateMemoryBuffer");
    }
    return f;
  }();
  return fns;
}

constexpr std::uint64_t pack(std::uint32_t hi, std::uint32_t lo) { return (std::uint64_t{hi} << 32) | lo; }

void init_com_on_this_thread() {
  thread_local bool done = false;
  if (!done) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    done = true;
  }
}

// One piece of output and the time stamp its sample carries, if any.
struct OutputPiece {
  Bytes bytes;
  std::optional<LONGLONG> time;
};

class MfEncoder final : public HwEncoder {
 public:
  std::string name_;
  std::vector<std::uint8_t> nv12;
  ComRef<IMFActivate> activate;
  ComRef<IMFTransform> transform;
  ComRef<IMFMediaEventGenerator> events;
  ComRef<ICodecApi> codec;
  bool asynchronous = false;
  std::uint64_t frame_number = 0;
  Nv12Size size;
  std::uint32_t pending_input = 0;
  std::uint32_t output_size = 0;
  bool provides_samples = false;
  std::uint32_t fps = 1;
  // Pictures whose output was taken (or given up) so far, by their number; output of the
  // pictures below `discard_below` (the warm-up's) is never handed out.
  std::uint64_t outputs_seen = 0;
  std::uint64_t discard_below = 0;

  ~MfEncoder() override {
    init_com_on_this_thread();
    if (transform) {
      transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
      transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
      // An asynchronous transform keeps its session until it is shut down: the platform asks
      // every client to do so before letting go of it.
      if (asynchronous) {
        ComRef<IMFShutdown> shutdown;
        if (SUCCEEDED(transform->QueryInterface(IID_IMFShutdown, shutdown.put_void())) && shutdown) shutdown->Shutdown();
      }
    }
    codec.reset();
    events.reset();
    transform.reset();
    if (activate) activate->ShutdownObject();
  }

  Result<Bytes> encode_i420(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                            std::span<const std::uint8_t> v, std::uint32_t width, std::uint32_t height,
                            bool keyframe) override {
    if (!picture_fits(size, width, height)) return fail("picture size changed");
    const auto start = Clock::now();
    nv12.resize(size.bytes());
    if (auto done = i420_to_nv12(y, u, v, width, height, nv12.data(), size); !done) return fail(done.error());
    return encode_picture(keyframe, start);
  }

  Result<Bytes> encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                            bool keyframe) override {
    if (!picture_fits(size, width, height) || bgra.size() < std::size_t{width} * height * 4) {
      return fail("picture size changed");
    }
    const auto start = Clock::now();
    nv12.resize(size.bytes());
    // One thread: the library's vector code converts a 1080p picture in well under a
    // millisecond, less than starting helper threads for each picture would cost.
    bgra_to_nv12(bgra.data(), width, height, nv12.data(), size, 1);
    return encode_picture(keyframe, start);
  }

  std::string name() const override { return name_; }

  void warm_up() override {
    const auto start = Clock::now();
    int streak = 0;
    while (streak < 2 && Clock::now() - start < 800ms) {
      nv12.assign(std::size_t{size.width} * size.height, 16);
      nv12.resize(size.bytes(), 128);
      auto out = encode_picture(true, Clock::now());
      if (!out) {
        kMfEncoderLog.debug("video: warm-up failed ({})", out.error().text());
        return;
      }
      streak = out->empty() ? 0 : streak + 1;
    }
    kMfEncoderLog.debug("video: {} warmed up in {} ms", name_,
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // What the warm-up pictures still give later is nobody's.
    discard_below = frame_number;
  }

 private:
  Result<Bytes> encode_picture(bool keyframe, Clock::time_point start) {
    init_com_on_this_thread();
    const auto fill = Clock::now() - start;
    if (keyframe && codec) set_u32(codec.get(), kForceKeyFrame, 1);
    ComRef<IMFMediaBuffer> buffer;
    if (HRESULT hr = mf().create_memory_buffer(static_cast<DWORD>(nv12.size()), buffer.put()); FAILED(hr)) {
      return fail(hr_error(hr));
    }
    BYTE* data = nullptr;
    if (HRESULT hr = buffer->Lock(&data, nullptr, nullptr); FAILED(hr)) return fail(hr_error(hr));
    std::memcpy(data, nv12.data(), nv12.size());
    buffer->Unlock();
    if (HRESULT hr = buffer->SetCurrentLength(static_cast<DWORD>(nv12.size())); FAILED(hr)) return fail(hr_error(hr));
    ComRef<IMFSample> sample;
    if (HRESULT hr = mf().create_sample(sample.put()); FAILED(hr)) return fail(hr_error(hr));
    if (HRESULT hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return fail(hr_error(hr));
    const LONGLONG duration = 10'000'000 / std::max<std::uint32_t>(fps, 1);
    if (HRESULT hr = sample->SetSampleTime(static_cast<LONGLONG>(frame_number) * duration); FAILED(hr)) {
      return fail(hr_error(hr));
    }
    if (HRESULT hr = sample->SetSampleDuration(duration); FAILED(hr)) return fail(hr_error(hr));
    const std::uint64_t this_picture = frame_number++;

    // Output is paired with its picture by its time stamp (by its order where the transform
    // leaves the stamp out): output of an earlier picture that came late goes out first, in
    // order, since the pictures after it refer to it; this picture's answer is complete only
    // with its own output.
    Bytes out;
    bool own = false;
    const auto take = [&](OutputPiece piece) {
      const std::uint64_t number =
          piece.time && *piece.time >= 0 ? static_cast<std::uint64_t>((*piece.time + duration / 2) / duration) : outputs_seen;
      outputs_seen = std::max(outputs_seen, number + 1);
      if (number < discard_below) return;
      out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
      if (number >= this_picture) own = true;
    };
    if (!events) {
      if (HRESULT hr = transform->ProcessInput(0, sample.get(), 0); FAILED(hr)) return fail(hr_error(hr));
      for (;;) {
        auto piece = drain_output(false);
        if (!piece) return fail(piece.error());
        if (!*piece) break;
        take(std::move(**piece));
      }
      return out;
    }
    const auto deadline = Clock::now() + 60ms;
    bool sent = false;
    while (Clock::now() < deadline) {
      if (sent && own) break;
      if (!sent && pending_input > 0) {
        if (HRESULT hr = transform->ProcessInput(0, sample.get(), 0); FAILED(hr)) return fail(hr_error(hr));
        --pending_input;
        sent = true;
        continue;
      }
      ComRef<IMFMediaEvent> event;
      if (FAILED(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put())) || !event) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      if (type == METransformNeedInput) {
        ++pending_input;
      } else if (type == METransformHaveOutput) {
        auto piece = drain_output(true);
        if (!piece) return fail(piece.error());
        if (*piece) take(std::move(**piece));
      }
    }
    if (!sent) return fail("the hardware encoder did not take the picture");
    if (std::getenv("TNDL_MF_TRACE")) {
      auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
      std::fputs(fmt::format("fill {:.1f} ms, total {:.1f} ms, out {} bytes, need_input {}\n", ms(fill),
                             ms(Clock::now() - start), out.size(), pending_input)
                     .c_str(),
                 stderr);
    }
    return out;
  }

  // One ProcessOutput: some bytes, none, or an error.
  Result<std::optional<OutputPiece>> drain_output(bool async) {
    for (;;) {
      ComRef<IMFSample> own;
      ComRef<IMFMediaBuffer> own_buffer;
      if (!provides_samples) {
        if (HRESULT hr = mf().create_sample(own.put()); FAILED(hr)) return fail(hr_error(hr));
        if (HRESULT hr = mf().create_memory_buffer(output_size, own_buffer.put()); FAILED(hr)) return fail(hr_error(hr));
        own->AddBuffer(own_buffer.get());
      }
      MFT_OUTPUT_DATA_BUFFER data{};
      data.dwStreamID = 0;
      data.pSample = own.get();
      DWORD status = 0;
      const HRESULT hr = transform->ProcessOutput(0, 1, &data, &status);
      if (data.pEvents) data.pEvents->Release();
      ComRef<IMFSample> got;
      if (data.pSample && data.pSample != own.get()) *got.put() = data.pSample;  // the transform's own sample
      if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
        ComRef<IMFMediaType> type;
        if (HRESULT t = transform->GetOutputAvailableType(0, 0, type.put()); FAILED(t)) return fail(hr_error(t));
        if (HRESULT t = transform->SetOutputType(0, type.get(), 0); FAILED(t)) return fail(hr_error(t));
        if (async) return std::optional<OutputPiece>();
        continue;
      }
      if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::optional<OutputPiece>();
      if (FAILED(hr)) return fail(hr_error(hr));
      IMFSample* sample = got ? got.get() : own.get();
      if (!sample) return std::optional<OutputPiece>();
      ComRef<IMFMediaBuffer> contiguous;
      if (HRESULT c = sample->ConvertToContiguousBuffer(contiguous.put()); FAILED(c)) return fail(hr_error(c));
      BYTE* p = nullptr;
      DWORD length = 0;
      if (HRESULT l = contiguous->Lock(&p, nullptr, &length); FAILED(l)) return fail(hr_error(l));
      OutputPiece piece{Bytes(p, p + length), std::nullopt};
      contiguous->Unlock();
      LONGLONG time = 0;
      if (SUCCEEDED(sample->GetSampleTime(&time))) piece.time = time;
      return std::optional<OutputPiece>(std::move(piece));
    }
  }
};

std::string friendly_name(IMFActivate* activate) {
  wchar_t* text = nullptr;
  UINT32 length = 0;
  if (FAILED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) || !text) {
    return "hardware H.264 encoder";
  }
  std::string name = from_wide_lossy(std::wstring_view(text, length));
  CoTaskMemFree(text);
  return name.empty() ? "hardware H.264 encoder" : name;
}

Result<std::unique_ptr<MfEncoder>> try_activate(IMFActivate* activate, Nv12Size size, std::uint32_t rate,
                                                std::uint32_t gop, std::uint32_t bitrate) {
  auto e = std::make_unique<MfEncoder>();
  e->name_ = friendly_name(activate);
  if (HRESULT hr = activate->ActivateObject(IID_IMFTransform, e->transform.put_void()); FAILED(hr)) {
    return fail(hr_error(hr));
  }
  // From here on a candidate that fails is shut down again when `e` goes.
  activate->AddRef();
  e->activate = ComRef<IMFActivate>(activate);
  ComRef<IMFAttributes> attributes;
  if (HRESULT hr = e->transform->GetAttributes(attributes.put()); FAILED(hr)) return fail(hr_error(hr));
  UINT32 async = 0;
  const bool is_async = SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async == 1;
  e->asynchronous = is_async;
  if (is_async) {
    if (HRESULT hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(hr)) return fail(hr_error(hr));
  }
  attributes->SetUINT32(MF_LOW_LATENCY, 1);
  if (SUCCEEDED(e->transform->QueryInterface(kIidCodecApi, e->codec.put_void())) && e->codec) {
    set_u32(e->codec.get(), kRateControlMode, 0);  // constant bit rate
    set_u32(e->codec.get(), kMeanBitRate, bitrate);
    set_bool(e->codec.get(), kLowLatencyMode, true);
    set_u32(e->codec.get(), kBPictureCount, 0);
    set_u32(e->codec.get(), kGopSize, gop);
    set_u32(e->codec.get(), kQualityVsSpeed, 0);  // fastest
  }
  ComRef<IMFMediaType> out_type;
  if (HRESULT hr = mf().create_media_type(out_type.put()); FAILED(hr)) return fail(hr_error(hr));
  out_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  out_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  out_type->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
  out_type->SetUINT64(MF_MT_FRAME_SIZE, pack(size.width, size.height));
  out_type->SetUINT64(MF_MT_FRAME_RATE, pack(rate, 1));
  out_type->SetUINT32(MF_MT_INTERLACE_MODE, 2);  // progressive
  out_type->SetUINT32(MF_MT_MPEG2_PROFILE, 66);  // Baseline
  if (HRESULT hr = e->transform->SetOutputType(0, out_type.get(), 0); FAILED(hr)) return fail(hr_error(hr));
  ComRef<IMFMediaType> in_type;
  if (HRESULT hr = mf().create_media_type(in_type.put()); FAILED(hr)) return fail(hr_error(hr));
  in_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  in_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  in_type->SetUINT64(MF_MT_FRAME_SIZE, pack(size.width, size.height));
  in_type->SetUINT64(MF_MT_FRAME_RATE, pack(rate, 1));
  in_type->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  if (HRESULT hr = e->transform->SetInputType(0, in_type.get(), 0); FAILED(hr)) return fail(hr_error(hr));
  MFT_OUTPUT_STREAM_INFO info{};
  if (HRESULT hr = e->transform->GetOutputStreamInfo(0, &info); FAILED(hr)) return fail(hr_error(hr));
  e->output_size = std::max<std::uint32_t>(info.cbSize, size.width * size.height);
  e->provides_samples = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  if (HRESULT hr = e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr)) {
    return fail(hr_error(hr));
  }
  if (HRESULT hr = e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr)) {
    return fail(hr_error(hr));
  }
  if (is_async) {
    if (HRESULT hr = e->transform->QueryInterface(IID_IMFMediaEventGenerator, e->events.put_void()); FAILED(hr)) {
      return fail(hr_error(hr));
    }
  }
  e->size = size;
  e->fps = rate;
  return e;
}

Result<std::unique_ptr<MfEncoder>> create_mf_encoder(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                                     std::uint32_t bitrate) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const MfFunctions& f = mf();
  if (!f.complete()) return fail(hr_error(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)));
  if (HRESULT hr = f.startup(0x20070, MFSTARTUP_FULL); FAILED(hr)) return fail(hr_error(hr));
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  if (HRESULT hr = f.enum_ex(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &input,
                             &output, &found, &count);
      FAILED(hr)) {
    return fail(hr_error(hr));
  }
  std::vector<ComRef<IMFActivate>> candidates;
  for (UINT32 i = 0; i < count; ++i) candidates.emplace_back(found[i]);
  CoTaskMemFree(found);

  const Nv12Size size = nv12_size_for(width, height);
  // A frame rate of 0 would divide by zero in the time stamps: at least 1.
  const std::uint32_t rate = std::max<std::uint32_t>(fps, 1);
  const std::uint32_t gop = 4u * fps;
  Error error("no hardware H.264 encoder on this PC");
  for (auto& c : candidates) {
    auto made = try_activate(c.get(), size, rate, gop, bitrate);
    if (made) return made;
    error = made.error();
  }
  return fail(error);
}

}  // namespace

std::unique_ptr<HwEncoder> make_mf_encoder(MfEncoderParts parts) {
  auto e = std::make_unique<MfEncoder>();
  e->name_ = std::move(parts.name);
  e->activate = std::move(parts.activate);
  e->transform = std::move(parts.transform);
  e->events = std::move(parts.events);
  e->asynchronous = static_cast<bool>(e->events);
  e->size = parts.size;
  e->fps = std::max<std::uint32_t>(parts.fps, 1);
  e->output_size = parts.output_size;
  e->provides_samples = parts.provides_samples;
  return e;
}

std::unique_ptr<HwEncoder> open_hardware_encoder(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                                 std::uint32_t bitrate) {
  auto made = create_mf_encoder(width, height, fps, bitrate);
  if (!made) {
    kMfEncoderLog.info("video: no hardware encoder for {} x {} ({}): OpenH264 on the CPU", width, height, made.error().text());
    return nullptr;
  }
  kMfEncoderLog.info("video: {} for {} x {}", (*made)->name(), width, height);
  return std::move(*made);
}

}  // namespace tndl::win
