#pragma once
// Test helper: a Platform that answers from values a test sets and records every call.
// Its sealing is reversible but never the identity (a sealed blob starts with a header and
// differs from the secret at every byte after it), it can be made to refuse, and data sealed by one owner cannot be
// unsealed by a fake of another owner (as with another Windows user or PC).

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tndl/core/config.hpp"
#include "tndl/core/platform.hpp"

namespace tndl::testing {

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(std::string owner = "user");

  // What the operations answer; change them at any time.
  void set_can_be_main(bool v);
  void set_screens(std::vector<Rect> screens);
  void set_broadcast_addresses(std::vector<std::uint32_t> addresses);
  void set_mac_addresses(std::vector<MacAddress> macs);
  // When set, seal_key (or unseal_key) answers none.
  void refuse_seal(bool refuse);
  void refuse_unseal(bool refuse);

  // The names of the operations called, in order ("seal_key", "settings_saved", ...).
  std::vector<std::string> calls() const;
  int call_count(std::string_view name) const;
  // The secrets given to seal_key, in order.
  std::vector<Bytes> sealed_secrets() const;
  // The settings handed to settings_saved, in order.
  std::vector<Config> saved_settings() const;

  bool can_be_main() const override;
  std::vector<Rect> screens() const override;
  std::vector<std::uint32_t> broadcast_addresses() const override;
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const override;
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const override;
  std::vector<MacAddress> mac_addresses() const override;
  void settings_saved(const Config& config) const override;

 private:
  void record(std::string name) const;

  const std::string owner_;
  mutable std::mutex mu_;
  bool can_be_main_ = true;
  std::vector<Rect> screens_{Rect{0, 0, 1920, 1080}};
  std::vector<std::uint32_t> broadcast_;
  std::vector<MacAddress> macs_;
  bool refuse_seal_ = false;
  bool refuse_unseal_ = false;
  mutable std::vector<std::string> calls_;
  mutable std::vector<Bytes> sealed_secrets_;
  mutable std::vector<Config> saved_;
};

}  // namespace tndl::testing
