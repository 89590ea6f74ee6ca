#pragma once
// The colour conversions of the video path, in integer arithmetic: BGRA to I420 with the
// BT.601 studio-range formulas the encoder feeds OpenH264, and the decoder's way back from
// I420 to RGBA, the inverse of the same formulas.

#include <cstddef>
#include <cstdint>

namespace tndl {

// Converts a BGRA picture (rows `stride` bytes apart) of even width and height into I420:
// Y has width × height bytes, U and V (width / 2) × (height / 2) bytes each, rows packed.
// Y = ((66 R + 129 G + 25 B) >> 8) + 16 per pixel; per 2 × 2 block, with R, G and B the
// rounded averages of the four, U = ((−38 R − 74 G + 112 B) >> 8) + 128 and
// V = ((112 R − 94 G − 18 B) >> 8) + 128.
void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// Converts I420 planes (the Y plane with rows `y_stride` apart, U and V with rows `uv_stride`
// apart, each chroma sample covering 2 × 2 pixels) into packed RGBA with alpha 255. The
// forward formulas drop fractions, so the way back adds half a step to each sample first.
void i420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba);

}  // namespace tndl
