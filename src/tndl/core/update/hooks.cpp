#include "tndl/core/update/hooks.hpp"

#include <atomic>

#include <fmt/format.h>


namespace tndl {
namespace {

std::atomic<bool>& store_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// An IPv4 address written as IPv6 ("::ffff:a.b.c.d") is that IPv4 address.
IpAddr plain_ip(const IpAddr& ip) {
  if (!ip.is_v6()) return ip;
  const auto& b = ip.bytes();
  for (int i = 0; i < 10; ++i) {
    if (b[static_cast<std::size_t>(i)] != 0) return ip;
  }
  if (b[10] != 0xFF || b[11] != 0xFF) return ip;
  return IpAddr::v4(b[12], b[13], b[14], b[15]);
}

}  // namespace

void set_store_package(bool packaged) { store_flag().store(packaged, std::memory_order_release); }
bool store_package() { return store_flag().load(std::memory_order_acquire); }

UpdateHooksPtr system_update_hooks() {
  auto hooks = std::make_shared<UpdateHooks>();
  hooks->read_signer = signer_reader();
  hooks->read_version = version_reader();
  return hooks;
}

std::optional<std::string> update_source_refusal(const UpdatePolicy& policy, const IpAddr& from) {
  if (policy.this_pc_is_main) {
    return std::string("this PC is the office's main PC: it takes no update from another PC");
  }
  if (!policy.main_pc) {
    return std::string("this PC takes updates only from the office's main PC, and no main PC is connected to it");
  }
  if (plain_ip(*policy.main_pc) != plain_ip(from)) {
    return fmt::format("this PC takes updates only from the office's main PC ({})", policy.main_name);
  }
  return std::nullopt;
}

}  // namespace tndl
