// The far PC's side of one remote session: the data connection with the relay's token, the
// end-to-end handshake with the viewer the relay announced, the access decision, and then the
// connection served as a data link with the access granted.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "tndl/core/remote/part.hpp"
#include "tndl/core/remote/relay.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/noise.hpp"

namespace tndl {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr LogTarget kSessionLog{"tndl_core::remote"};
constexpr std::string_view kTooManySessionsText = "this PC has as many remote sessions open as it takes: try again later";
constexpr std::string_view kTooManyQuestionsText =
    "this PC is asking its user about other viewers already: try again in a minute";

constexpr std::string_view kOffText = "remote access is off";

// A session's entry among those in progress, left when the session ends.
class SessionEntry {
 public:
  SessionEntry(RemoteShared& remote, std::uint64_t number) : remote_(remote), number_(number) {}
  ~SessionEntry() { leave_remote_session(remote_, number_); }
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

 private:
  RemoteShared& remote_;
  std::uint64_t number_;
};

// A session's place among those that may run at once, given back when the session ends.
class SessionPlace {
 public:
  explicit SessionPlace(std::atomic<std::size_t>& count) : count_(count) {}
  ~SessionPlace() { count_.fetch_sub(1); }
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

void tell_engine_of_question(const RemotePart& shared) {
  (void)shared.remote_events.send(engine_event::RemoteChanged{});
}

// Whether a time is `window` old or older; a time after now is young.
bool expired(TimePoint t, TimePoint now, std::chrono::milliseconds window) { return t <= now && now - t >= window; }

void wipe(std::optional<std::string>& text) {
  if (text) secure_wipe(text->data(), text->size());
  text.reset();
}

// The name used for the viewer everywhere in the session: the one it gives itself, else the
// one the relay gave.
std::string viewer_display_name(std::string_view own, std::string_view relay_name) {
  std::string name = clean_remote_name(own, kRemoteNameChars);
  if (trim_unicode_white_space(name).empty()) name = clean_remote_name(relay_name, kRemoteNameChars);
  return name;
}

}  // namespace

namespace remote_detail {

Decision decide_remote_request(RemotePart& shared, const RemoteConfig& config, const NoiseKey& viewer_key,
                               const std::string& name, const std::string& fingerprint,
                               const std::optional<std::string>& password, const LetInEras& since) {
  RemoteShared& remote = shared.remote;
  const RemoteTimes times = remote.times.get();
  const TimePoint now = times.now();
  const Decision admitted{config.full_control ? RemoteAccess::FullControl : RemoteAccess::ViewOnly};

  // 1. Let in lately.
  std::optional<bool> known_with_password;
  remote.let_in.with([&](RemoteLetIn& in) {
    std::erase_if(in.viewers, [&](const auto& entry) { return expired(entry.second.at, now, times.let_in); });
    auto it = in.viewers.find(viewer_key);
    if (it == in.viewers.end()) return;
    it->second.at = now;
    known_with_password = it->second.with_password;
  });
  if (known_with_password) return Decision{admitted.access, admitted.refusal, *known_with_password};

  // 2. The password, unless too many wrong ones came lately: from everyone, or from this key.
  if (password && config.password_hash) {
    const std::size_t wrong_all = remote.wrong_passwords.with([&](auto& times_of) {
      while (!times_of.empty() && expired(times_of.front(), now, times.wrong_window)) times_of.pop_front();
      return times_of.size();
    });
    const std::size_t wrong_mine = remote.wrong_by_viewer.with([&](auto& map) {
      for (auto& [key, times_of] : map) {
        while (!times_of.empty() && expired(times_of.front(), now, times.wrong_window)) times_of.pop_front();
      }
      std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
      auto it = map.find(viewer_key);
      return it == map.end() ? std::size_t{0} : it->second.size();
    });
    if (wrong_all >= kMaxWrongPasswords) {
      kSessionLog.warn("remote access: too many wrong passwords lately; {} must be accepted by hand", name);
    } else if (wrong_mine >= kMaxWrongPasswordsPerViewer) {
      kSessionLog.warn("remote access: too many wrong passwords from {} ({}) lately; it must be accepted by hand", name,
                       fingerprint);
    } else {
      bool right = false;
      {
        std::lock_guard one_at_a_time(remote.password_check);
        right = verify_remote_password(*config.password_hash, *password);
      }
      if (right) {
        kSessionLog.info("remote access: {} ({}) came in with the password", name, fingerprint);
        remember_viewer(viewer_key, remote, true, since);
        return Decision{admitted.access, admitted.refusal, true};
      }
      kSessionLog.warn("remote access: wrong password from {} ({})", name, fingerprint);
      remote.wrong_passwords.with([&](auto& times_of) { times_of.push_back(now); });
      remote.wrong_by_viewer.with([&](auto& map) { map[viewer_key].push_back(now); });
    }
  }

  // 3. The user's answer.
  if (!config.ask) return {};
  const std::uint64_t id = remote.next_question_id.fetch_add(1) + 1;
  if (!remote.questions.ask(RemoteQuestion{name, fingerprint, id, 2, config.full_control}, kMaxRemoteQuestions)) {
    kSessionLog.warn("remote access: {} ({}) asks to connect, but {} questions wait for an answer already: sent away",
                     name, fingerprint, kMaxRemoteQuestions);
    return Decision{RemoteAccess::Refused, kTooManyQuestionsText};
  }
  kSessionLog.info("remote access: {} ({}) asks to connect", name, fingerprint);
  tell_engine_of_question(shared);
  const std::uint8_t answer = remote.questions.wait_and_remove(id, std::chrono::steady_clock::now() + times.question);
  tell_engine_of_question(shared);
  kSessionLog.info("remote access: {} {}", name, answer == 1 ? "accepted" : "not accepted");
  if (answer != 1) return {};
  remember_viewer(viewer_key, remote, false, since);
  return admitted;
}

}  // namespace remote_detail

RemoteAccess handle_remote_request(RemotePart& shared, const RemoteConfig& config, const NoiseKey& viewer_key,
                                   const std::string& name, const std::string& fingerprint,
                                   const std::optional<std::string>& password) {
  return remote_detail::decide_remote_request(shared, config, viewer_key, name, fingerprint, password,
                                              let_in_eras(shared.remote))
      .access;
}

Status serve_remote_session(const RemoteSessionStart& start) {
  RemotePart& shared = *start.shared;
  RemoteShared& remote = shared.remote;
  const RemoteTimes times = remote.times.get();
  // Noted before the settings are read: when access is taken away after this, the session
  // lets nobody in for later.
  const LetInEras since = let_in_eras(remote);

  std::array<std::uint8_t, 1 + sizeof(RelayToken)> opening{};
  opening[0] = kRelayDataByte;
  std::copy(start.token.begin(), start.token.end(), opening.begin() + 1);
  auto socket = open_relay_connection(start.relay, opening, times.connect);
  if (!socket) return fail(std::move(socket).error());
  auto handshake = remote_handshake(std::move(*socket), start.secret_key, std::nullopt);
  if (!handshake) return fail(std::move(handshake).error());
  Channel channel = std::move(handshake->first);
  const NoiseKey viewer_key = handshake->second;
  if (viewer_key != start.viewer_key) {
    shutdown_channel(channel);
    return fail("the viewer is not the one the server announced");
  }
  // From here turning remote access off ends the session.
  const auto entered = enter_remote_session(remote, channel.socket(), since);
  if (!entered) {
    shutdown_channel(channel);
    return fail(std::string(kOffText));
  }
  const SessionEntry entry(remote, *entered);

  // The viewer's Hello, whole within the time however slowly it comes, and small.
  if (auto st = set_socket_timeout(channel, times.hello); !st) return st;
  RecvLimits limits;
  limits.max_bytes = kMaxRelayMessage;
  limits.deadline = std::chrono::steady_clock::now() + times.hello;
  auto first = recv_msg(channel, limits);
  if (!first) return fail(std::move(first).error());
  auto* hello = first->get_if<Msg::RemoteHello>();
  if (!hello) return fail(fmt::format("unexpected {}", msg_name(*first)));
  std::optional<std::string> password = std::move(hello->password);
  const std::string name = viewer_display_name(hello->name, start.relay_name);
  const std::string fingerprint = key_fingerprint(viewer_key);
  const RemoteConfig config = remote_config_snapshot(remote);
  if (!config.enabled) {
    wipe(password);
    (void)send_msg(channel, Msg::Bye{"access refused"});
    return fail(std::string(kOffText));
  }

  if (!remote_detail::take_place(remote.sessions, kMaxRemoteSessions)) {
    wipe(password);
    kSessionLog.warn("remote access: {} ({}) was sent away: {} remote sessions are open already", name, fingerprint,
                     kMaxRemoteSessions);
    (void)send_msg(channel, Msg::Bye{std::string(kTooManySessionsText)});
    return fail("too many remote sessions at once");
  }
  const SessionPlace place(remote.sessions);
  const auto decision =
      remote_detail::decide_remote_request(shared, config, viewer_key, name, fingerprint, password, since);
  wipe(password);
  if (decision.access == RemoteAccess::Refused) {
    (void)send_msg(channel, Msg::Bye{std::string(decision.refusal)});
    return fail("refused");
  }
  const bool full = decision.access == RemoteAccess::FullControl;
  // The settings may have changed while the decision was made (a question waits up to a
  // minute): what they no longer give is not given.
  if (!grant_remote_session(remote, *entered, full, decision.with_password, since)) {
    (void)send_msg(channel, Msg::Bye{"access refused"});
    return fail("the remote-access settings changed meanwhile");
  }
  if (auto st = send_msg(channel, Msg::RemoteAccept{full}); !st) return st;
  kSessionLog.info("remote session: {} ({}) is in, {}", name, fingerprint, full ? "with full control" : "view only");
  if (auto st = set_socket_timeout(channel, std::nullopt); !st) return st;

  Msg::Hello peer;
  peer.protocol = kProtocolVersion;
  peer.node = NodeId{0};
  peer.name = fmt::format("{} (remote)", name);
  peer.role = Role::Client;
  peer.main_epoch = 0;
  peer.link_kind = LinkKind::Data;
  return start.shared->serve_data_link(std::move(channel), std::move(peer), start.relay,
                            full ? LinkAccess::RemoteFullControl : LinkAccess::RemoteViewOnly);
}

void run_remote_session_thread(const RemoteSessionStart& start) {
  if (auto st = serve_remote_session(start); !st) {
    kSessionLog.info("remote session from {} ended: {}", start.relay_name, st.error());
  }
}

}  // namespace tndl
