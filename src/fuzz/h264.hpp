#pragma once
// What the stream targets need to know of H.264 beyond what the decoder tells: the picture
// size a sequence parameter set announces (so that a target can keep its pictures small before
// the decoder allocates and converts them), and parameter sets written by hand (so that a
// decoder kept from input to input can be put back into one state before each input).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tndl::fuzzing {

// Reads the bits of one NAL unit's payload, emulation prevention bytes taken out.
class RbspReader {
 public:
  explicit RbspReader(std::span<const std::uint8_t> payload) {
    rbsp_.reserve(payload.size());
    int zeros = 0;
    for (std::uint8_t b : payload) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }

  bool ok() const { return ok_; }
  std::uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // ue(v); a code longer than 32 bits fails the reader.
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && ok_) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  std::int64_t se() {
    const std::uint32_t k = ue();
    return (k & 1u) != 0 ? static_cast<std::int64_t>(k / 2 + 1) : -static_cast<std::int64_t>(k / 2);
  }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct SpsSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The picture size of a sequence parameter set (its payload after the NAL header byte); none
// when it does not read to the end of the size fields.
inline std::optional<SpsSize> sps_picture_size(std::span<const std::uint8_t> payload) {
  RbspReader r(payload);
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // id
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      const std::uint32_t chroma = r.ue();
      if (chroma == 3) r.bit();
      r.ue();
      r.ue();
      r.bit();
      if (r.bit() != 0) {  // scaling matrices
        for (int i = 0; i < (chroma != 3 ? 8 : 12) && r.ok(); ++i) {
          if (r.bit() == 0) continue;
          std::int64_t last = 8;
          std::int64_t next = 8;
          for (int j = 0; j < (i < 6 ? 16 : 64) && r.ok(); ++j) {
            if (next != 0) next = ((last + r.se()) % 256 + 256) % 256;
            if (next != 0) last = next;
          }
        }
      }
      break;
    }
    default: break;
  }
  r.ue();  // log2 of the largest frame number
  const std::uint32_t poc = r.ue();
  if (poc == 0) {
    r.ue();
  } else if (poc == 1) {
    r.bit();
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  }
  r.ue();   // reference frames
  r.bit();  // gaps allowed
  const std::uint64_t width_mbs = std::uint64_t{r.ue()} + 1;
  const std::uint64_t height_units = std::uint64_t{r.ue()} + 1;
  const std::uint64_t frame_mbs_only = r.bit();
  if (!r.ok()) return std::nullopt;
  return SpsSize{width_mbs * 16, height_units * 16 * (2 - frame_mbs_only)};
}

// Whether every sequence parameter set (plain or subset) of an Annex B access unit announces a
// picture of at most max_width × max_height; one that cannot be read counts as too large.
inline bool pictures_at_most(std::span<const std::uint8_t> au, std::uint32_t max_width, std::uint32_t max_height) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const std::size_t start = i + 3;
    const std::uint8_t type = au[start] & 0x1F;
    if (type != 7 && type != 15) continue;
    std::size_t end = start + 1;
    while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] == 1)) ++end;
    if (end + 2 >= au.size()) end = au.size();
    const auto size = sps_picture_size(au.subspan(start + 1, end - start - 1));
    if (!size || size->width > max_width || size->height > max_height) return false;
  }
  return true;
}

// Writes the bits of one NAL unit and gives it with its start code.
class NalWriter {
 public:
  explicit NalWriter(std::uint8_t header) : header_(header) {}
  NalWriter& bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1u) != 0);
    return *this;
  }
  NalWriter& ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bits_.push_back(((x >> i) & 1u) != 0);
    return *this;
  }
  NalWriter& se(std::int32_t v) { return ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v)); }
  // The unit: start code, header, payload with its stop bit and emulation prevention bytes.
  std::vector<std::uint8_t> done() {
    bits_.push_back(true);
    while (bits_.size() % 8 != 0) bits_.push_back(false);
    std::vector<std::uint8_t> out{0, 0, 0, 1, header_};
    int zeros = 0;
    for (std::size_t i = 0; i < bits_.size(); i += 8) {
      std::uint8_t b = 0;
      for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>((b << 1) | (bits_[i + j] ? 1 : 0));
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::uint8_t header_;
  std::vector<bool> bits_;
};

// A baseline sequence parameter set of one 16 × 16 macroblock with the id.
inline std::vector<std::uint8_t> small_sps(std::uint32_t id) {
  NalWriter w(0x67);
  w.bits(66, 8).bits(0xC0, 8).bits(10, 8).ue(id);
  w.ue(0).ue(2).ue(1).bits(0, 1);  // frame numbers of 4 bits, picture order type 2, 1 reference
  w.ue(0).ue(0).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);  // 1 × 1 macroblocks, frames only
  return w.done();
}

// A baseline picture parameter set with the id, naming the sequence parameter set.
inline std::vector<std::uint8_t> small_pps(std::uint32_t id, std::uint32_t sps) {
  NalWriter w(0x68);
  w.ue(id).ue(sps).bits(0, 1).bits(0, 1).ue(0).ue(0).ue(0).bits(0, 1).bits(0, 2);
  w.se(0).se(0).se(0).bits(1, 1).bits(0, 1).bits(0, 1);
  return w.done();
}

}  // namespace tndl::fuzzing
