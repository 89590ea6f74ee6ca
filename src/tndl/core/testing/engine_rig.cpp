#include "tndl/core/testing/engine_rig.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl::testing {

std::vector<Msg> FakeLink::drain() {
  std::vector<Msg> out;
  while (auto m = sent.try_recv()) out.push_back(std::move(*m));
  return out;
}

std::vector<std::string> FakeLink::drain_names() {
  std::vector<std::string> out;
  for (const auto& m : drain()) out.emplace_back(msg_name(m));
  return out;
}

FakeLink make_fake_link(const Msg::Hello& hello, std::uint64_t id, bool accepted) {
  auto [tx, rx] = unbounded_channel<Msg>();
  const SocketAddr remote(IpAddr::loopback_v4(), accepted ? 50000 : 47322);
  FakeLink f{PeerLink{std::move(tx), hello, remote, id, LinkCloser(), accepted},
             std::move(rx)};
  return f;
}

Msg::Hello peer_hello(NodeId node, std::string name, Role role, std::vector<Rect> screens, std::uint64_t main_epoch) {
  Msg::Hello h;
  h.protocol = 13;
  h.node = node;
  h.name = std::move(name);
  h.role = role;
  h.main_epoch = main_epoch;
  h.screens = std::move(screens);
  h.version = "0.9.4";
  h.link_kind = LinkKind::Control;
  return h;
}

Config settings_with_key(const FakePlatform& platform, std::string_view key, Role role) {
  Config c = Config::fresh();
  c.role = role;
  const auto sealed =
      platform.seal_key(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  c.key_sealed = hex_string(*sealed);
  return c;
}

EngineRig::EngineRig(EngineRigOptions options)
    : options_(std::move(options)), settings_path_(dir_ / "config.json"), clock_(std::make_shared<TestClock>()) {
  if (options_.settings) (void)write_json_atomic(*options_.settings, settings_path_);
  auto built = build();
  if (!built) throw std::runtime_error("engine did not start: " + built.error().text());
  engine_ = std::move(*built);
  engine_->set_up();
}

EngineRig::~EngineRig() = default;

Result<std::unique_ptr<Engine>> EngineRig::build() {
  auto platform = std::make_unique<FakePlatform>();
  platform->set_screens(options_.screens);
  platform->set_can_be_main(options_.can_be_main);
  platform->set_own_addresses(options_.own_addresses);
  platform_ = platform.get();
  EngineStart start;
  start.settings_path = settings_path_;
  start.default_name = options_.default_name;
  start.default_receive_dir = dir_ / "received";
  start.clipboard_dir = dir_ / "clipboard";
  start.discovery_ports = {47321};
  start.bind_address = IpAddr::loopback_v4();
  start.dry_run = options_.dry_run;
  start.network = false;
  EngineClock clock;
  clock.now = [c = clock_] { return c->now; };
  clock.wall_ms = [c = clock_] { return c->wall_ms; };
  // The engine reads its own channel only in its loop; the rig keeps a second receiver of
  // what the engine's threads send so tests can see worker results.
  auto [own_tx, own_rx] = unbounded_channel<EngineEvent>();
  own_rx_ = std::move(own_rx);
  return Engine::create(std::move(start), std::move(platform), std::move(own_tx), EventReceiver(), std::move(clock));
}

Config EngineRig::saved() const {
  auto text = read_file(settings_path_);
  if (!text) return Config{};
  auto c = config_from_json(*text);
  return c ? *c : Config{};
}

void EngineRig::tick(std::chrono::nanoseconds after) {
  clock_->advance(after);
  engine_->tick();
}

FakeLink EngineRig::link_up(const Msg::Hello& hello, bool accepted) {
  FakeLink f = make_fake_link(hello, next_link_++, accepted);
  event(EngineEvent::LinkUp{f.link});
  return f;
}

void EngineRig::from_peer(const FakeLink& link, Msg msg) {
  event(EngineEvent::PeerMessage{std::move(msg), link.link.hello.node, link.link.id});
}

void EngineRig::beacon(NodeId node, std::string name, Role role, bool key_matched, std::uint64_t main_epoch,
                       std::vector<Rect> screens, std::uint16_t protocol, IpAddr from) {
  Beacon b;
  b.protocol = protocol;
  b.node = node;
  b.name = std::move(name);
  b.tcp_port = 47322;
  b.role = role;
  b.main_epoch = main_epoch;
  b.screens = std::move(screens);
  b.version = "0.9.4";
  b.fingerprint = key_matched ? "AAAA-BBBB" : "CCCC-DDDD";
  event(EngineEvent::BeaconHeard{std::move(b), SocketAddr(from, 47321), key_matched});
}

FakeLink EngineRig::controlled_by(NodeId main, std::string name) {
  return link_up(peer_hello(main, std::move(name), Role::Main, {Rect{0, 0, 1920, 1080}}, 5), true);
}

RowOffice::RowOffice()
    : b(rig.link_up(peer_hello(kB, "B", Role::Client, {kTheirs}), false)),
      c(rig.link_up(peer_hello(kC, "C", Role::Client, {kTheirs}), false)) {
  rig->layout.cells = {Cell{rig->node_id(), "This PC", {kMine}, {Point{0, 0}}}, Cell{kB, "B", {kTheirs}, {Point{1930, 0}}},
                       Cell{kC, "C", {kTheirs}, {Point{3220, 0}}}};
  rig->update_edge_mask();
  drain();
}

void RowOffice::drain() {
  b.drain();
  c.drain();
  rig.platform().clear_records();
}

void RowOffice::to_b() {
  rig.command(Command::CursorTo{kB});
  ASSERT_EQ(rig->cursor_owner, kB);
}

void RowOffice::home() { rig.platform_event(PlatformEvent::Hotkey{0, 0}); }

ControlledClient::ControlledClient() {
  main.drain();
  rig.platform().clear_records();
}

}  // namespace tndl::testing
