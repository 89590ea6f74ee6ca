#include "tndl/core/net/net.hpp"

#include <algorithm>
#include <thread>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/settings/version.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl {

using namespace std::chrono_literals;

namespace {

// True when the other side ended the connection: a listener does so with a connection that
// proved nothing yet when its address holds all the places it may, or when a newcomer needs
// the place (after the busy status byte, which an older listener does not send).
bool ended_there(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::ConnectionReset:
    case ErrorKind::ConnectionAborted:
    case ErrorKind::UnexpectedEof:
    case ErrorKind::BrokenPipe:
      return true;
    default:
      return false;
  }
}

// Connects, runs the office handshake and exchanges Hello once; `ended` tells whether it
// failed because the other side ended the connection before its Hello came.
Result<DataLink> open_once(const NetPart& shared, const KeySet& keys, const SocketAddr& address, LinkKind kind,
                           bool& ended) {
  ended = false;
  auto socket = Socket::tcp_connect(address, 2000ms);
  if (!socket) return fail(socket.error());
  auto channel = link_handshake(std::move(*socket), keys, true);
  if (!channel) {
    // A listener that turned the connection away as busy says so, and is tried again like one
    // that ended it.
    if (listener_was_busy(channel.error())) {
      ended = true;
      return fail(channel.error());
    }
    ended = ended_there(channel.error());
    // A listener ends the handshake when no key of its office opens the first message: the
    // bare end of the connection would tell the user nothing to act on.
    if (ended) return fail(Error(channel.error().kind(), std::string(kClosedInHandshake)));
    return fail(channel.error());
  }
  if (auto st = set_socket_timeout(*channel, kHelloTimeout); !st) return fail(st.error());
  const Deadline deadline = std::chrono::steady_clock::now() + kHelloTimeout;
  if (auto st = send_msg(*channel, identity_hello(shared, kind)); !st) {
    ended = ended_there(st.error());
    return fail(st.error());
  }
  // The whole answer within the 5 s, and no larger than a Hello can be.
  auto answer = recv_msg(*channel, RecvLimits{kMaxHelloBytes, deadline});
  if (!answer) {
    ended = ended_there(answer.error());
    return fail(answer.error());
  }
  auto* hello = answer->get_if<Msg::Hello>();
  if (hello == nullptr) return fail(fmt::format("expected Hello, got {}", msg_name(*answer)));
  return DataLink{std::move(*channel), std::move(*hello)};
}

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for; any other
// address as it is.
IpAddr unmapped(const IpAddr& ip) {
  if (!ip.is_v6()) return ip;
  const auto& b = ip.bytes();
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return ip;
  }
  if (b[10] != 0xff || b[11] != 0xff) return ip;
  return IpAddr::v4(b[12], b[13], b[14], b[15]);
}

}  // namespace

NetStart net_start_for_instance(unsigned instance) {
  NetStart n;
  const auto step = static_cast<std::uint16_t>(10 * instance);
  n.discovery_port = static_cast<std::uint16_t>(47321 + step);
  n.link_port = static_cast<std::uint16_t>(47322 + step);
  if (instance == 0) {
    n.beacon_ports = {47321};
    n.bind_address = IpAddr::any_v4();
    n.loopback_beacons = false;
  } else {
    n.beacon_ports = {47321, 47331, 47341, 47351};
    n.bind_address = IpAddr::loopback_v4();
    n.loopback_beacons = true;
    n.local_test = true;
  }
  return n;
}

bool is_address_of_this_pc(const NetPart& shared, const IpAddr& ip) {
  const IpAddr address = unmapped(ip);
  if (address.is_loopback() || address == IpAddr::any_v4() || address == IpAddr::v6({})) return true;
  return shared.own_addresses.read([&](const std::vector<IpAddr>& own) {
    return std::any_of(own.begin(), own.end(), [&](const IpAddr& o) { return unmapped(o) == address; });
  });
}

bool is_link_of_this_pc(const NetPart& shared, const IpAddr& local, const IpAddr& remote) {
  return unmapped(local) == unmapped(remote) || is_address_of_this_pc(shared, remote);
}

NetPart::NetPart(NodeId id, NetStart n, NetReporter events)
    : node_id(id), net(std::move(n)), net_events(std::move(events)) {}

std::optional<KeySet> current_office_keyset(const NetPart& shared) { return shared.office_keys.get(); }

std::vector<PhoneKey> phone_keysets(const NetPart& shared) { return shared.phone_keys.get(); }

Msg::Hello identity_hello(const NetPart& shared, LinkKind kind) {
  Identity id = shared.identity.get();
  Msg::Hello hello;
  hello.protocol = kProtocolVersion;
  hello.node = shared.node_id;
  hello.name = std::move(id.name);
  hello.role = id.role;
  hello.main_epoch = id.main_epoch;
  hello.screens = std::move(id.screens);
  hello.version = std::string(program_version());
  hello.link_kind = kind;
  hello.macs = shared.macs.get();
  return hello;
}

const char* link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::Control: return "Control";
    case LinkKind::Data: return "Data";
    case LinkKind::Update: return "Update";
  }
  return "Control";
}

Result<DataLink> open_data_link(const NetPart& shared, const SocketAddr& address, LinkKind kind) {
  auto keys = current_office_keyset(shared);
  if (!keys) return fail("no office key set yet");
  // Nothing is asked of the other side before its Hello has come, so a connection it ended
  // before then is opened again: a PC that opens many links to one PC at once (files,
  // previews, queries) goes beyond the share of one address for a moment, and those over it
  // are ended. A little later each time, at slightly different moments for each link.
  const auto& pauses = shared.net.link_retry_pauses;
  Result<DataLink> link = fail("not tried");
  for (std::size_t attempt = 0;; ++attempt) {
    bool ended = false;
    link = open_once(shared, *keys, address, kind, ended);
    if (link || !ended || attempt == pauses.size()) break;
    const auto pause = pauses[attempt];
    std::this_thread::sleep_for(pause + std::chrono::milliseconds(random_below(static_cast<std::uint32_t>(pause.count()))));
  }
  if (!link) return fail(std::move(link).error());
  auto& [channel, hello] = *link;
  if (kind != LinkKind::Update && hello.protocol != kProtocolVersion) {
    (void)send_msg(channel, Msg::Bye{fmt::format("protocol version {} here, {} there: update Tandrel on both PCs",
                                                 kProtocolVersion, hello.protocol)});
    return fail(fmt::format("{} speaks protocol {} (this PC: {})", clean_peer_name(hello.name), hello.protocol,
                            kProtocolVersion));
  }
  if (auto st = kind == LinkKind::Data ? set_data_link_timeouts(channel) : set_socket_timeout(channel, std::nullopt);
      !st) {
    return fail(st.error());
  }
  return std::move(*link);
}

Status set_data_link_timeouts(const Channel& link) {
  if (auto st = set_socket_timeout(link, std::nullopt); !st) return st;
  if (!link.socket()) return fail(ErrorKind::NotConnected, "channel closed");
  return link.socket()->set_send_timeout(kDataLinkSendTimeout);
}

}  // namespace tndl
