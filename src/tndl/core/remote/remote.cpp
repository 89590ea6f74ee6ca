#include "tndl/core/remote/remote.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>

#include "tndl/core/remote/argon2.hpp"
#include "tndl/core/remote/part.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/sodium.hpp"

namespace tndl {
namespace {

// Argon2id cost of the stored password hash: 2 passes over 19456 KiB, one lane.
constexpr unsigned long long kPwhashOps = 2;
constexpr std::size_t kPwhashMem = 19456u * 1024u;

}  // namespace

std::string format_remote_id(std::uint32_t id) {
  const std::string digits = fmt::format("{:09}", id);
  return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

std::optional<std::array<std::uint8_t, 32>> parse_relay_key(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view digits = trim_unicode_white_space(text);
  if (digits.size() != 64) return std::nullopt;
  auto bytes = hex_decode(digits);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::string> hash_remote_password(std::string_view password) {
  if (!sodium_ready()) return fail("cannot hash the password: the crypto library did not start");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPwhashOps, kPwhashMem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("cannot hash the password: out of memory");
  }
  return std::string(out);
}

bool verify_remote_password(std::string_view phc, std::string_view password) {
  return verify_argon2_phc(phc, password);
}

std::string clean_remote_name(std::string_view text, std::size_t max_chars) {
  // Removed as well as control characters: the marks and embeddings that turn the text
  // around, so that a name cannot make the question or a log line read as something else.
  const auto dropped = [](char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  };
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const char32_t c = next_utf8_char(text, i);
    if (dropped(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string clean_remote_reason(std::string_view text) { return clean_remote_name(text, kRemoteReasonChars); }

void put_key_pair(RemoteConfig& config, std::span<const std::uint8_t, 64> pair) {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> pub{};
  std::copy(pair.begin(), pair.begin() + 32, secret.begin());
  std::copy(pair.begin() + 32, pair.end(), pub.begin());
  config.secret_key = secret;
  config.public_key = pub;
}

std::vector<RemoteQuestion> RemoteQuestions::pending() const {
  std::lock_guard lock(mu_);
  std::vector<RemoteQuestion> out;
  for (const auto& q : list_) {
    if (q.answer == 2) out.push_back(q);
  }
  return out;
}

bool RemoteQuestions::ask(RemoteQuestion question, std::size_t max_pending) {
  std::lock_guard lock(mu_);
  const auto waiting = std::count_if(list_.begin(), list_.end(), [](const RemoteQuestion& q) { return q.answer == 2; });
  if (static_cast<std::size_t>(waiting) >= max_pending) return false;
  question.answer = 2;
  list_.push_back(std::move(question));
  return true;
}

void RemoteQuestions::answer(std::uint64_t id, bool accept) {
  {
    std::lock_guard lock(mu_);
    for (auto& q : list_) {
      if (q.id == id && q.answer == 2) q.answer = accept ? 1 : 0;
    }
  }
  changed_.notify_all();
}

void RemoteQuestions::decline_all() {
  {
    std::lock_guard lock(mu_);
    for (auto& q : list_) {
      if (q.answer == 2) q.answer = 0;
    }
  }
  changed_.notify_all();
}

std::uint8_t RemoteQuestions::wait_and_remove(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  std::uint8_t answer = 2;
  for (;;) {
    auto it = std::find_if(list_.begin(), list_.end(), [&](const RemoteQuestion& q) { return q.id == id; });
    if (it == list_.end()) break;
    if (it->answer != 2) {
      answer = it->answer;
      break;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One more look: an answer may have come in with the deadline.
      it = std::find_if(list_.begin(), list_.end(), [&](const RemoteQuestion& q) { return q.id == id; });
      if (it != list_.end()) answer = it->answer;
      break;
    }
  }
  std::erase_if(list_, [&](const RemoteQuestion& q) { return q.id == id; });
  return answer;
}

void set_remote_config(RemoteShared& remote, RemoteConfig config) {
  const bool off = !config.enabled;
  bool password_changed = false;
  bool narrowed = false;
  remote.config.write([&](RemoteConfig& current) {
    password_changed = current.password_hash != config.password_hash;
    narrowed = current.full_control && !config.full_control;
    current = std::move(config);
  });
  remote.generation.fetch_add(1);
  // Counted after the new configuration is in: a session that read the old one noted the old
  // counts, and so remembers nobody and is let in by nobody.
  std::vector<SharedSocket> ended;
  if (off) {
    remote.let_in.with([&](RemoteLetIn& in) {
      ++in.offs;
      in.viewers.clear();
      for (auto& [number, session] : in.sessions) ended.push_back(std::move(session.socket));
      in.sessions.clear();
    });
    // Off means nobody far away is in: the sessions being served end, and those still
    // deciding are declined.
    remote.questions.decline_all();
  } else if (password_changed || narrowed) {
    // What a viewer was given under the old settings it does not keep: one that came in with
    // the old password is out, and full control taken away ends the sessions that had it.
    remote.let_in.with([&](RemoteLetIn& in) {
      if (password_changed) {
        ++in.password_changes;
        std::erase_if(in.viewers, [](const auto& entry) { return entry.second.with_password; });
      }
      if (narrowed) ++in.narrowings;
      for (auto it = in.sessions.begin(); it != in.sessions.end();) {
        const auto& session = it->second;
        if (session.let_in && ((password_changed && session.with_password) || (narrowed && session.full_control))) {
          ended.push_back(std::move(it->second.socket));
          it = in.sessions.erase(it);
        } else {
          ++it;
        }
      }
    });
  }
  for (const auto& socket : ended) {
    if (socket) socket->shutdown_both();
  }
}

RemoteConfig remote_config_snapshot(const RemoteShared& remote) { return remote.config.get(); }

bool set_shared_text(Guarded<std::string>& text, std::string_view value) {
  return text.with([&](std::string& t) {
    if (t == value) return false;
    t.assign(value);
    return true;
  });
}

std::string remote_status_text(const RemoteShared& remote) { return remote.status.get(); }

std::vector<RemoteQuestion> pending_remote_questions(const RemoteShared& remote) { return remote.questions.pending(); }

void answer_remote_request(RemoteShared& remote, std::uint64_t question, bool accept) {
  remote.questions.answer(question, accept);
}

void remember_viewer(const NoiseKey& viewer, RemoteShared& remote) {
  const auto now = remote.times.get().now();
  remote.let_in.with([&](RemoteLetIn& in) { in.viewers[viewer] = RemoteLetIn::Viewer{now, false}; });
}

void remember_viewer(const NoiseKey& viewer, RemoteShared& remote, bool with_password, const LetInEras& since) {
  const auto now = remote.times.get().now();
  remote.let_in.with([&](RemoteLetIn& in) {
    if (in.offs != since.offs) return;
    if (with_password && in.password_changes != since.password_changes) return;
    in.viewers[viewer] = RemoteLetIn::Viewer{now, with_password};
  });
}

LetInEras let_in_eras(const RemoteShared& remote) {
  return remote.let_in.with(
      [](const RemoteLetIn& in) { return LetInEras{in.offs, in.password_changes, in.narrowings}; });
}

std::optional<std::uint64_t> enter_remote_session(RemoteShared& remote, SharedSocket socket, const LetInEras& since) {
  return remote.let_in.with([&](RemoteLetIn& in) -> std::optional<std::uint64_t> {
    if (in.offs != since.offs) return std::nullopt;
    const std::uint64_t number = in.next_session++;
    in.sessions.emplace(number, RemoteLetIn::Session{std::move(socket)});
    return number;
  });
}

void leave_remote_session(RemoteShared& remote, std::uint64_t number) {
  remote.let_in.with([&](RemoteLetIn& in) { in.sessions.erase(number); });
}

bool grant_remote_session(RemoteShared& remote, std::uint64_t number, bool full_control, bool with_password,
                          const LetInEras& since) {
  return remote.let_in.with([&](RemoteLetIn& in) {
    auto it = in.sessions.find(number);
    if (it == in.sessions.end() || in.offs != since.offs) return false;
    if (with_password && in.password_changes != since.password_changes) return false;
    if (full_control && in.narrowings != since.narrowings) return false;
    it->second.let_in = true;
    it->second.full_control = full_control;
    it->second.with_password = with_password;
    return true;
  });
}

std::string this_pc_name(const RemotePart& shared) { return shared.identity.get().name; }

}  // namespace tndl
