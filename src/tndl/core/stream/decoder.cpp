#include "tndl/core/stream/decoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tndl/core/stream/tiles.hpp"
#include "tndl/core/stream/yuv.hpp"
#include "tndl/proto/base/log.hpp"

namespace tndl {

namespace {

constexpr LogTarget kDecoderLog{"tndl_core::stream"};

// One decoded picture as the decoder holds it.
struct Yuv {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// RGBA to BGRA with alpha 255, `pixels` pixels.
void rgba_to_bgra(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    dst[3] = 255;
  }
}

// Whether the access unit (Annex B: NAL units after start codes) holds a slice of an IDR
// picture, which needs nothing decoded before it.
bool holds_idr_slice(std::span<const std::uint8_t> au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// Starts the decoder with the library's default parameters, quietly.
Status start_decoder(ISVCDecoder* decoder) {
  int quiet = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam params;
  std::memset(&params, 0, sizeof params);
  params.sVideoProperty.size = sizeof params.sVideoProperty;
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (const long rc = decoder->Initialize(&params); rc != 0) {
    return fail(fmt::format("the H.264 decoder cannot start (code {})", rc));
  }
  return {};
}

}  // namespace

struct StreamDecoder::Impl {
  ISVCDecoder* decoder = nullptr;
  FrameBuffer rgba;  // the scratch picture, kept while the decoded size stays

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (decoder == nullptr) return;
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }

  // Decodes one access unit; none when no picture came out. A malformed unit can leave the
  // decoder in a state where it gives no picture even for a sound IDR picture (one that
  // announces layers of a scalable stream, for one), which would freeze the view until its
  // stream started over. An IDR picture depends on nothing before it, so when one gives no
  // picture the decoder starts afresh and decodes it once more.
  Result<std::optional<Yuv>> decode(std::span<const std::uint8_t> au) {
    auto got = decode_once(au);
    if ((got && *got) || !holds_idr_slice(au)) return got;
    decoder->Uninitialize();
    if (auto st = start_decoder(decoder); !st) return fail(st.error());
    return decode_once(au);
  }

  Result<std::optional<Yuv>> decode_once(std::span<const std::uint8_t> au) {
    if (au.empty()) return std::nullopt;
    if (au.size() > static_cast<std::size_t>(INT_MAX)) return fail("the H.264 picture is too large");
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE state = decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (info.iBufferStatus != 1) {
      int remaining = 0;
      decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
      if (remaining > 0) {
        std::memset(&info, 0, sizeof info);
        planes[0] = planes[1] = planes[2] = nullptr;
        decoder->FlushFrame(planes, &info);
      }
    }
    if (info.iBufferStatus == 1 && planes[0] != nullptr && planes[1] != nullptr && planes[2] != nullptr) {
      const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
      if (b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] < b.iWidth || b.iStride[1] < (b.iWidth + 1) / 2) {
        return fail("the H.264 decoder gave a picture it cannot describe");
      }
      return Yuv{planes[0],
                 planes[1],
                 planes[2],
                 static_cast<std::size_t>(b.iStride[0]),
                 static_cast<std::size_t>(b.iStride[1]),
                 static_cast<std::uint32_t>(b.iWidth),
                 static_cast<std::uint32_t>(b.iHeight)};
    }
    if (state != dsErrorFree) return fail(fmt::format("H.264 decoding failed (state 0x{:x})", static_cast<int>(state)));
    return std::nullopt;
  }
};

StreamDecoder::StreamDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

struct DecoderAccess {
  static StreamDecoder::Impl& impl(StreamDecoder& d) { return *d.impl_; }
};

Result<StreamDecoder> open_h264_decoder() {
  auto impl = std::make_unique<StreamDecoder::Impl>();
  if (WelsCreateDecoder(&impl->decoder) != 0 || impl->decoder == nullptr) {
    impl->decoder = nullptr;
    return fail("cannot create the H.264 decoder");
  }
  if (auto st = start_decoder(impl->decoder); !st) {
    WelsDestroyDecoder(impl->decoder);
    impl->decoder = nullptr;
    return fail(st.error());
  }
  return StreamDecoder(std::move(impl));
}

Result<std::optional<PictureSize>> decode_h264_rgba(StreamDecoder& decoder, std::span<const std::uint8_t> access_unit,
                                                    ViewerPicture& picture, std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> tile_mask) {
  auto& impl = DecoderAccess::impl(decoder);
  auto yuv = impl.decode(access_unit);
  if (!yuv) return fail(std::move(yuv).error());
  if (!*yuv) return std::optional<PictureSize>{};
  const Yuv& p = **yuv;
  impl.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  i420_to_rgba(p.y, p.y_stride, p.u, p.v, p.uv_stride, p.width, p.height, impl.rgba.data());
  const std::uint32_t w = std::min(p.width, width);
  const std::uint32_t h = std::min(p.height, height);
  merge_decoded_tiles(picture, w, h, p.width, impl.rgba, tile_mask);
  return std::optional<PictureSize>(PictureSize{w, h});
}

void merge_decoded_tiles(ViewerPicture& picture, std::uint32_t width, std::uint32_t height,
                         std::uint32_t decoded_width, std::span<const std::uint8_t> rgba,
                         std::span<const std::uint8_t> tile_mask) {
  const std::size_t src_row = static_cast<std::size_t>(decoded_width) * 4;
  const std::size_t dst_row = static_cast<std::size_t>(width) * 4;
  // The decoded picture must cover what is taken from it.
  if (width > decoded_width || (height > 0 && rgba.size() < src_row * height)) return;
  const bool whole = !picture.has_picture || width != picture.width || height != picture.height || tile_mask.empty();
  picture.has_picture = true;
  if (whole) {
    picture.pixels.resize(dst_row * height);
    picture.width = width;
    picture.height = height;
    for (std::uint32_t y = 0; y < height; ++y) {
      rgba_to_bgra(rgba.data() + y * src_row, picture.pixels.data() + y * dst_row, width);
    }
    return;
  }
  const TileGrid grid = tile_grid(width, height);
  for (std::size_t i = 0; i < grid.count(); ++i) {
    if (!tile_mask_bit(tile_mask, i)) continue;
    const TileRect r = grid.rect(i);
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
      rgba_to_bgra(rgba.data() + y * src_row + static_cast<std::size_t>(r.x) * 4,
                   picture.pixels.data() + y * dst_row + static_cast<std::size_t>(r.x) * 4, r.w);
    }
  }
}

bool apply_exact_tiles(ViewerPicture& picture, std::uint32_t width, std::uint32_t height,
                       const std::vector<ExactTile>& tiles) {
  if (!picture.has_picture || width != picture.width || height != picture.height) return false;
  for (const auto& tile : tiles) {
    if (!decode_tile(width, height, picture.pixels, tile.tile, tile.data)) {
      kDecoderLog.debug("a damaged exact tile ({}) was ignored", tile.tile);
    }
  }
  return true;
}

void hand_over_picture(ViewerPicture& picture, Viewer& viewer) {
  const std::size_t bytes = static_cast<std::size_t>(picture.width) * picture.height * 4;
  FrameBuffer copy = std::move(picture.spare);
  picture.spare = FrameBuffer();
  copy.resize(bytes);
  if (bytes > 0) std::memcpy(copy.data(), picture.pixels.data(), bytes);
  FrameBuffer back = viewer.show_frame(picture.width, picture.height, std::move(copy));
  if (back.capacity() >= bytes) picture.spare = std::move(back);
}

Result<std::optional<PictureSize>> decode_preview_frame(StreamDecoder& decoder,
                                                        std::span<const std::uint8_t> access_unit, Bytes& rgba) {
  auto yuv = DecoderAccess::impl(decoder).decode(access_unit);
  if (!yuv) return fail(std::move(yuv).error());
  if (!*yuv) return std::optional<PictureSize>{};
  const Yuv& p = **yuv;
  rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  i420_to_rgba(p.y, p.y_stride, p.u, p.v, p.uv_stride, p.width, p.height, rgba.data());
  return std::optional<PictureSize>(PictureSize{p.width, p.height});
}

}  // namespace tndl
