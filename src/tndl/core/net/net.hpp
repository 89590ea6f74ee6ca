#pragma once
// The network's part of the state the engine shares with its network and worker threads, this
// PC's Hello, and the opening of a short-lived data link. Every field of the state has its own
// lock; readers lock, copy and let go, and no code holds two of these locks at once.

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

#include "tndl/core/net/holds.hpp"
#include "tndl/core/net/ratelimit.hpp"
#include "tndl/core/net/reports.hpp"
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
  // Several copies of the program on one PC (test instances 1 to 3), whose links to each other
  // come from this PC's own addresses. Otherwise a link from this PC itself is code of this
  // PC's user posing as an office PC or phone with the keys it can read from the user's
  // settings, and is refused: input over it would reach the lock screen and the elevation
  // prompts through the agent.
  bool local_test = false;
  // Pauses before a link this PC opens is opened again when the other side ended it before
  // its Hello came (each pause with up to as much again at random); a listener does so with
  // connections beyond the share of one address, or when a newcomer needs the place.
  std::vector<std::chrono::milliseconds> link_retry_pauses{
      std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
      std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
};

// Why a link could not be opened when the other side ended the connection in the handshake.
inline constexpr std::string_view kClosedInHandshake =
    "the other PC closed the link: not the same office key, or not this office";

// The ports of instance N: 0 is the real one; 1 to 3 are test copies on one PC.
NetStart net_start_for_instance(unsigned instance);

class NetPart;

// Whether `ip` is one of this PC's own addresses: a loopback address, the unspecified address
// (which reaches this PC too), or an address of one of its network cards as the engine last
// read them into `own_addresses`. An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that
// IPv4 address. The card list decides, not whether a socket can be bound to the address: some
// systems let a socket bind any address.
bool is_address_of_this_pc(const NetPart& shared, const IpAddr& ip);

// Whether a connection whose ends are `local` (this side's address) and `remote` comes from
// this PC itself: both ends are one address, which only this PC can be at, whatever the card
// list says (an address this PC just got is in it only once the list is read again); or the
// remote end is one of this PC's own addresses (is_address_of_this_pc).
bool is_link_of_this_pc(const NetPart& shared, const IpAddr& local, const IpAddr& remote);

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

// Why this PC does not become the main PC when it may not (NetPart::may_be_main).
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

// The network's part of the state the engine shares with every other thread of the core, and
// the base of the services' parts: each service's part derives from this one and from the
// parts of the services it uses, and the engine's `Shared` composes them all around one
// network part.
class NetPart : public std::enable_shared_from_this<NetPart> {
 public:
  NetPart(const NetPart&) = delete;
  NetPart& operator=(const NetPart&) = delete;
  virtual ~NetPart() = default;

  // Fixed at start.
  const NodeId node_id;
  const NetStart net;
  const NetReporter net_events;  // copied by every network thread that reports to the engine

  // Written by the engine, read by the network threads.
  RwGuarded<std::optional<KeySet>> office_keys;
  Guarded<Identity> identity;
  Guarded<std::vector<MacAddress>> macs;
  Guarded<std::vector<IpAddr>> beacon_targets;  // broadcast addresses, then the manual PCs
  // This PC's addresses, from the list of its network cards.
  RwGuarded<std::vector<IpAddr>> own_addresses;
  RwGuarded<std::vector<PhoneKey>> phone_keys;
  // Passed from the engine back to the discovery thread.
  SpareBeacons spare_beacons;
  std::atomic<bool> may_be_main{true};  // false: refuse with kOnlyWindowsMain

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
  // The lines about connections that tried no code, or that came from this PC itself, once a
  // minute per address.
  Guarded<AddressLineLimiter> pairing_lines;
  // Addresses whose last pairing opening ended without a try: they wait before the next, or
  // until a new code is shown.
  Guarded<AddressWaits> pairing_waits;
  // The lines about links not dialed because their address is this PC's own, once a minute
  // per address.
  Guarded<AddressLineLimiter> own_address_lines;

  // The engine's desk, copied for the other threads.
  RwGuarded<std::optional<Layout>> layout;
  // The office for phones; none on a client.
  Guarded<std::optional<OfficeSnapshot>> office_snapshot;

  // What each PC, phone and far viewer holds here now: served links, streams, pushed bytes.
  Holdings holdings;

  // Ends the listener and discovery.
  NetworkStop network_stop;

  // Takes the next link id.
  std::uint64_t take_link_id() { return next_link_id.fetch_add(1); }

  // The links this PC accepted and proved whose requests the services above the network
  // answer: the one request of a data link (the link is the call's; the caller logs a
  // returned error), and an update pushed to this PC.
  virtual Status serve_data_link(Channel link, Msg::Hello peer, const SocketAddr& peer_address,
                                 LinkAccess access) = 0;
  virtual Status serve_update_link(Channel link, const Msg::Hello& pusher, const SocketAddr& from) = 0;

 protected:
  NetPart(NodeId node_id, NetStart net, NetReporter events);
};

using NetPartPtr = std::shared_ptr<NetPart>;

// A copy of the office key set, or none without an office key.
std::optional<KeySet> current_office_keyset(const NetPart& shared);
// A copy of the phones' key sets, in order.
std::vector<PhoneKey> phone_keysets(const NetPart& shared);

// This PC's Hello for a link of the given kind.
Msg::Hello identity_hello(const NetPart& shared, LinkKind kind);

// A data link this PC opened: the channel and the other PC's Hello.
struct DataLink {
  Channel channel;
  Msg::Hello hello;
};

// Connects (2 s), runs the office handshake, exchanges Hello (5 s) and checks the protocol
// version (not for update pushes); opened again after the pauses of `link_retry_pauses`
// while the other side ends the connection before its Hello or turns it away as busy (then the
// last error is kListenerBusy). The link then has no receive timeout (its user sets
// one); a data link keeps the 5 s send timeout.
Result<DataLink> open_data_link(const NetPart& shared, const SocketAddr& address, LinkKind kind);

// The timeouts of a data link once its Hello is through, on either side: no receive timeout
// and the 5 s send timeout.
Status set_data_link_timeouts(const Channel& link);

// "Control", "Data" or "Update".
const char* link_kind_name(LinkKind kind);

}  // namespace tndl
