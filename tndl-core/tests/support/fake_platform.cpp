#include "fake_platform.hpp"

#include <algorithm>

namespace tndl::testing {
namespace {

// A sealed blob: the magic bytes, the owner's length and name, then the secret with every
// byte changed by a key stream that depends on the owner and the position.
constexpr std::uint8_t kMagic[] = {0xF5, 0x5E, 0xA1};

std::uint8_t stream_byte(const std::string& owner, std::size_t i) {
  std::uint32_t h = 2166136261u;
  for (char c : owner) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  h = (h ^ static_cast<std::uint32_t>(i)) * 16777619u;
  return static_cast<std::uint8_t>((h >> 8) | 1u);  // never 0: no byte stays as it was
}

}  // namespace

FakePlatform::FakePlatform(std::string owner) : owner_(std::move(owner)) {}

void FakePlatform::set_can_be_main(bool v) {
  std::lock_guard lock(mu_);
  can_be_main_ = v;
}
void FakePlatform::set_screens(std::vector<Rect> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}
void FakePlatform::set_broadcast_addresses(std::vector<std::uint32_t> addresses) {
  std::lock_guard lock(mu_);
  broadcast_ = std::move(addresses);
}
void FakePlatform::set_mac_addresses(std::vector<MacAddress> macs) {
  std::lock_guard lock(mu_);
  macs_ = std::move(macs);
}
void FakePlatform::refuse_seal(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_seal_ = refuse;
}
void FakePlatform::refuse_unseal(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_unseal_ = refuse;
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
int FakePlatform::call_count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}
std::vector<Bytes> FakePlatform::sealed_secrets() const {
  std::lock_guard lock(mu_);
  return sealed_secrets_;
}
std::vector<Config> FakePlatform::saved_settings() const {
  std::lock_guard lock(mu_);
  return saved_;
}

void FakePlatform::record(std::string name) const { calls_.push_back(std::move(name)); }

bool FakePlatform::can_be_main() const {
  std::lock_guard lock(mu_);
  record("can_be_main");
  return can_be_main_;
}
std::vector<Rect> FakePlatform::screens() const {
  std::lock_guard lock(mu_);
  record("screens");
  return screens_;
}
std::vector<std::uint32_t> FakePlatform::broadcast_addresses() const {
  std::lock_guard lock(mu_);
  record("broadcast_addresses");
  return broadcast_;
}
std::vector<MacAddress> FakePlatform::mac_addresses() const {
  std::lock_guard lock(mu_);
  record("mac_addresses");
  return macs_;
}

std::optional<Bytes> FakePlatform::seal_key(std::span<const std::uint8_t> secret) const {
  std::lock_guard lock(mu_);
  record("seal_key");
  sealed_secrets_.emplace_back(secret.begin(), secret.end());
  if (refuse_seal_) return std::nullopt;
  Bytes out;
  out.reserve(std::size(kMagic) + 1 + owner_.size() + secret.size());
  for (auto b : kMagic) out.push_back(static_cast<std::uint8_t>(b));
  out.push_back(static_cast<std::uint8_t>(owner_.size()));
  for (auto c : owner_) out.push_back(static_cast<std::uint8_t>(c));
  for (std::size_t i = 0; i < secret.size(); ++i) out.push_back(secret[i] ^ stream_byte(owner_, i));
  return out;
}

std::optional<Bytes> FakePlatform::unseal_key(std::span<const std::uint8_t> sealed) const {
  std::lock_guard lock(mu_);
  record("unseal_key");
  if (refuse_unseal_) return std::nullopt;
  const std::size_t head = sizeof kMagic + 1 + owner_.size();
  if (sealed.size() < head || !std::equal(std::begin(kMagic), std::end(kMagic), sealed.begin()) ||
      sealed[sizeof kMagic] != owner_.size() ||
      !std::equal(owner_.begin(), owner_.end(), sealed.begin() + sizeof kMagic + 1)) {
    return std::nullopt;
  }
  Bytes out;
  for (std::size_t i = head; i < sealed.size(); ++i) out.push_back(sealed[i] ^ stream_byte(owner_, i - head));
  return out;
}

void FakePlatform::settings_saved(const Config& config) const {
  std::lock_guard lock(mu_);
  record("settings_saved");
  saved_.push_back(config);
}

}  // namespace tndl::testing
