#include "tndl/proto/crypto/blake2s.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tndl {
namespace {

static_assert(sizeof(blake2s_state) <= 256, "Blake2s::state_ is too small for libb2's state");

blake2s_state* as_state(unsigned char* p) { return reinterpret_cast<blake2s_state*>(p); }

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "Tandrel: BLAKE2s misuse: %s\n", what);
  std::abort();
}

// HMAC-BLAKE2s-256 fed piece by piece, so that HKDF needs no joined buffers.
class Hmac {
 public:
  explicit Hmac(std::span<const std::uint8_t> key) {
    std::uint8_t block[kBlake2sBlockLen] = {};
    if (key.size() > kBlake2sBlockLen) {
      Blake2sDigest hashed = blake2s_256(key);
      std::memcpy(block, hashed.data(), hashed.size());
      sodium_memzero(hashed.data(), hashed.size());
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[kBlake2sBlockLen];
    for (std::size_t i = 0; i < kBlake2sBlockLen; ++i) pad[i] = block[i] ^ 0x36;
    inner_.update(pad);
    for (std::size_t i = 0; i < kBlake2sBlockLen; ++i) pad[i] = block[i] ^ 0x5c;
    outer_.update(pad);
    sodium_memzero(block, sizeof block);
    sodium_memzero(pad, sizeof pad);
  }

  Hmac& update(std::span<const std::uint8_t> data) {
    inner_.update(data);
    return *this;
  }

  Blake2sDigest final() {
    Blake2sDigest inner_digest = inner_.final();
    outer_.update(inner_digest);
    sodium_memzero(inner_digest.data(), inner_digest.size());
    return outer_.final();
  }

 private:
  Blake2s inner_;
  Blake2s outer_;
};

void hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
          std::span<Blake2sDigest* const> outs) {
  Blake2sDigest temp_key = Hmac(chaining_key).update(ikm).final();
  Blake2sDigest prev{};
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    Hmac h(temp_key);
    if (i > 0) h.update(prev);
    h.update(std::span<const std::uint8_t>(&counter, 1));
    prev = h.final();
    *outs[i] = prev;
  }
  sodium_memzero(temp_key.data(), temp_key.size());
  sodium_memzero(prev.data(), prev.size());
}

}  // namespace

Blake2s::Blake2s() {
  if (blake2s_init(as_state(state_), kBlake2sOutLen) != 0) misuse("init failed");
}

Blake2s::Blake2s(int) { std::memset(state_, 0, sizeof state_); }

Result<Blake2s> Blake2s::create(std::size_t out_len, std::span<const std::uint8_t> key) {
  if (out_len < 1 || out_len > kBlake2sOutLen) {
    return fail(ErrorKind::InvalidInput, "blake2s: the digest length must be 1 to 32 bytes");
  }
  if (key.size() > kBlake2sKeyMaxLen) {
    return fail(ErrorKind::InvalidInput, "blake2s: the key must be at most 32 bytes");
  }
  Blake2s h(0);
  h.out_len_ = out_len;
  const int rc = key.empty() ? blake2s_init(as_state(h.state_), out_len)
                             : blake2s_init_key(as_state(h.state_), out_len, key.data(), key.size());
  if (rc != 0) return fail(ErrorKind::InvalidInput, "blake2s: bad parameters");
  return h;
}

Blake2s::Blake2s(const Blake2s& other) : out_len_(other.out_len_), finished_(other.finished_) {
  std::memcpy(state_, other.state_, sizeof state_);
}

Blake2s& Blake2s::operator=(const Blake2s& other) {
  if (this != &other) {
    std::memcpy(state_, other.state_, sizeof state_);
    out_len_ = other.out_len_;
    finished_ = other.finished_;
  }
  return *this;
}

Blake2s::~Blake2s() { sodium_memzero(state_, sizeof state_); }

Blake2s& Blake2s::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && !finished_) blake2s_update(as_state(state_), data.data(), data.size());
  return *this;
}

Blake2s& Blake2s::update(std::string_view data) {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size()));
}

Status Blake2s::final(std::span<std::uint8_t> out) {
  if (out.size() != out_len_) {
    return fail(ErrorKind::InvalidInput, "blake2s: the output does not match the digest length");
  }
  if (finished_) return fail(ErrorKind::InvalidInput, "blake2s: the hash is already finished");
  finished_ = true;
  if (blake2s_final(as_state(state_), out.data(), out.size()) != 0) {
    return fail(ErrorKind::InvalidInput, "blake2s: the hash could not be finished");
  }
  return {};
}

Blake2sDigest Blake2s::final() {
  Blake2sDigest d{};
  if (out_len_ != kBlake2sOutLen || finished_) misuse("final() of a short or finished hash");
  finished_ = true;
  if (blake2s_final(as_state(state_), d.data(), d.size()) != 0) misuse("final failed");
  return d;
}

Status blake2s(std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
               std::span<const std::uint8_t> key) {
  auto h = Blake2s::create(out.size(), key);
  if (!h) return fail(h.error());
  h->update(in);
  return h->final(out);
}

Blake2sDigest blake2s_256(std::span<const std::uint8_t> in) {
  Blake2s h;
  h.update(in);
  return h.final();
}

Blake2sDigest hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return Hmac(key).update(data).final();
}

void hkdf_blake2s(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
                  Blake2sDigest& out1, Blake2sDigest& out2) {
  Blake2sDigest* outs[] = {&out1, &out2};
  hkdf(chaining_key, ikm, outs);
}

void hkdf_blake2s(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
                  Blake2sDigest& out1, Blake2sDigest& out2, Blake2sDigest& out3) {
  Blake2sDigest* outs[] = {&out1, &out2, &out3};
  hkdf(chaining_key, ikm, outs);
}

}  // namespace tndl
