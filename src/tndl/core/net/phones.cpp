#include "tndl/core/net/phones.hpp"

#include <algorithm>
#include <set>

#include "tndl/core/net/pairing.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;

constexpr LogTarget kPhonesLog{"tndl_core::phones"};

constexpr auto kConnectTimeout = 3000ms;
constexpr auto kAnswerTimeout = 5000ms;

// What a join holds until it ends: the deadline goes first, then the connection.
struct JoinExchange {
  std::optional<PairDeadline> deadline;
  Channel channel;
};

expected<JoinSuccess, PairError> ask_to_join(JoinExchange& x, Socket socket, std::string_view code, NodeId node,
                                             std::string_view name) {
  const std::span<const std::uint8_t> password(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
  auto channel = pair_as_joiner(std::move(socket), password);
  if (!channel) return unexpected(channel.error());
  x.channel = std::move(*channel);
  if (auto st = send_msg(x.channel, Msg::PairRequest{node, std::string(name)}); !st) {
    return unexpected(PairError::failed(st.error()));
  }
  if (auto st = set_socket_timeout(x.channel, kAnswerTimeout); !st) return unexpected(PairError::failed(st.error()));
  auto answer = recv_msg(x.channel);
  if (!answer) return unexpected(PairError::failed(answer.error()));
  if (const auto* bye = answer->get_if<Msg::Bye>()) {
    // The main PC's words are shown and logged: no control characters from it.
    return unexpected(PairError{PairError::Kind::Failed, strip_control_chars(bye->reason)});
  }
  if (const auto* welcome = answer->get_if<Msg::PairWelcome>()) {
    return JoinSuccess{welcome->office_key, clean_peer_name(welcome->main_name)};
  }
  return unexpected(PairError{PairError::Kind::Failed, fmt::format("unexpected answer {}", msg_name(*answer))});
}

}  // namespace

expected<JoinSuccess, PairError> join_office_with_code(const SocketAddr& main, std::string_view code, NodeId node,
                                                       std::string_view name, std::chrono::milliseconds deadline) {
  auto socket = Socket::tcp_connect(main, kConnectTimeout);
  if (!socket) return unexpected(PairError::failed(socket.error()));
  JoinExchange x;
  x.deadline = spawn_pair_deadline(*socket, deadline);
  auto result = ask_to_join(x, std::move(*socket), code, node, name);
  x.deadline.reset();
  x.channel = Channel();
  return result;
}

expected<JoinSuccess, PairError> join_office_with_code(const SocketAddr& main, std::string_view code, NodeId node,
                                                       std::string_view name) {
  return join_office_with_code(main, code, node, name, kPairDeadline);
}

std::string join_failure_text(const PairError& error) {
  switch (error.kind) {
    case PairError::Kind::NoCode:
      return "The main PC shows no code now: click \"Add a PC with a code\" there (Settings).";
    case PairError::Kind::Busy:
      return "Another PC is joining right now: try again in a few seconds.";
    case PairError::Kind::WrongCode:
      return "Wrong code, or it has run out: check the 6 digits, or make a new code on the main PC.";
    case PairError::Kind::OlderProgram:
      return "The main PC runs an older Tandrel: update it, or type the office key instead.";
    case PairError::Kind::Failed:
      break;
  }
  return fmt::format("Could not reach the main PC: {}", error.text);
}

void join_with_code_thread(JoinRequest request) {
  auto joined = join_office_with_code(request.main, request.code, request.node, request.name);
  engine_event::JoinResult event;
  if (joined) {
    event.result = std::move(*joined);
  } else {
    event.result = join_failure_text(joined.error());
  }
  (void)request.events.send(std::move(event));  // dropped when the engine is gone
}

std::vector<PhoneEntry> phone_entries(const std::vector<PhoneConfig>& phones, const Platform& platform) {
  std::vector<PhoneEntry> out;
  for (const auto& phone : phones) {
    std::optional<std::string> key;
    if (auto sealed = hex_decode(phone.key_sealed)) {
      if (auto plain = platform.unseal_key(*sealed)) {
        std::string text(plain->begin(), plain->end());
        if (is_valid_utf8(text)) key = std::move(text);
        std::fill(plain->begin(), plain->end(), std::uint8_t{0});
      }
    }
    if (!key) {
      kPhonesLog.warn("the key of phone \"{}\" cannot be read on this PC: add the phone again", phone.name);
      continue;
    }
    out.push_back(PhoneEntry{phone.id, phone.name, std::move(*key)});
  }
  return out;
}

std::vector<PhoneEntry> normalize_phone_list(const std::vector<PhoneEntry>& phones) {
  std::vector<PhoneEntry> out;
  std::set<std::uint64_t> ids;
  for (const auto& phone : phones) {
    if (out.size() == kMaxPhones) break;
    auto key = parse_office_key(phone.key);
    if (!key) continue;
    if (!ids.insert(phone.id).second) continue;
    std::string name = first_chars(trim_unicode_white_space(phone.name), kMaxPhoneNameChars);
    if (name.empty()) name = "Phone";
    out.push_back(PhoneEntry{phone.id, std::move(name), std::move(*key)});
  }
  return out;
}

std::vector<PhoneKey> collect_phone_keys(const std::vector<PhoneEntry>& phones) {
  std::vector<PhoneKey> out;
  for (const auto& phone : phones) {
    if (auto keys = keyset_from_key_text(phone.key)) out.push_back(PhoneKey{phone.name, std::move(*keys), phone.id});
  }
  return out;
}

void set_phone_entries(NetPart& shared, std::vector<PhoneKey> entries) {
  std::set<std::uint64_t> kept;
  for (const auto& e : entries) kept.insert(e.id);
  shared.phone_links.with([&](std::vector<PhoneLink>& links) {
    // Under the phone-links lock: a phone's data link being set up now either sees the new
    // list or is in the table below.
    shared.phone_keys.set(std::move(entries));
    std::erase_if(links, [&](PhoneLink& link) {
      if (kept.contains(link.phone_id)) return false;
      if (link.handle) link.handle->shutdown_both();
      link.handle.reset();
      return true;
    });
  });
}

std::optional<PhoneKey> find_phone_entry(const NetPart& shared, std::uint64_t phone_id,
                                         const std::array<std::uint8_t, 32>& psk) {
  return shared.phone_keys.read([&](const std::vector<PhoneKey>& phones) -> std::optional<PhoneKey> {
    for (const auto& p : phones) {
      if (p.id == phone_id && p.keys.psk == psk) return p;
    }
    return std::nullopt;
  });
}

void lock_and_close(NetPart& shared, std::uint64_t link_id) {
  shared.phone_links.with([&](std::vector<PhoneLink>& links) {
    std::erase_if(links, [&](const PhoneLink& link) { return link.link_id == link_id; });
  });
}

}  // namespace tndl
