#pragma once
// Test helper: whole engines of PCs in one process, each on the ports of a test instance with
// its real listener and discovery and a fake platform that outlives it, driven by platform
// events and commands and watched through their status, their folders and the fakes' records.
// A test file that uses it binds the instance ports (TNDL_TEST_USES_INSTANCE_PORTS).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fake_platform.hpp"
#include "scratch_dir.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/layout.hpp"

namespace tndl::testing {

// Waits until `pred` holds, looking every 20 ms; false when `timeout` ran out first.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

class LivePc {
 public:
  LivePc(unsigned instance, std::string name, std::optional<std::string> key, Role role, Rect screen);
  ~LivePc();
  LivePc(const LivePc&) = delete;
  LivePc& operator=(const LivePc&) = delete;

  NodeId node() const { return node_; }
  const std::string& name() const { return name_; }
  FakePlatform& platform() { return *platform_; }
  EngineStatus status() const { return handle_.status->copy(); }
  // Where this PC's engine receives sent files and keeps copied and dragged files.
  std::filesystem::path receive_dir() const { return dir_ / "in"; }
  std::filesystem::path clipboard_dir() const { return dir_ / "clip"; }

  void command(Command c) { handle_.events.send(EngineEvent::Command{std::move(c)}); }
  void input(PlatformEvent e) { handle_.events.send(EngineEvent::Platform{std::move(e)}); }

  // Whether this PC shows `node` with that status.
  bool shows(NodeId node, PcStatus s) const;
  void quit();

 private:
  ScratchDir dir_;
  std::string name_;
  std::shared_ptr<FakePlatform> platform_;
  NodeId node_;
  EngineHandle handle_;
};

// Where to push on the main PC's screen so that the cursor goes to `node`: the edge facing its
// cell on the desk, at the middle of the part the two share.
std::pair<std::uint8_t, Point> push_towards(const Layout& desk, NodeId main, NodeId node);

}  // namespace tndl::testing
