#pragma once
// The hardware encoder's state made from a transform that is already set up, so that the way
// pictures are fed and output is collected can be driven by a stand-in transform in tests.

#include <windows.h>
#include <mftransform.h>
#include <mfobjects.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tndl/core/stream/encoder.hpp"
#include "tndl/win/capture/d3d_capture.hpp"
#include "tndl/win/capture/portable/nv12.hpp"

namespace tndl::win {

struct MfEncoderParts {
  std::string name;
  ComRef<IMFActivate> activate;  // the activation object the transform came from, if any
  ComRef<IMFTransform> transform;
  ComRef<IMFMediaEventGenerator> events;  // an asynchronous transform's; none for a synchronous one
  Nv12Size size;
  std::uint8_t fps = 0;          // the asked rate; time stamps use at least 1
  std::uint32_t output_size = 0;  // bytes of the output buffers this code provides
  bool provides_samples = false;  // the transform makes its own output samples
};

// An encoder over the transform (with no codec interface); dropping it ends the stream and
// shuts the transform down (an asynchronous one through IMFShutdown, and the activation
// object that made it), so that the chip's encoder session is free again.
std::unique_ptr<HwEncoder> make_mf_encoder(MfEncoderParts parts);

}  // namespace tndl::win
