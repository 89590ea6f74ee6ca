#pragma once
// The state the engine shares with its network and worker threads, this PC's Hello, and the
// opening of a short-lived data link. Every part of `Shared` has its own lock; readers lock,
// copy and let go, and no code holds two of these locks at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/core/engine/events.hpp"
#include "tndl/core/net/holds.hpp"
#include "tndl/core/net/ratelimit.hpp"
#include "tndl/core/remote/remote.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/core/stream/thumbs.hpp"
#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/core/transfer/transfer.hpp"
#include "tndl/core/update/hooks.hpp"
#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/beacon.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

inline constexpr std::uint16_t kProtocolVersion = 13;
// The other side's whole Hello must arrive within this time.
inline constexpr std::chrono::milliseconds kHelloTimeout{5000};
// Every send on a data link must get through within this time: a PC that stops reading (a
// viewer that hangs, a phone that went away) fails the send instead of holding up the thread
// that sends, and with it whatever that thread holds, for ever.
inline constexpr std::chrono::milliseconds kDataLinkSendTimeout{5000};

// Where this copy of the program listens and sends beacons; fixed at start.
struct NetStart {
  std::vector<std::uint16_t> beacon_ports;  // [47321], or the four test ports
  IpAddr bind_address;                      // 0.0.0.0, or 127.0.0.1 for a test instance
  std::uint16_t discovery_port = 0;         // 47321 + 10 × instance
  std::uint16_t link_port = 0;              // 47322 + 10 × instance
  bool loopback_beacons = false;            // test instances also send beacons to 127.0.0.1
  // Pauses before a link this PC opens is opened again when the other side ended it before
  // its Hello came (each pause with up to as much again at random); a listener does so with
  // connections beyond the share of one address, or when a newcomer needs the place.
  std::vector<std::chrono::milliseconds> link_retry_pauses{
      std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
      std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
};

// The ports of instance N: 0 is the real one; 1 to 3 are test copies on one PC.
NetStart net_start_for_instance(unsigned instance);

// What this PC says of itself in Hello and beacons.
struct Identity {
  std::string name;
  std::vector<Rect> screens;
  std::uint64_t main_epoch = 0;
  Role role = Role::Client;
};

// A phone with a key of its own, as the listener and the beacons need it.
struct PhoneKey {
  std::string name;
  KeySet keys;
  std::uint64_t id = 0;
};

// For whom a shown pairing code is.
namespace pairing_kind {
struct Pc {
  std::string office_key;  // sent to the joining PC
};
struct Phone {
  std::string name;  // may be empty
  std::string key;   // the phone's new key text
  std::uint64_t id = 0;
};
}  // namespace pairing_kind
struct PairingKind : std::variant<pairing_kind::Pc, pairing_kind::Phone> {
  using Pc = pairing_kind::Pc;
  using Phone = pairing_kind::Phone;
  using variant::variant;
};

// The one 6-digit code shown on this PC.
struct PairingSession {
  std::string code;
  std::string main_name;
  PairingKind kind;
  std::chrono::steady_clock::time_point expires;
  std::uint64_t generation = 0;
  std::uint8_t tries = 0;
};

// A data link a phone has open here, so that removing the phone ends it.
struct PhoneLink {
  std::uint64_t phone_id = 0;
  std::uint64_t link_id = 0;
  SharedSocket handle;
};

// The office as phones see it, written by the main PC's status publisher.
struct OfficeSnapshot {
  std::vector<PcState> pcs;
  std::optional<Layout> layout;
};

// A display-mode change that goes back by itself unless it is kept.
struct PendingMode {
  std::uint64_t token = 0;
  DisplayMode previous;
};

// The end of the listener and discovery threads: the engine that started them asks for it
// when it goes, so that their ports are free again (for the agent taking over this PC, or for
// the next engine of a test).
class NetworkStop {
 public:
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  void request() {
    {
      std::lock_guard lock(mu_);
      requested_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // Sleeps for `d` or until the end is asked for; true when it is.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return requested(); });
  }
  void thread_started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void thread_ended() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }
  // Waits at most `timeout` for every network thread to end; true when they have.
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> requested_{false};
  int running_ = 0;
};

// Why this PC does not become the main PC when it may not (Shared::may_be_main).
inline constexpr std::string_view kOnlyWindowsMain = "only a Windows PC can be the main PC for now";

// Beacons the engine is done with, for the discovery thread to read the next datagrams into:
// their strings and screen lists keep their room, so a steady office allocates nothing per
// beacon heard. As many are kept as may wait for the engine at once in a round of beacons
// (every PC's copies to the broadcast address and to this PC come close together), up to a
// bound that forged beacons cannot raise; the rest are dropped.
class SpareBeacons {
 public:
  static constexpr std::size_t kKept = 16;
  // Made full, with room for a usual beacon, so that even the most beacons ever waiting at
  // once cost nothing then.
  SpareBeacons() {
    spare_.resize(kKept);
    for (Beacon& b : spare_) {
      b.name.reserve(kRoom);
      b.version.reserve(kRoom);
      b.fingerprint.reserve(kRoom);
      b.screens.reserve(4);
    }
  }
  // A kept beacon, or a new one when none is kept.
  Beacon take() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return Beacon{};
    Beacon b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give_back(Beacon b) {
    std::lock_guard lock(mu_);
    if (spare_.size() < kKept) spare_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kRoom = 32;
  std::mutex mu_;
  std::vector<Beacon> spare_;
};

// The record the engine shares with every other thread of the core.
class Shared {
 public:
  static std::shared_ptr<Shared> create(NodeId node_id, NetStart net, Identity identity,
                                        std::filesystem::path receive_folder,
                                        std::filesystem::path clipboard_folder, EventSender events);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Fixed at start.
  const NodeId node_id;
  const NetStart net;
  const std::filesystem::path clipboard_folder;
  const EventSender events;  // copied by every thread that reports to the engine
  // The file-system facts of transfers; replaced only before any other thread uses Shared.
  FileHooksPtr file_hooks = system_file_hooks();

  // Written by the engine, read by the network threads.
  RwGuarded<std::optional<KeySet>> office_keys;
  Guarded<Identity> identity;
  Guarded<std::vector<MacAddress>> macs;
  Guarded<std::filesystem::path> receive_folder;
  Guarded<std::vector<IpAddr>> beacon_targets;  // broadcast addresses, then the manual PCs
  RwGuarded<std::vector<PhoneKey>> phone_keys;
  // Passed from the engine back to the discovery thread.
  SpareBeacons spare_beacons;
  std::atomic<std::uint64_t> clipboard_files_limit{2147483648ull};
  std::atomic<bool> share_screen_preview{true};
  std::atomic<bool> may_be_main{true};  // false: refuse with kOnlyWindowsMain
  // This process is the agent (set once at start): a program file that an update put in place
  // is started by the agent service, which notices the new file, never by this process.
  std::atomic<bool> agent_process{false};

  // Link numbering: control links and phones' data links, from 1, never reused in a run.
  std::atomic<std::uint64_t> next_link_id{1};
  // Transfer and stream ids, from 1.
  std::atomic<std::uint64_t> next_id{1};

  // Pairing: the shown code, its generation counter, the one exchange that may run, and the
  // data links phones have open here.
  Guarded<std::optional<PairingSession>> pairing;
  std::atomic<std::uint64_t> pairing_generation{0};
  std::mutex pairing_busy;  // only ever taken with try_lock
  Guarded<std::vector<PhoneLink>> phone_links;
  // The pairing lines about connections that tried no code, once a minute per address.
  Guarded<AddressLineLimiter> pairing_lines;
  // Addresses whose last pairing opening ended without a try: they wait before the next, or
  // until a new code is shown.
  Guarded<AddressWaits> pairing_waits;

  // The engine's desk, copied for the other threads.
  RwGuarded<std::optional<Layout>> layout;
  // The office for phones; none on a client.
  Guarded<std::optional<OfficeSnapshot>> office_snapshot;

  // This PC's file offers that another PC may fetch.
  Guarded<std::optional<FileOffer>> current_copy;
  Guarded<std::optional<FileOffer>> current_drag;
  Guarded<std::deque<FileOffer>> recent_offers;  // oldest first, at most kRecentFileOffers
  // Running sends of files (spawn_push), so that a closing viewer can wait for them.
  std::atomic<std::uint64_t> pushes_running{0};

  // What each PC, phone and far viewer holds here now: served links, streams, pushed bytes.
  Holdings holdings;

  StreamRegistry streams;
  // The desk's live previews; the main window reads them through the engine's handle.
  const std::shared_ptr<PreviewStore> previews = std::make_shared<PreviewStore>();

  // Remote access: its working settings, status, questions and ID at the relay.
  RemoteShared remote;
  // The PC far away that this viewer process shows, set once before its view starts; none in
  // the app. A view through a Shared with a target goes through the relay, not to an address.
  SetOnce<RemoteTarget> remote_target;

  // Ends the listener and discovery.
  NetworkStop network_stop;

  // Update pushes: what the receiver touches outside the link (replaced only before any other
  // thread uses Shared), and from whom this PC takes an update, kept by the engine.
  UpdateHooksPtr update_hooks = system_update_hooks();
  Guarded<UpdatePolicy> update_policy;

  // Display-mode changes waiting to be kept, by monitor, and their tokens (from 1).
  Guarded<std::map<std::uint8_t, PendingMode>> pending_modes;
  std::atomic<std::uint64_t> mode_token{1};

  // Takes the next link id.
  std::uint64_t take_link_id() { return next_link_id.fetch_add(1); }

 private:
  Shared(NodeId node_id, NetStart net, std::filesystem::path clipboard_folder, EventSender events);
};

using SharedPtr = std::shared_ptr<Shared>;

// A copy of the office key set, or none without an office key.
std::optional<KeySet> current_office_keyset(const Shared& shared);
// A copy of the phones' key sets, in order.
std::vector<PhoneKey> phone_keysets(const Shared& shared);

// This PC's Hello for a link of the given kind.
Msg::Hello identity_hello(const Shared& shared, LinkKind kind);

// A data link this PC opened: the channel and the other PC's Hello.
struct DataLink {
  Channel channel;
  Msg::Hello hello;
};

// Connects (2 s), runs the office handshake, exchanges Hello (5 s) and checks the protocol
// version (not for update pushes); opened again after the pauses of `link_retry_pauses`
// while the other side ends the connection before its Hello. The link then has no receive timeout (its user sets
// one); a data link keeps the 5 s send timeout.
Result<DataLink> open_data_link(const Shared& shared, const SocketAddr& address, LinkKind kind);

// The timeouts of a data link once its Hello is through, on either side: no receive timeout
// and the 5 s send timeout.
Status set_data_link_timeouts(const Channel& link);

// "Control", "Data" or "Update".
const char* link_kind_name(LinkKind kind);

}  // namespace tndl
