#pragma once
// The colour conversions run libyuv's vector code where the CPU has it and its plain code
// elsewhere, which round chroma differently: colour tests hold on both. A test runs each case
// once per entry of kVector, with a CpuPaths of that entry alive meanwhile.

#include <libyuv/cpu_id.h>

#include <array>

namespace tndl::testing {

class CpuPaths {
 public:
  static constexpr std::array<bool, 2> kVector = {true, false};
  explicit CpuPaths(bool vector) { libyuv::MaskCpuFlags(vector ? -1 : 1); }
  ~CpuPaths() { libyuv::MaskCpuFlags(-1); }
  CpuPaths(const CpuPaths&) = delete;
  CpuPaths& operator=(const CpuPaths&) = delete;
};

}  // namespace tndl::testing
