#include "tndl/core/contracts/platform.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/process.hpp"

namespace tndl {
namespace {

constexpr LogTarget kPlatformLog{"tndl_core::platform"};

// The process-wide start hook; set once, then only read, and kept until the process ends.
std::atomic<const ProgramStartHook*> g_start_hook{nullptr};

Status call_hook(const ProgramStartHook& hook, const SpawnCommand& command) {
  try {
    return hook(command);
  } catch (const std::exception& e) {
    return fail(std::string("the start hook failed: ") + e.what());
  } catch (...) {
    return fail("the start hook failed");
  }
}

}  // namespace

const char* mouse_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
    case MouseButton::X1:
      return "X1";
    case MouseButton::X2:
      return "X2";
  }
  return "Left";
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(u));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string inject_debug_text(const InjectInput& input) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InjectInput::MoveAbs>) {
          return fmt::format("MoveAbs {{ x: {}, y: {} }}", v.x, v.y);
        } else if constexpr (std::is_same_v<V, InjectInput::Button>) {
          return fmt::format("Button {{ button: {}, down: {} }}", mouse_button_name(v.button), v.down);
        } else if constexpr (std::is_same_v<V, InjectInput::Wheel>) {
          return fmt::format("Wheel {{ delta: {}, horizontal: {} }}", v.delta, v.horizontal);
        } else if constexpr (std::is_same_v<V, InjectInput::Key>) {
          return fmt::format("Key(KeyEvent {{ scan: {}, vk: {}, extended: {}, up: {} }})", v.event.scan,
                             v.event.vk, v.event.extended, v.event.up);
        } else {
          std::string out = "Text(";
          append_escaped(out, v.text);
          out += ')';
          return out;
        }
      },
      static_cast<const InjectInput::variant&>(input));
}

void DragReady::set(State state) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Pending) return;
    state_ = state;
  }
  cv_.notify_all();
}

DragReady::State DragReady::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

DragReady::State DragReady::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != State::Pending; });
  return state_;
}

DragReady::State DragReady::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return state_ != State::Pending; });
  return state_;
}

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
  auto exe = current_executable();
  if (!exe) return fail(std::move(exe).error());
  const SpawnCommand command{std::move(*exe), args};
  if (const ProgramStartHook* hook = g_start_hook.load(std::memory_order_acquire)) {
    auto st = call_hook(*hook, command);
    if (st) return {};
    kPlatformLog.info("starting it the usual way ({})", st.error());
  }
  return spawn_detached(command);
}

Status spawn_with_user_rights(const SpawnCommand& command) {
  if (const ProgramStartHook* hook = g_start_hook.load(std::memory_order_acquire)) return call_hook(*hook, command);
  return spawn_detached(command);
}

}  // namespace tndl
