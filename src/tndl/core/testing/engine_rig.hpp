#pragma once
// Test helper: one engine driven on the test's own thread, without its loop and without the
// network, with a FakePlatform, a clock the test moves, and fake control links whose outgoing
// queue the test reads.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/testing/fake_platform.hpp"
#include "tndl/core/testing/printers.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl::testing {

// A clock the test moves by hand; the wall clock moves with it.
struct TestClock {
  Instant now = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> wall_ms = 1'750'000'000'000ull;

  void advance(std::chrono::nanoseconds by) {
    now += by;
    if (wall_ms) *wall_ms += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
  }
};

// A control link made by the test: the engine's end of it, and what the engine queued on it.
struct FakeLink {
  PeerLink link;
  Receiver<Msg> sent;

  // Everything queued so far, in order (it is taken out of the queue).
  std::vector<Msg> drain();
  // The names of what was queued so far ("Enter", "MouseMove", ...).
  std::vector<std::string> drain_names();
};

// A control link from `node` with this Hello; `accepted` when this PC's listener took it. Its
// remote end is 127.0.0.1: port 47322 when this PC dialed it, a port of the system's choice
// when it was accepted.
FakeLink make_fake_link(const Msg::Hello& hello, std::uint64_t id, bool accepted);

// A Hello of another PC.
Msg::Hello peer_hello(NodeId node, std::string name, Role role, std::vector<Rect> screens,
                      std::uint64_t main_epoch = 0);

struct EngineRigOptions {
  std::optional<Config> settings;  // written to the settings file before the engine starts
  std::vector<Rect> screens{Rect{0, 0, 1920, 1080}};
  bool can_be_main = true;
  std::string default_name = "This PC";
  bool dry_run = false;
  std::vector<IpAddr> own_addresses{};  // the addresses of this PC's cards
};

class EngineRig {
 public:
  explicit EngineRig(EngineRigOptions options = {});
  ~EngineRig();

  Engine& engine() { return *engine_; }
  Engine* operator->() { return engine_.get(); }
  FakePlatform& platform() { return *platform_; }
  TestClock& clock() { return *clock_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  // The settings file as it is on disk now.
  Config saved() const;

  // Builds the engine (the constructor does it already; call again only after `stop`).
  Result<std::unique_ptr<Engine>> build();

  // Hands the engine an event, as its loop would.
  void event(EngineEvent ev) { engine_->handle_event(std::move(ev)); }
  void command(Command c) { engine_->handle_command(std::move(c)); }
  void platform_event(PlatformEvent ev) { engine_->handle_event(EngineEvent::Platform{std::move(ev)}); }
  // Moves the clock and runs the tick.
  void tick(std::chrono::nanoseconds after = std::chrono::milliseconds(50));

  // Brings up a control link from another PC through LinkUp; its queue is returned.
  FakeLink link_up(const Msg::Hello& hello, bool accepted);
  // A message from that PC on its link.
  void from_peer(const FakeLink& link, Msg msg);
  // A beacon of that PC naming link port 47322, heard from `from` (127.0.0.1 by default).
  void beacon(NodeId node, std::string name, Role role, bool key_matched, std::uint64_t main_epoch = 0,
              std::vector<Rect> screens = {Rect{0, 0, 1920, 1080}}, std::uint16_t protocol = 13,
              IpAddr from = IpAddr::loopback_v4());
  // The main PC with this PC's key: links as the controller of this client.
  FakeLink controlled_by(NodeId main, std::string name = "Main");

  // The events the engine sent to its own channel (worker results and the like).
  EventReceiver& own_events() { return own_rx_; }

 private:
  EngineRigOptions options_;
  ScratchDir dir_;
  std::filesystem::path settings_path_;
  FakePlatform* platform_ = nullptr;
  std::shared_ptr<TestClock> clock_;
  std::unique_ptr<Engine> engine_;
  EventReceiver own_rx_;
  std::uint64_t next_link_ = 100;
};

// The office key the rigs use, and a Config holding it sealed for the FakePlatform.
inline constexpr const char* kTestOfficeKey = "ABCD-EFGH-JKMN-PQRS";
Config settings_with_key(const FakePlatform& platform, std::string_view key = kTestOfficeKey,
                         Role role = Role::Main);

// Three PCs in a row: this main PC (1920 × 1080) with B to its right and C to B's right
// (1280 × 1024 each), both linked as clients, their first messages and the platform's records
// cleared.
struct RowOffice {
  static constexpr NodeId kB{0xB};
  static constexpr NodeId kC{0xC};
  static constexpr Rect kMine{0, 0, 1920, 1080};
  static constexpr Rect kTheirs{0, 0, 1280, 1024};

  EngineRig rig{{.settings = settings_with_key(FakePlatform())}};
  FakeLink b;
  FakeLink c;

  RowOffice();
  // Clears what B and C were sent and what the platform recorded.
  void drain();
  // The cursor onto B by command; a test failure when it does not go.
  void to_b();
  // The cursor home by the hotkey.
  void home();
};

// A client of the office, controlled by the main PC kMain; the platform's records cleared.
struct ControlledClient {
  static constexpr NodeId kMain{0xA};

  EngineRig rig{{.settings = settings_with_key(FakePlatform(), kTestOfficeKey, Role::Client)}};
  FakeLink main = rig.controlled_by(kMain);

  ControlledClient();
};

}  // namespace tndl::testing
