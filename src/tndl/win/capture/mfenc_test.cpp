// How the hardware encoder feeds a Media Foundation transform and collects its output, driven
// by a stand-in synchronous transform (no system here has a hardware encoder): padded NV12
// input, time stamps, a stream change in the middle of draining, samples made by either side,
// size checks, warm-up and the end of the stream.

#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/win/capture/mfenc.hpp"
#include "tndl/win/capture/portable/nv12.hpp"

namespace tndl::win {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

template <class F>
F mfplat(const char* name) {
  static HMODULE m = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// What the stand-in does at each ProcessOutput, in order; when the list is empty it asks for
// more input.
struct Step {
  HRESULT result = S_OK;
  Bytes8 bytes;  // written into the output sample on success
  std::optional<LONGLONG> time = std::nullopt;  // the output sample's time stamp, if it gets one
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FakeTransform final : public IMFTransform, public IMFShutdown {
 public:
  bool provides_samples = false;
  int shutdowns = 0;
  std::size_t messages_before_shutdown = 0;
  std::deque<Step> steps;
  std::vector<Bytes8> inputs;
  std::vector<std::pair<LONGLONG, LONGLONG>> times;  // sample time, duration
  std::vector<MFT_MESSAGE_TYPE> messages;
  int output_type_changes = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IMFTransform) {
      *out = static_cast<IMFTransform*>(this);
      AddRef();
      return S_OK;
    }
    if (iid == IID_IMFShutdown) {
      *out = static_cast<IMFShutdown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // owned by the test
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    ++shutdowns;
    messages_before_shutdown = messages.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0 || index != 0) return MF_E_NO_MORE_TYPES;
    return mfplat<decltype(&MFCreateMediaType)>("MFCreateMediaType")(type);
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type, DWORD) override {
    if (stream != 0 || !type) return E_INVALIDARG;
    ++output_type_changes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR) override {
    messages.push_back(m);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD) override {
    if (stream != 0) return E_INVALIDARG;
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer))) return E_FAIL;
    BYTE* p = nullptr;
    DWORD n = 0;
    buffer->Lock(&p, nullptr, &n);
    inputs.emplace_back(p, p + n);
    buffer->Unlock();
    buffer->Release();
    LONGLONG t = -1, d = -1;
    sample->GetSampleTime(&t);
    sample->GetSampleDuration(&d);
    times.emplace_back(t, d);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD*) override {
    if (count != 1) return E_INVALIDARG;
    if (steps.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    Step step = std::move(steps.front());
    steps.pop_front();
    if (FAILED(step.result)) return step.result;
    IMFSample* sample = out->pSample;
    if (provides_samples) {
      if (sample) return E_INVALIDARG;  // the caller must leave the sample to the transform
      mfplat<decltype(&MFCreateSample)>("MFCreateSample")(&sample);
      IMFMediaBuffer* b = nullptr;
      mfplat<decltype(&MFCreateMemoryBuffer)>("MFCreateMemoryBuffer")(static_cast<DWORD>(step.bytes.size()), &b);
      sample->AddBuffer(b);
      b->Release();
      out->pSample = sample;  // handed over
    } else if (!sample) {
      return E_INVALIDARG;
    }
    IMFMediaBuffer* buffer = nullptr;
    sample->GetBufferByIndex(0, &buffer);
    BYTE* p = nullptr;
    DWORD max = 0;
    buffer->Lock(&p, &max, nullptr);
    if (max < step.bytes.size()) return E_FAIL;
    std::memcpy(p, step.bytes.data(), step.bytes.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(step.bytes.size()));
    buffer->Release();
    if (step.time) sample->SetSampleTime(*step.time);
    return S_OK;
  }

 private:
  ULONG refs_ = 1;
};
#pragma GCC diagnostic pop

// The events of an asynchronous transform: a queue the test fills; GetEvent without waiting
// answers the next one or MF_E_NO_EVENTS_AVAILABLE.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FakeEvents final : public IMFMediaEventGenerator {
 public:
  std::deque<MediaEventType> queue;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IMFMediaEventGenerator) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override {
    if (!(flags & MF_EVENT_FLAG_NO_WAIT)) return E_INVALIDARG;  // the encoder must never block here
    if (queue.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    const MediaEventType type = queue.front();
    queue.pop_front();
    PROPVARIANT empty{};
    return mfplat<decltype(&MFCreateMediaEvent)>("MFCreateMediaEvent")(type, GUID_NULL, S_OK, &empty, event);
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }

 private:
  ULONG refs_ = 1;
};
#pragma GCC diagnostic pop

// The activation object a transform comes from: only its shutdown is looked at.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FakeActivate final : public IMFActivate {
 public:
  int shutdowns = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IMFAttributes || iid == IID_IMFActivate) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShutdownObject() override {
    ++shutdowns;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DetachObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItem(REFGUID, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID, MF_ATTRIBUTE_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID, REFPROPVARIANT, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID, UINT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID, double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID, GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetString(REFGUID, LPWSTR, UINT32, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID, LPWSTR*, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID, UINT8*, UINT32, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID, UINT8**, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID, REFIID, LPVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID, UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID, UINT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID, REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetString(REFGUID, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID, const UINT8*, UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockStore() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockStore() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32, GUID*, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes*) override { return E_NOTIMPL; }

 private:
  ULONG refs_ = 1;
};
#pragma GCC diagnostic pop

std::unique_ptr<HwEncoder> encoder_over(FakeTransform& fake, Nv12Size size, std::uint8_t fps,
                                        FakeEvents* events = nullptr, FakeActivate* activate = nullptr) {
  fake.AddRef();
  MfEncoderParts parts;
  parts.name = "stand-in encoder";
  if (activate) {
    activate->AddRef();
    parts.activate = ComRef<IMFActivate>(activate);
  }
  parts.transform = ComRef<IMFTransform>(static_cast<IMFTransform*>(&fake));
  parts.size = size;
  parts.fps = fps;
  parts.output_size = size.width * size.height;
  parts.provides_samples = fake.provides_samples;
  if (events) {
    events->AddRef();
    parts.events = ComRef<IMFMediaEventGenerator>(events);
  }
  return make_mf_encoder(std::move(parts));
}

Bytes8 gradient(std::uint32_t w, std::uint32_t h) {
  Bytes8 p(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return p;
}

TEST(MfEncoderTest, FeedsPaddedNv12WithTimeStampsAndDrainsThroughAStreamChange) {
  FakeTransform fake;
  const Nv12Size size = nv12_size_for(1366, 768);  // 1376 × 768
  auto e = encoder_over(fake, size, 30);
  const Bytes8 bgra = gradient(1366, 768);

  fake.steps = {{MF_E_TRANSFORM_STREAM_CHANGE, {}}, {S_OK, {0, 0, 0, 1, 0x67}}, {S_OK, {0, 0, 0, 1, 0x65}}};
  auto out = e->encode_bgra(bgra, 1366, 768, true);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Bytes8(out->begin(), out->end()), (Bytes8{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65}));
  EXPECT_EQ(fake.output_type_changes, 1);

  ASSERT_EQ(fake.inputs.size(), 1u);
  Bytes8 expected(size.bytes());
  bgra_to_nv12(bgra.data(), 1366, 768, expected.data(), size, 1);
  EXPECT_EQ(fake.inputs[0], expected);

  // No output yet is an empty answer, not an error.
  auto empty = e->encode_bgra(bgra, 1280, 720, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fake.times, (std::vector<std::pair<LONGLONG, LONGLONG>>{{0, 333333}, {333333, 333333}}));

  e.reset();
  EXPECT_EQ(fake.messages, (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_COMMAND_FLUSH}));
}

TEST(MfEncoderTest, AZeroFrameRateCountsAsOnePerSecond) {
  FakeTransform fake;
  auto e = encoder_over(fake, nv12_size_for(64, 64), 0);
  const Bytes8 bgra = gradient(64, 64);
  ASSERT_TRUE(e->encode_bgra(bgra, 64, 64, false));
  ASSERT_TRUE(e->encode_bgra(bgra, 64, 64, false));
  EXPECT_EQ(fake.times, (std::vector<std::pair<LONGLONG, LONGLONG>>{{0, 10'000'000}, {10'000'000, 10'000'000}}));
}

TEST(MfEncoderTest, TransformsThatMakeTheirOwnSamples) {
  FakeTransform fake;
  fake.provides_samples = true;
  auto e = encoder_over(fake, nv12_size_for(64, 64), 30);
  fake.steps = {{S_OK, {9, 8, 7}}};
  auto out = e->encode_bgra(gradient(64, 64), 64, 64, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Bytes8(out->begin(), out->end()), (Bytes8{9, 8, 7}));
}

TEST(MfEncoderTest, PicturesThatDoNotFitAreRefusedBeforeTheTransformSeesThem) {
  FakeTransform fake;
  auto e = encoder_over(fake, nv12_size_for(1366, 768), 30);
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  for (const Case c : {Case{1380, 768, 1380u * 768 * 4}, Case{1366, 770, 1366u * 770 * 4}, Case{1, 100, 400},
                       Case{1366, 768, 1366u * 768 * 4 - 1}}) {
    auto out = e->encode_bgra(Bytes8(c.bytes), c.w, c.h, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "picture size changed") << c.w << "x" << c.h;
  }
  const Bytes8 y(64 * 64), uv(32 * 32);
  EXPECT_FALSE(e->encode_i420(y, uv, Bytes8(10), 64, 64, false));
  EXPECT_EQ(e->encode_i420(y, uv, uv, 1400, 64, false).error().text(), "picture size changed");
  EXPECT_TRUE(fake.inputs.empty());
  ASSERT_TRUE(e->encode_i420(y, uv, uv, 64, 64, false));
  EXPECT_EQ(fake.inputs.size(), 1u);
}

TEST(MfEncoderTest, WarmUpFeedsBlackPicturesUntilTwoInARowGiveOutput) {
  testing::LogCapture log;
  FakeTransform fake;
  const Nv12Size size = nv12_size_for(32, 32);
  auto e = encoder_over(fake, size, 30);
  fake.steps = {{S_OK, {1}}, {S_OK, {2}}};  // the first picture gives one piece, the second another
  fake.steps.insert(fake.steps.begin() + 1, Step{MF_E_TRANSFORM_NEED_MORE_INPUT, {}});
  e->warm_up();
  ASSERT_EQ(fake.inputs.size(), 2u);
  Bytes8 black(size.bytes(), 128);
  std::fill(black.begin(), black.begin() + size.width * size.height, 16);
  EXPECT_EQ(fake.inputs[1], black);
  const auto lines = log.messages(Level::Debug, "tndl_win::mfenc");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("video: stand-in encoder warmed up in ")) << lines[0];
}

// An asynchronous transform asks for input with events and announces output with events; the
// requests it made and the encoder did not use yet carry over to the next picture.
TEST(MfEncoderTest, AsynchronousTransformsAreFedOnRequestAndTraced) {
  FakeTransform fake;
  FakeEvents events;
  auto e = encoder_over(fake, nv12_size_for(64, 64), 30, &events);
  const Bytes8 bgra = gradient(64, 64);

  // Two input requests, the picture goes in, its output is announced and drained.
  events.queue = {METransformNeedInput, METransformNeedInput, METransformHaveOutput};
  fake.steps = {{S_OK, {0, 0, 0, 1, 0x65}}};
  _putenv_s("TNDL_MF_TRACE", "1");
  ::testing::internal::CaptureStderr();
  auto out = e->encode_bgra(bgra, 64, 64, false);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  _putenv_s("TNDL_MF_TRACE", "");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Bytes8(out->begin(), out->end()), (Bytes8{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(fake.inputs.size(), 1u);
  EXPECT_NE(trace.find("fill "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" ms, out 5 bytes, need_input 1\n"), std::string::npos) << trace;

  // The request left over takes the next picture at once; no output within the wait is an
  // empty answer.
  auto second = e->encode_bgra(bgra, 64, 64, false);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(fake.inputs.size(), 2u);

  // No request within the wait: the picture was not taken.
  auto third = e->encode_bgra(bgra, 64, 64, false);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "the hardware encoder did not take the picture");
  EXPECT_EQ(fake.inputs.size(), 2u);
}

// The output of a picture that came too late for its own call goes out before the next
// picture's, and that call waits for its own output instead of ending with the older one.
TEST(MfEncoderTest, AsynchronousOutputIsPairedWithItsPicture) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "time stamps" : "no time stamps");
    FakeTransform fake;
    FakeEvents events;
    auto e = encoder_over(fake, nv12_size_for(64, 64), 30, &events);
    const Bytes8 bgra = gradient(64, 64);
    const auto at = [&](LONGLONG n) { return stamped ? std::optional<LONGLONG>(n * 333333) : std::nullopt; };

    events.queue = {METransformNeedInput};
    auto first = e->encode_bgra(bgra, 64, 64, true);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->empty());

    events.queue = {METransformHaveOutput, METransformNeedInput, METransformHaveOutput};
    fake.steps = {{S_OK, {0, 0, 1, 0x65}, at(0)}, {S_OK, {0, 0, 1, 0x41}, at(1)}};
    auto second = e->encode_bgra(bgra, 64, 64, false);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(Bytes8(second->begin(), second->end()), (Bytes8{0, 0, 1, 0x65, 0, 0, 1, 0x41}));

    events.queue = {METransformNeedInput, METransformHaveOutput};
    fake.steps = {{S_OK, {0, 0, 1, 0x42}, at(2)}};
    auto third = e->encode_bgra(bgra, 64, 64, false);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(Bytes8(third->begin(), third->end()), (Bytes8{0, 0, 1, 0x42}));
  }
}

TEST(MfEncoderTest, WhatTheWarmUpStillGivesLaterIsNotHandedOut) {
  FakeTransform fake;
  FakeEvents events;
  auto e = encoder_over(fake, nv12_size_for(32, 32), 30, &events);
  // Two warm-up pictures with their output; a late piece of the second comes with the first
  // picture of the stream.
  events.queue = {METransformNeedInput, METransformHaveOutput, METransformNeedInput, METransformHaveOutput};
  fake.steps = {{S_OK, {1}, 0}, {S_OK, {2}, 333333}};
  e->warm_up();
  ASSERT_EQ(fake.inputs.size(), 2u);
  events.queue = {METransformHaveOutput, METransformNeedInput, METransformHaveOutput};
  fake.steps = {{S_OK, {9}, 333333}, {S_OK, {3}, 2 * 333333}};
  auto out = e->encode_bgra(gradient(32, 32), 32, 32, true);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Bytes8(out->begin(), out->end()), Bytes8{3});
}

TEST(MfEncoderTest, DroppingTheEncoderShutsItsTransformDown) {
  for (const bool asynchronous : {true, false}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    FakeTransform fake;
    FakeEvents events;
    FakeActivate activate;
    auto e = encoder_over(fake, nv12_size_for(64, 64), 30, asynchronous ? &events : nullptr, &activate);
    e.reset();
    EXPECT_EQ(fake.messages, (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_COMMAND_FLUSH}));
    // An asynchronous transform is shut down after the end of its stream; every transform's
    // activation object is.
    EXPECT_EQ(fake.shutdowns, asynchronous ? 1 : 0);
    if (asynchronous) {
      EXPECT_EQ(fake.messages_before_shutdown, 2u);
    }
    EXPECT_EQ(activate.shutdowns, 1);
  }
}

}  // namespace
}  // namespace tndl::win
