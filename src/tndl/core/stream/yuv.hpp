#pragma once
// The colour conversions of the video path, BT.601 limited range (Y in 16..235, U and V in
// 16..240) as H.264 decoders assume without colour information in the stream: BGRA to I420 for
// the encoder, and the decoder's way back from I420 to RGBA. Both are libyuv's, which picks
// vector code for the CPU at run time.

#include <cstddef>
#include <cstdint>

namespace tndl {

// Converts a BGRA picture (rows `stride` bytes apart) of even width and height into I420:
// Y has width × height bytes, U and V (width / 2) × (height / 2) bytes each, rows packed.
// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 per pixel, exactly; U and V of each 2 × 2 block
// are within 1.5 steps of (−38 R − 74 G + 112 B) / 256 + 128 and (112 R − 94 G − 18 B) / 256
// + 128 of the block's mean R, G and B (the library averages pairs of pairs, each rounded up,
// and its vector code drops the fraction where its plain code rounds).
void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// Converts a width × height BGRA picture (rows `stride` bytes apart, at least 1 × 1) into I420
// planes of pw × ph (both even and no smaller than the picture; Y rows pw bytes, U and V rows
// pw / 2 bytes, packed), the way bgra_to_i420 does, padded: an odd last column or row makes
// chroma from its own pixels alone, and the Y, U and V columns and rows beyond the picture
// repeat the last ones of their plane. So an encoder whose size is rounded up gets no copy of
// the picture made first.
void bgra_to_i420_padded(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         std::uint32_t pw, std::uint32_t ph, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// Converts the region of columns [x, x + w) and rows [top, top + h) of such a picture into the
// same planes and leaves the rest of them as they are: x and top even, the region inside the
// picture. Its samples, and the padding that the region determines where it reaches the
// picture's right or bottom edge, are the bytes bgra_to_i420_padded gives for the whole
// picture, so the regions of a picture's changed parts bring planes that hold the picture
// before up to date.
void bgra_to_i420_region(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                         std::uint32_t pw, std::uint32_t ph, std::uint32_t x, std::uint32_t top, std::uint32_t w,
                         std::uint32_t h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// Converts I420 planes (the Y plane with rows `y_stride` apart, U and V with rows `uv_stride`
// apart, each chroma sample covering 2 × 2 pixels) into packed RGBA with alpha 255. Each
// colour byte is within 3 steps of the exact inverse (R = 1.164 (Y − 16) + 1.596 (V − 128),
// G = 1.164 (Y − 16) − 0.392 (U − 128) − 0.813 (V − 128), B = 1.164 (Y − 16) + 2.017 (U − 128),
// rounded and clamped): the library works with 6 fractional bits.
void i420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba);

}  // namespace tndl
