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

#include "tndl/core/engine/engine.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/fake_platform.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl::testing {

class LivePc {
 public:
  // The engine of test instance `instance`, with the office key `key` sealed in its settings
  // when given, and the stream platform when given.
  LivePc(unsigned instance, std::string name, std::optional<std::string> key, Role role, Rect screen,
         std::shared_ptr<StreamPlatform> streams = nullptr);
  ~LivePc();
  LivePc(const LivePc&) = delete;
  LivePc& operator=(const LivePc&) = delete;

  NodeId node() const { return node_; }
  const std::string& name() const { return name_; }
  FakePlatform& platform() { return *platform_; }
  EngineStatus status() const { return handle_.status->copy(); }
  const SharedPtr& shared() const { return handle_.shared; }
  // Where this PC's engine receives sent files and keeps copied and dragged files.
  std::filesystem::path receive_dir() const { return dir_ / "in"; }
  std::filesystem::path clipboard_dir() const { return dir_ / "clip"; }

  void command(Command c) { handle_.events.send(EngineEvent::Command{std::move(c)}); }
  void input(PlatformEvent e) { handle_.events.send(EngineEvent::Platform{std::move(e)}); }

  // How this PC shows `node`, if it shows it at all.
  std::optional<PcView> view(NodeId node) const;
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
