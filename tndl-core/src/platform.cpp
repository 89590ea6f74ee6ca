#include "tndl/core/platform.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "tndl/proto/log.hpp"
#include "tndl/proto/process.hpp"

namespace tndl {
namespace {

constexpr LogTarget kLog{"tndl_core::platform"};

// The process-wide start hook; set once, then only read, and kept until the process ends.
std::atomic<const ProgramStartHook*> g_start_hook{nullptr};

Status call_hook(const ProgramStartHook& hook, const std::vector<std::string>& args) {
  try {
    return hook(args);
  } catch (const std::exception& e) {
    return fail(std::string("the start hook failed: ") + e.what());
  } catch (...) {
    return fail("the start hook failed");
  }
}

}  // namespace

bool set_program_start_hook(ProgramStartHook hook) {
  if (!hook) return false;  // an empty hook is no hook
  auto stored = std::make_unique<const ProgramStartHook>(std::move(hook));
  const ProgramStartHook* expected = nullptr;
  if (!g_start_hook.compare_exchange_strong(expected, stored.get(), std::memory_order_acq_rel)) {
    return false;
  }
  stored.release();  // read by spawn_program until the process ends
  return true;
}

Status spawn_program(const std::vector<std::string>& args) {
  if (const ProgramStartHook* hook = g_start_hook.load(std::memory_order_acquire)) {
    auto st = call_hook(*hook, args);
    if (st) return {};
    kLog.info("starting it the usual way ({})", st.error());
  }
  auto exe = current_executable();
  if (!exe) return fail(std::move(exe).error());
  return spawn_detached(SpawnCommand{std::move(*exe), args});
}

}  // namespace tndl
