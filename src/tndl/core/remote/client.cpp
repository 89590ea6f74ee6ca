// The relay client of a PC with remote access switched on: it stays registered with the relay
// under an ID, keeps the connection alive, starts a session for every viewer the relay
// announces, and starts over whenever the engine hands over new settings.

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "tndl/core/remote/relay.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {

using Clock = std::chrono::steady_clock;

namespace {

constexpr LogTarget kRelayClientLog{"tndl_core::remote"};
constexpr std::string_view kConnectingText = "connecting to the server\u2026";

void tell_engine(const RemotePart& shared) { (void)shared.remote_events.send(engine_event::RemoteChanged{}); }

// The status and the ID reach the main window with the engine's next status, which the engine
// makes only when told that something changed.
void set_status(const RemotePart& shared, RemoteShared& remote, std::string_view text) {
  if (set_shared_text(remote.status, text)) tell_engine(shared);
}
void clear_id(const RemotePart& shared, RemoteShared& remote) {
  if (remote.remote_id.exchange(0) != 0) tell_engine(shared);
}

// Waits `total`, looking every `step` whether the settings changed or the network is being
// stopped, which end the wait at once.
void wait_unless_changed(RemotePart& shared, std::uint64_t generation, std::chrono::milliseconds total,
                         std::chrono::milliseconds step) {
  const auto end = Clock::now() + total;
  for (;;) {
    if (shared.remote.generation.load() != generation || shared.network_stop.requested()) return;
    const auto now = Clock::now();
    if (now >= end) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
    shared.network_stop.sleep_for(std::min(step, left));
  }
}

// What the keep-alive thread of one registered connection works with.
struct PingStart {
  ChannelWriter writer;
  RemotePartPtr shared;
  std::uint64_t generation = 0;
  Socket socket;  // a second handle, to end the connection while the receive loop waits
  std::shared_ptr<std::atomic<bool>> cycle_over;
  std::chrono::milliseconds every{30000};
  std::chrono::milliseconds check{500};
};

// The body of "tndl-remote-ping": a Ping every 30 s; a change of the settings (or the stop of
// the network) ends the connection, and so the cycle's receive loop.
void relay_ping_thread(PingStart p) {
  auto last = Clock::now();
  for (;;) {
    p.shared->network_stop.sleep_for(p.check);
    if (p.cycle_over->load()) break;
    if (p.shared->remote.generation.load() != p.generation || p.shared->network_stop.requested()) {
      p.socket.shutdown_both();
      break;
    }
    const auto now = Clock::now();
    if (now - last >= p.every) {
      if (!send_msg(p.writer, Msg::Ping{0})) break;
      last = now;
    }
  }
}

// One registration, from connecting until the connection ends; its end is always an error.
Error registration(const RemotePartPtr& shared, const RemoteConfig& config, std::uint64_t generation,
                   const RemoteTimes& times) {
  RemoteShared& remote = shared->remote;
  set_status(*shared, remote, kConnectingText);
  auto relay = resolve_relay_address(config.relay);
  if (!relay) return std::move(relay).error();
  const std::uint8_t opening[] = {kRelayControlByte};
  auto socket = open_relay_connection(*relay, opening, times.connect);
  if (!socket) return std::move(socket).error();
  auto handshake = remote_handshake(std::move(*socket), *config.secret_key, NoiseKey(*config.relay_key));
  if (!handshake) return std::move(handshake).error();
  Channel channel = std::move(handshake->first);
  if (auto st = set_socket_timeout(channel, times.silence); !st) return st.error();
  auto second = channel.socket()->try_clone();
  if (!second) return std::move(second).error();
  if (auto st = send_msg(channel, Msg::RelayRegister{this_pc_name(*shared)}); !st) return st.error();

  auto cycle_over = std::make_shared<std::atomic<bool>>(false);
  // Without the keep-alive the connection lasts until the relay's silence ends it.
  (void)spawn_detached_thread("tndl-remote-ping",
                              [p = PingStart{std::move(channel.writer), shared, generation, std::move(*second),
                                             cycle_over, times.ping_every, times.ping_check}]() mutable {
                                relay_ping_thread(std::move(p));
                              });
  ChannelReader reader = std::move(channel.reader);
  RecvLimits limits;
  limits.max_bytes = kMaxRelayMessage;
  for (;;) {
    auto msg = recv_msg(reader, limits);
    if (!msg) {
      cycle_over->store(true);
      return std::move(msg).error();
    }
    if (auto* registered = msg->get_if<Msg::RelayRegistered>()) {
      // The PC takes 0 for no ID: such an answer registers nothing.
      if (registered->remote_id == 0) continue;
      kRelayClientLog.info("remote access: this PC's ID is {}", format_remote_id(registered->remote_id));
      remote.remote_id.exchange(registered->remote_id);
      set_shared_text(remote.status, "ready");
      tell_engine(*shared);
    } else if (auto* incoming = msg->get_if<Msg::RelayIncoming>()) {
      RemoteSessionStart start{shared, *relay, clean_remote_name(incoming->name, kRemoteNameChars),
                               *config.secret_key, incoming->token, incoming->public_key};
      if (!remote_detail::take_place(remote.session_threads, kMaxRemoteSessionThreads)) {
        kRelayClientLog.warn("remote access: {} viewers are being served or sent away already: {} gets no answer",
                             kMaxRemoteSessionThreads, start.relay_name);
        continue;
      }
      auto started = spawn_detached_thread("tndl-remote-session", [start = std::move(start)] {
        run_remote_session_thread(start);
        start.shared->remote.session_threads.fetch_sub(1);
      });
      if (!started) remote.session_threads.fetch_sub(1);
    } else if (auto* error = msg->get_if<Msg::RelayError>()) {
      kRelayClientLog.warn("remote access: the server says: {}", clean_remote_reason(error->reason));
    }
  }
}

}  // namespace

void remote_access_thread(const RemotePartPtr& shared) {
  RemoteShared& remote = shared->remote;
  while (!shared->network_stop.requested()) {
    const std::uint64_t generation = remote.generation.load();
    const RemoteConfig config = remote_config_snapshot(remote);
    const RemoteTimes times = remote.times.get();
    if (config.enabled && config.secret_key && config.relay_key) {
      const Error ended = registration(shared, config, generation, times);
      kRelayClientLog.debug("remote access: {}", ended);
      clear_id(*shared, remote);
      set_status(*shared, remote, fmt::format("cannot reach the server: {}", ended.text()));
      wait_unless_changed(*shared, generation, times.retry, times.step);
    } else {
      clear_id(*shared, remote);
      set_status(*shared, remote, config.enabled ? "not set up" : "off");
      // Only new settings change this, and they come with a new generation: until then the
      // settings are not copied again.
      while (remote.generation.load() == generation && !shared->network_stop.requested()) {
        wait_unless_changed(*shared, generation, times.idle, times.step);
      }
    }
  }
}

void spawn_remote_thread(const RemotePartPtr& shared) {
  (void)spawn_detached_thread("tndl-remote", [shared] { remote_access_thread(shared); });
}

}  // namespace tndl
