#pragma once
// Remote access through a relay: the settings and the state that the engine, the relay
// client, the far PC's session threads and the viewer share, and the small helpers they all
// use (the relay key, the ID as people read it, the password hash, outside names).
//
// A PC with remote access switched on stays registered with the relay under an ID (client.cpp);
// a viewer elsewhere asks the relay for that ID (connect.cpp); both then open a data connection
// to the relay with the same token and run an end-to-end handshake over it, and the far PC
// decides whether to let the viewer in (session.cpp). The wire pieces are in relay.hpp.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/settings/config.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {

class RemotePart;

// The relay's 32-byte public key from its text: after white space is trimmed from both ends,
// exactly 64 hexadecimal digits (either case); anything else gives none.
std::optional<std::array<std::uint8_t, 32>> parse_relay_key(std::string_view text);

// A remote-access ID as people read it: nine digits with leading zeros in three groups of
// three joined by single spaces ("012 345 678"); a tenth digit stays in the last group.
std::string format_remote_id(std::uint32_t id);

// The Argon2id PHC string of the password ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash"),
// with a new random 16-byte salt and a 32-byte output.
Result<std::string> hash_remote_password(std::string_view password);

// Whether the password hashes to the stored PHC string, recomputed with the kind, version,
// cost and salt written in it (Argon2d, Argon2i or Argon2id, version 16 or 19) and compared in
// constant time; false for a string that is not such a PHC string.
bool verify_remote_password(std::string_view phc, std::string_view password);

// A name from outside (a viewer's, or a PC's as the relay gives it) as this PC shows and logs
// it: control characters and the characters that change the direction of text removed, then
// cut to `max_chars` characters. Bytes that are not UTF-8 become U+FFFD.
std::string clean_remote_name(std::string_view text, std::size_t max_chars);

// The longest viewer name a question or a log line shows.
inline constexpr std::size_t kRemoteNameChars = 60;
// The longest PC name from the relay that a log line shows.
inline constexpr std::size_t kRelayNameChars = 64;
// The longest reason from outside (the relay's RelayError, a far PC's Bye) that a log line or
// an error shows.
inline constexpr std::size_t kRemoteReasonChars = 160;

// A reason from outside as this PC logs and shows it: cleaned as a name from outside is, and
// cut to kRemoteReasonChars characters.
std::string clean_remote_reason(std::string_view text);

// The working copy of the remote-access settings that the engine hands to remote access.
struct RemoteConfig {
  std::string relay;
  std::optional<std::string> password_hash;
  bool enabled = false;
  bool ask = false;
  bool full_control = false;
  std::optional<std::array<std::uint8_t, 32>> relay_key;
  std::optional<std::array<std::uint8_t, 32>> secret_key;
  std::optional<std::array<std::uint8_t, 32>> public_key;  // present exactly when secret_key is
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// Puts this PC's 64-byte remote-access key pair into the configuration: the secret key is its
// first 32 bytes, the public key its last 32.
void put_key_pair(RemoteConfig& config, std::span<const std::uint8_t, 64> pair);

// The outcome of the access decision. Refused is never sent.
enum class RemoteAccess : std::uint8_t { ViewOnly = 0, FullControl = 1, Refused = 2 };

// Somebody far away wants to connect: let them in? The question carries the access the
// viewer gets when the user says yes, so that what is asked is what is granted.
struct RemoteQuestion {
  std::string name;
  std::string fingerprint;
  std::uint64_t id = 0;
  std::uint8_t answer = 2;     // 2 pending, 1 accepted, 0 declined
  bool full_control = false;   // false: view only
  friend bool operator==(const RemoteQuestion&, const RemoteQuestion&) = default;
};

// The questions being asked, with the wake-up of the sessions waiting for their answers.
class RemoteQuestions {
 public:
  // The questions not answered yet, in the order they were asked.
  std::vector<RemoteQuestion> pending() const;
  // Appends a pending question unless `max_pending` are pending already; false then.
  bool ask(RemoteQuestion question, std::size_t max_pending);
  // Sets the answer of a question that is still listed, and wakes every waiting session.
  void answer(std::uint64_t id, bool accept);
  // Declines every question still waiting, and wakes every waiting session.
  void decline_all();
  // Waits until the question has an answer or the deadline has passed, then removes it;
  // gives the answer (2 when none came in time or the question is not listed).
  std::uint8_t wait_and_remove(std::uint64_t id, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<RemoteQuestion> list_;
};

using RemoteClock = std::function<std::chrono::steady_clock::time_point()>;

// The times of remote access: the protocol's own values by default; tests make them short.
struct RemoteTimes {
  std::chrono::milliseconds connect{6000};        // TCP connect to the relay
  std::chrono::milliseconds silence{90000};       // a registered connection without a message
  std::chrono::milliseconds ping_every{30000};    // keep-alive of a registered connection
  std::chrono::milliseconds ping_check{500};      // how often the keep-alive thread looks
  std::chrono::milliseconds retry{5000};          // after a failed or ended registration
  std::chrono::milliseconds idle{1000};           // a new look at the settings while off
  std::chrono::milliseconds step{200};            // waits look at the settings this often
  std::chrono::milliseconds hello{20000};         // the far PC waits for RemoteHello
  std::chrono::milliseconds question{60000};      // the user's time to answer
  std::chrono::milliseconds relay_answer{15000};  // the viewer waits for RelayPeer
  std::chrono::milliseconds far_answer{75000};    // the viewer waits for the far PC's answer
  std::chrono::milliseconds let_in{600000};       // an admitted viewer comes back unasked
  std::chrono::milliseconds wrong_window{600000}; // a wrong password counts this long
  RemoteClock now = [] { return std::chrono::steady_clock::now(); };  // for the two above
};

// How many far-PC sessions may run at once, past the handshake; more viewers are sent away
// with a Bye that says so. A viewer on the internet must not be able to make this PC hold
// many threads, questions and password hashes at once.
inline constexpr std::size_t kMaxRemoteSessions = 4;
// How many session threads may exist at once, including those that only say no; the relay's
// announcements beyond them are not answered.
inline constexpr std::size_t kMaxRemoteSessionThreads = 8;
// How many questions may wait for the user at once.
inline constexpr std::size_t kMaxRemoteQuestions = 3;
// Wrong passwords within the window after which the password is no longer tried: for all
// viewers together, and for one viewer key.
inline constexpr std::size_t kMaxWrongPasswords = 8;
inline constexpr std::size_t kMaxWrongPasswordsPerViewer = 3;

// Who is let in: the viewers let in lately, the sessions in progress, and how often access
// was taken away, all behind one lock, so that a decision made before access was taken away
// lets nobody in after it.
struct RemoteLetIn {
  struct Viewer {
    std::chrono::steady_clock::time_point at;  // its last admission
    bool with_password = false;                // came in with the password, not by the user's yes
  };
  std::map<NoiseKey, Viewer> viewers;
  // A session in progress: its connection, and once it was let in, what it was given.
  struct Session {
    SharedSocket socket;
    bool let_in = false;
    bool full_control = false;
    bool with_password = false;
  };
  std::map<std::uint64_t, Session> sessions;  // by their number
  std::uint64_t next_session = 0;
  // How often remote access went off, how often the password changed (or went), and how
  // often full control was taken away (view only from then on).
  std::uint64_t offs = 0;
  std::uint64_t password_changes = 0;
  std::uint64_t narrowings = 0;
};

// The counts of RemoteLetIn as a session found them when it began.
struct LetInEras {
  std::uint64_t offs = 0;
  std::uint64_t password_changes = 0;
  std::uint64_t narrowings = 0;
};

// Remote access's working state, held by its part of the shared state (RemotePart). The
// engine writes the configuration; the relay client follows it through the generation counter.
struct RemoteShared {
  Guarded<std::string> status;
  RemoteQuestions questions;
  RwGuarded<RemoteConfig> config;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> next_question_id{0};
  // Viewers let in lately, by their static key, with the time of their last admission, and the
  // sessions in progress.
  Guarded<RemoteLetIn> let_in;
  // Times of wrong passwords, oldest first: of all viewers, and per viewer key.
  Guarded<std::deque<std::chrono::steady_clock::time_point>> wrong_passwords;
  Guarded<std::map<NoiseKey, std::deque<std::chrono::steady_clock::time_point>>> wrong_by_viewer;
  std::atomic<std::uint32_t> remote_id{0};
  Guarded<RemoteTimes> times;
  // Session threads that exist, and sessions past the handshake that decide or are served.
  std::atomic<std::size_t> session_threads{0};
  std::atomic<std::size_t> sessions{0};
  // One password check at a time: each takes 19 MiB for its hash.
  std::mutex password_check;
};

// The PC far away that a viewer process shows: its ID at the relay and the password to offer
// (none: the far PC's user is asked). The password is never logged. With `known_keys`, the
// key the relay names for the ID must be the one remembered there from the first success.
struct RemoteTarget {
  std::uint32_t id = 0;
  std::optional<std::string> password;
  std::optional<std::filesystem::path> known_keys{};
};

// The viewer's link to the PC named by the remote target of `shared`, in place of a data link
// to an address: through the relay, end to end encrypted with the far PC, after the far PC
// let it in. Fails with "no remote PC" without a target and "remote access is not set up on
// this PC" without this PC's key pair or the relay's key.
Result<Channel> connect_remote(const RemotePart& shared);

// Stores the configuration and counts the generation up by one. A configuration with remote
// access off ends every session in progress and forgets every viewer let in; one with another
// password (or none) forgets the viewers that came in with the password and ends their
// sessions; one with view only where full control was ends the sessions given full control
// (a viewer that comes back gets view only).
void set_remote_config(RemoteShared& remote, RemoteConfig config);
RemoteConfig remote_config_snapshot(const RemoteShared& remote);
// Replaces the text; true when it changed.
bool set_shared_text(Guarded<std::string>& text, std::string_view value);
std::string remote_status_text(const RemoteShared& remote);
// The questions still waiting for an answer, in the order they were asked.
std::vector<RemoteQuestion> pending_remote_questions(const RemoteShared& remote);
// Answers a question that is still listed, and wakes every session waiting for an answer.
void answer_remote_request(RemoteShared& remote, std::uint64_t question, bool accept);
// Notes that the viewer with this key was let in now (by the user's yes).
void remember_viewer(const NoiseKey& viewer, RemoteShared& remote);
// The same for a session that began at `since`: nobody is remembered when remote access went
// off since, nor a viewer that came in with the password when the password changed since.
void remember_viewer(const NoiseKey& viewer, RemoteShared& remote, bool with_password, const LetInEras& since);
// The counts a session notes when it begins, before it reads the configuration.
LetInEras let_in_eras(const RemoteShared& remote);
// Takes a session in progress into account with its connection, which turning remote access
// off shuts down; none when remote access went off since `since`. Give the number back with
// leave_remote_session when the session ends.
std::optional<std::uint64_t> enter_remote_session(RemoteShared& remote, SharedSocket socket, const LetInEras& since);
void leave_remote_session(RemoteShared& remote, std::uint64_t number);
// Notes what a session was given as it is let in; false (and nothing noted) when, since the
// session began at `since`, remote access went off, the password changed for one that came in
// with it, or full control was taken away for one given full control: the decision was made
// on settings that no longer hold.
bool grant_remote_session(RemoteShared& remote, std::uint64_t number, bool full_control, bool with_password,
                          const LetInEras& since);
// This PC's name as the relay and the far PCs see it.
std::string this_pc_name(const RemotePart& shared);

// The far PCs' keys a viewer remembers, by ID, in a file of their own (JSON: the ID in
// decimal to the key in 64 lower-case hexadecimal digits). The viewer process writes it; the
// user forgets a key by removing its line. A missing file remembers nothing.
inline constexpr std::string_view kKnownRemoteKeysFile = "remote-pcs.json";
// Fails when the file remembers another key for the ID ("the PC with ID … now has another
// key …"), or cannot be read.
Status check_far_pc_key(const std::filesystem::path& file, std::uint32_t id, const NoiseKey& key);
// Remembers the key for the ID unless one is remembered already.
Status remember_far_pc_key(const std::filesystem::path& file, std::uint32_t id, const NoiseKey& key);

}  // namespace tndl
