#include "tndl/core/remote/argon2.hpp"

#include <blake2.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

namespace tndl {
namespace {

constexpr std::size_t kBlockWords = 128;  // 1024 bytes
constexpr std::uint32_t kSlices = 4;
constexpr std::size_t kAddressesInBlock = kBlockWords;

struct Block {
  std::uint64_t v[kBlockWords];
};

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// BLAKE2b fed with a 32-bit little-endian length before each piece where Argon2 asks for one.
class Blake2b {
 public:
  explicit Blake2b(std::size_t outlen) : outlen_(outlen) { blake2b_init(&state_, outlen); }
  ~Blake2b() { sodium_memzero(&state_, sizeof state_); }
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    store32(b, v);
    bytes({b, 4});
  }
  void bytes(std::span<const std::uint8_t> in) {
    if (!in.empty()) blake2b_update(&state_, in.data(), in.size());
  }
  void with_length(std::span<const std::uint8_t> in) {
    u32(static_cast<std::uint32_t>(in.size()));
    bytes(in);
  }
  void final(std::uint8_t* out) { blake2b_final(&state_, out, outlen_); }

 private:
  blake2b_state state_;
  std::size_t outlen_;
};

// H': the variable-length hash of Argon2, built from BLAKE2b.
void blake2b_long(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  const auto outlen = static_cast<std::uint32_t>(out.size());
  if (out.size() <= 64) {
    Blake2b h(out.size());
    h.u32(outlen);
    h.bytes(in);
    h.final(out.data());
    return;
  }
  std::uint8_t v[64];
  std::uint8_t prev[64];
  {
    Blake2b h(64);
    h.u32(outlen);
    h.bytes(in);
    h.final(v);
  }
  std::size_t pos = 0;
  std::memcpy(out.data(), v, 32);
  pos += 32;
  std::size_t left = out.size() - 32;
  while (left > 64) {
    std::memcpy(prev, v, 64);
    blake2b(v, prev, nullptr, 64, 64, 0);
    std::memcpy(out.data() + pos, v, 32);
    pos += 32;
    left -= 32;
  }
  std::memcpy(prev, v, 64);
  blake2b(v, prev, nullptr, left, 64, 0);
  std::memcpy(out.data() + pos, v, left);
  sodium_memzero(v, sizeof v);
  sodium_memzero(prev, sizeof prev);
}

inline std::uint64_t rotr64(std::uint64_t w, unsigned c) { return (w >> c) | (w << (64 - c)); }

// BLAKE2b's mixing with the multiplication that makes Argon2 costly in hardware.
inline std::uint64_t fblamka(std::uint64_t x, std::uint64_t y) {
  const std::uint64_t m = 0xFFFFFFFFull;
  return x + y + 2 * ((x & m) * (y & m));
}

inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
  a = fblamka(a, b);
  d = rotr64(d ^ a, 32);
  c = fblamka(c, d);
  b = rotr64(b ^ c, 24);
  a = fblamka(a, b);
  d = rotr64(d ^ a, 16);
  c = fblamka(c, d);
  b = rotr64(b ^ c, 63);
}

// One BLAKE2b round without a message over 16 words.
inline void round_nomsg(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                        std::uint64_t& v4, std::uint64_t& v5, std::uint64_t& v6, std::uint64_t& v7,
                        std::uint64_t& v8, std::uint64_t& v9, std::uint64_t& v10, std::uint64_t& v11,
                        std::uint64_t& v12, std::uint64_t& v13, std::uint64_t& v14, std::uint64_t& v15) {
  gb(v0, v4, v8, v12);
  gb(v1, v5, v9, v13);
  gb(v2, v6, v10, v14);
  gb(v3, v7, v11, v15);
  gb(v0, v5, v10, v15);
  gb(v1, v6, v11, v12);
  gb(v2, v7, v8, v13);
  gb(v3, v4, v9, v14);
}

// The compression G: next := G(prev, ref), or next ^= G(prev, ref) with `with_xor`. The block
// is 8 × 8 registers of two words: one round over each row of registers, then each column.
void fill_block(const Block& prev, const Block& ref, Block& next, bool with_xor) {
  Block r;
  Block keep;
  for (std::size_t i = 0; i < kBlockWords; ++i) r.v[i] = prev.v[i] ^ ref.v[i];
  keep = r;
  if (with_xor) {
    for (std::size_t i = 0; i < kBlockWords; ++i) keep.v[i] ^= next.v[i];
  }
  std::uint64_t* v = r.v;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t* w = v + 16 * i;
    round_nomsg(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t* w = v + 2 * i;
    round_nomsg(w[0], w[1], w[16], w[17], w[32], w[33], w[48], w[49], w[64], w[65], w[80], w[81], w[96], w[97], w[112],
                w[113]);
  }
  for (std::size_t i = 0; i < kBlockWords; ++i) next.v[i] = keep.v[i] ^ r.v[i];
}

struct Instance {
  Block* memory = nullptr;
  std::uint32_t memory_blocks = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::uint32_t lane_length = 0;
  std::uint32_t segment_length = 0;
  std::uint32_t version = 0;
  Argon2Kind kind = Argon2Kind::Id;
};

struct Position {
  std::uint32_t pass = 0;
  std::uint32_t lane = 0;
  std::uint32_t slice = 0;
  std::uint32_t index = 0;
};

// The block a new block takes as its second input, from 32 pseudo-random bits: a place in the
// part of the memory that is already done, weighted towards recent blocks.
std::uint32_t index_alpha(const Instance& in, const Position& pos, std::uint32_t pseudo_rand, bool same_lane) {
  std::uint32_t area = 0;
  if (pos.pass == 0) {
    if (pos.slice == 0) {
      area = pos.index - 1;
    } else if (same_lane) {
      area = pos.slice * in.segment_length + pos.index - 1;
    } else {
      area = pos.slice * in.segment_length + (pos.index == 0 ? static_cast<std::uint32_t>(-1) : 0u);
    }
  } else if (same_lane) {
    area = in.lane_length - in.segment_length + pos.index - 1;
  } else {
    area = in.lane_length - in.segment_length + (pos.index == 0 ? static_cast<std::uint32_t>(-1) : 0u);
  }
  std::uint64_t rel = pseudo_rand;
  rel = (rel * rel) >> 32;
  rel = area - 1 - ((static_cast<std::uint64_t>(area) * rel) >> 32);
  std::uint32_t start = 0;
  if (pos.pass != 0) start = pos.slice == kSlices - 1 ? 0 : (pos.slice + 1) * in.segment_length;
  return static_cast<std::uint32_t>((start + rel) % in.lane_length);
}

void next_addresses(Block& address, Block& input, const Block& zero) {
  ++input.v[6];
  fill_block(zero, input, address, false);
  fill_block(zero, address, address, false);
}

void fill_segment(const Instance& in, Position pos) {
  const bool independent =
      in.kind == Argon2Kind::I || (in.kind == Argon2Kind::Id && pos.pass == 0 && pos.slice < kSlices / 2);
  Block zero{};
  Block input{};
  Block address{};
  if (independent) {
    input.v[0] = pos.pass;
    input.v[1] = pos.lane;
    input.v[2] = pos.slice;
    input.v[3] = in.memory_blocks;
    input.v[4] = in.passes;
    input.v[5] = static_cast<std::uint64_t>(in.kind);
  }
  std::uint32_t start = 0;
  if (pos.pass == 0 && pos.slice == 0) {
    start = 2;
    if (independent) next_addresses(address, input, zero);
  }
  std::uint32_t curr = pos.lane * in.lane_length + pos.slice * in.segment_length + start;
  std::uint32_t prev = curr % in.lane_length == 0 ? curr + in.lane_length - 1 : curr - 1;
  for (std::uint32_t i = start; i < in.segment_length; ++i, ++curr, ++prev) {
    if (curr % in.lane_length == 1) prev = curr - 1;
    std::uint64_t pseudo_rand = 0;
    if (independent) {
      if (i % kAddressesInBlock == 0) next_addresses(address, input, zero);
      pseudo_rand = address.v[i % kAddressesInBlock];
    } else {
      pseudo_rand = in.memory[prev].v[0];
    }
    std::uint32_t ref_lane = static_cast<std::uint32_t>((pseudo_rand >> 32) % in.lanes);
    if (pos.pass == 0 && pos.slice == 0) ref_lane = pos.lane;
    pos.index = i;
    const std::uint32_t ref_index =
        index_alpha(in, pos, static_cast<std::uint32_t>(pseudo_rand & 0xFFFFFFFF), ref_lane == pos.lane);
    const Block& ref = in.memory[static_cast<std::size_t>(in.lane_length) * ref_lane + ref_index];
    const bool with_xor = in.version != 0x10 && pos.pass != 0;
    fill_block(in.memory[prev], ref, in.memory[curr], with_xor);
  }
}

// Base64 of the standard alphabet without padding, as PHC strings write salts and hashes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits left over must be zero, so that one value has one written form.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A decimal number of at most 10 digits without sign or leading zeros.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "name=value" with the given name.
std::optional<std::uint32_t> named_value(std::string_view part, std::string_view name) {
  if (part.size() <= name.size() + 1 || part.substr(0, name.size()) != name || part[name.size()] != '=') {
    return std::nullopt;
  }
  return parse_u32(part.substr(name.size() + 1));
}

bool params_in_limits(const Argon2Params& p, std::size_t tag_len) {
  if (p.version != 0x10 && p.version != 0x13) return false;
  if (p.lanes < 1 || p.lanes > kArgon2MaxLanes) return false;
  if (p.passes < 1 || p.passes > kArgon2MaxPasses) return false;
  if (p.memory_kib < 8 * p.lanes || p.memory_kib > kArgon2MaxMemoryKib) return false;
  if (p.salt.size() < 8 || p.salt.size() > kArgon2MaxSalt) return false;
  return tag_len >= 4 && tag_len <= kArgon2MaxTag;
}

}  // namespace

Status argon2_hash(const Argon2Params& params, std::span<const std::uint8_t> password, std::span<std::uint8_t> out) {
  if (!params_in_limits(params, out.size())) return fail(Error::invalid_input("Argon2 parameters out of range"));
  if (password.size() > 0xFFFFFFFFull || params.secret.size() > 0xFFFFFFFFull || params.data.size() > 0xFFFFFFFFull) {
    return fail(Error::invalid_input("Argon2 input too long"));
  }

  Instance in;
  in.version = params.version;
  in.kind = params.kind;
  in.passes = params.passes;
  in.lanes = params.lanes;
  std::uint32_t blocks = std::max(params.memory_kib, 2 * kSlices * params.lanes);
  in.segment_length = blocks / (params.lanes * kSlices);
  in.memory_blocks = in.segment_length * params.lanes * kSlices;
  in.lane_length = in.segment_length * kSlices;

  std::unique_ptr<Block[]> memory;
  try {
    memory = std::make_unique_for_overwrite<Block[]>(in.memory_blocks);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  in.memory = memory.get();

  // H0 over every input, then the first two blocks of each lane from it.
  std::uint8_t h0[64 + 8];
  {
    Blake2b h(64);
    h.u32(params.lanes);
    h.u32(static_cast<std::uint32_t>(out.size()));
    h.u32(params.memory_kib);
    h.u32(params.passes);
    h.u32(params.version);
    h.u32(static_cast<std::uint32_t>(params.kind));
    h.with_length(password);
    h.with_length(params.salt);
    h.with_length(params.secret);
    h.with_length(params.data);
    h.final(h0);
  }
  std::uint8_t block_bytes[1024];
  for (std::uint32_t l = 0; l < params.lanes; ++l) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      store32(h0 + 64, k);
      store32(h0 + 68, l);
      blake2b_long(block_bytes, h0);
      Block& b = in.memory[static_cast<std::size_t>(l) * in.lane_length + k];
      for (std::size_t w = 0; w < kBlockWords; ++w) b.v[w] = load64(block_bytes + 8 * w);
    }
  }

  for (std::uint32_t pass = 0; pass < params.passes; ++pass) {
    for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
      for (std::uint32_t lane = 0; lane < params.lanes; ++lane) fill_segment(in, Position{pass, lane, slice, 0});
    }
  }

  // The tag: H' of the last blocks of all lanes XORed.
  Block last = in.memory[in.lane_length - 1];
  for (std::uint32_t l = 1; l < params.lanes; ++l) {
    const Block& b = in.memory[static_cast<std::size_t>(l) * in.lane_length + in.lane_length - 1];
    for (std::size_t w = 0; w < kBlockWords; ++w) last.v[w] ^= b.v[w];
  }
  for (std::size_t w = 0; w < kBlockWords; ++w) store64(block_bytes + 8 * w, last.v[w]);
  blake2b_long(out, block_bytes);

  sodium_memzero(memory.get(), sizeof(Block) * in.memory_blocks);
  sodium_memzero(&last, sizeof last);
  sodium_memzero(block_bytes, sizeof block_bytes);
  sodium_memzero(h0, sizeof h0);
  return {};
}

std::optional<Argon2Phc> parse_argon2_phc(std::string_view text) {
  // "$kind[$v=N]$m=M,t=T,p=P$salt$hash"
  std::vector<std::string_view> parts;
  if (text.empty() || text[0] != '$') return std::nullopt;
  std::size_t from = 1;
  for (;;) {
    const std::size_t at = text.find('$', from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  Argon2Phc phc;
  if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
  if (parts[0] == "argon2d") {
    phc.params.kind = Argon2Kind::D;
  } else if (parts[0] == "argon2i") {
    phc.params.kind = Argon2Kind::I;
  } else if (parts[0] == "argon2id") {
    phc.params.kind = Argon2Kind::Id;
  } else {
    return std::nullopt;
  }
  std::size_t next = 1;
  phc.params.version = 0x10;
  if (parts.size() == 5) {
    auto v = named_value(parts[1], "v");
    if (!v || (*v != 16 && *v != 19)) return std::nullopt;
    phc.params.version = *v;
    next = 2;
  }
  // The cost, in exactly this order.
  const std::string_view cost = parts[next];
  const std::size_t c1 = cost.find(',');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : cost.find(',', c1 + 1);
  if (c2 == std::string_view::npos || cost.find(',', c2 + 1) != std::string_view::npos) return std::nullopt;
  auto m = named_value(cost.substr(0, c1), "m");
  auto t = named_value(cost.substr(c1 + 1, c2 - c1 - 1), "t");
  auto p = named_value(cost.substr(c2 + 1), "p");
  if (!m || !t || !p) return std::nullopt;
  phc.params.memory_kib = *m;
  phc.params.passes = *t;
  phc.params.lanes = *p;
  auto salt = base64_decode(parts[next + 1]);
  auto hash = base64_decode(parts[next + 2]);
  if (!salt || !hash) return std::nullopt;
  phc.params.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  if (!params_in_limits(phc.params, phc.hash.size())) return std::nullopt;
  return phc;
}

bool verify_argon2_phc(std::string_view phc, std::string_view password) {
  auto parsed = parse_argon2_phc(phc);
  if (!parsed) return false;
  std::vector<std::uint8_t> computed(parsed->hash.size());
  const auto pw = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  if (!argon2_hash(parsed->params, pw, computed)) return false;
  const bool same = sodium_memcmp(computed.data(), parsed->hash.data(), computed.size()) == 0;
  sodium_memzero(computed.data(), computed.size());
  return same;
}

}  // namespace tndl
