#include "tndl/core/update/update.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/core/update/part.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/sodium.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

using namespace update_detail;

constexpr LogTarget kUpdateLog{"tndl_core::update"};

constexpr std::string_view kStoreAnswer = "installed from the Microsoft Store: it updates from there";
constexpr std::string_view kAdminAnswer =
    "this PC's program folder needs an administrator (a standard Windows account): run the new Setup on it";

// SHA-256 over the pieces fed to it.
class Sha256 {
 public:
  Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(&state_);
  }
  void add(std::span<const std::uint8_t> bytes) { crypto_hash_sha256_update(&state_, bytes.data(), bytes.size()); }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_{};
};

// The size and SHA-256 of the file, read in pieces into `buffer`.
Result<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> digest_file(const std::filesystem::path& path,
                                                                          std::vector<std::uint8_t>& buffer) {
  auto file = File::open_read(path);
  if (!file) return fail(file.error());
  Sha256 hash;
  std::uint64_t size = 0;
  for (;;) {
    auto n = file->read_full(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.add(std::span(buffer).first(*n));
    size += *n;
    if (*n < buffer.size()) break;
  }
  return std::pair{size, hash.finish()};
}

// The stem of the running program's file name: its name without the last extension, or
// "tandrel" when the path has no file name.
std::filesystem::path program_stem(const std::filesystem::path& program) {
  if (!program.has_filename()) return "tandrel";
  return program.stem();
}

// One update at a time is put in place: two would write the same update file.
std::atomic<bool> g_update_running{false};

// Holds the one place for an update while it lives; empty when another update has it.
class UpdateSlot {
 public:
  UpdateSlot() : held_(!g_update_running.exchange(true)) {}
  ~UpdateSlot() {
    if (held_) g_update_running.store(false);
  }
  UpdateSlot(const UpdateSlot&) = delete;
  UpdateSlot& operator=(const UpdateSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// Answers the pusher; a failed send is the outcome of the exchange.
Status answer(TransferLink& link, std::string_view text) {
  return link.send(Msg::UpdateResult{std::string(text)});
}

// A chunk holds 1 byte to a piece: an empty one moves the file on by nothing while it keeps the
// link (and the one update place) busy.
Status check_chunk(const Msg::UpdateChunk& chunk) {
  if (!chunk.data.empty() && chunk.data.size() <= kPiece) return {};
  return fail(Error::invalid_data(fmt::format("a chunk of {} bytes: each holds 1 to {} bytes", chunk.data.size(), kPiece)));
}

// The update link's channel as a message link: no message bigger than a full chunk, and each
// whole within the link's time-out however slowly its bytes come.
class UpdateChannelLink final : public TransferLink {
 public:
  explicit UpdateChannelLink(Channel& channel) : channel_(channel) {}
  Status send(const Msg& msg) override { return send_msg(channel_, msg); }
  Result<Msg> recv() override {
    RecvLimits limits;
    limits.max_bytes = kMaxUpdateMessage;
    limits.deadline = std::chrono::steady_clock::now() + kLinkTimeout;
    return recv_msg(channel_, limits);
  }
  Status set_timeout(std::chrono::milliseconds timeout) override { return set_socket_timeout(channel_, timeout); }

 private:
  Channel& channel_;
};

// The most characters of the receiver's answer (or goodbye) that the pusher logs and shows.
constexpr std::size_t kAnswerChars = 200;

// The receiver's answer as this PC logs and shows it: another PC's text, without control
// characters and cut short. "ok" stays "ok".
std::string clean_answer(std::string_view text) { return first_chars(strip_control_chars(text), kAnswerChars); }

// The largest answer (or goodbye) the pusher takes: a few lines of text.
constexpr std::size_t kMaxAnswerMessage = 65536;

// The receiver's last message: its answer, or a goodbye, which is the push's error.
Result<std::string> read_answer(Channel& channel) {
  RecvLimits limits;
  limits.max_bytes = kMaxAnswerMessage;
  auto reply = recv_msg(channel, limits);
  if (!reply) return fail(reply.error());
  if (const auto* result = reply->get_if<Msg::UpdateResult>()) return clean_answer(result->result);
  if (const auto* bye = reply->get_if<Msg::Bye>()) return fail(clean_answer(bye->reason));
  return fail(fmt::format("unexpected {}", msg_name(*reply)));
}

// The receiver's answer when it came before the end of the file (a refusal at the offer, or an
// error in the middle of the file), looked for up to `wait`; none when nothing came.
std::optional<Result<std::string>> early_answer(Channel& channel, std::chrono::milliseconds wait) {
  const auto& socket = channel.socket();
  if (!socket) return std::nullopt;
  auto ready = socket->wait_readable(wait);
  if (!ready || !*ready) return std::nullopt;
  return read_answer(channel);
}

}  // namespace

Result<UpdatePaths> update_file_paths(const UpdateHooks& hooks) {
  auto program = hooks.program_path();
  if (!program) return fail(program.error());
  if (!program->has_parent_path()) return fail("no program folder");
  const std::filesystem::path folder = program->parent_path();
  const std::filesystem::path stem = program_stem(*program);
  UpdatePaths p;
  p.program = *program;
  p.update = folder / (stem.native() + std::filesystem::path(".update.exe").native());
  p.old = folder / (stem.native() + std::filesystem::path(".old.exe").native());
  return p;
}

std::vector<std::uint8_t> zeroed_mib_buffer() { return std::vector<std::uint8_t>(kPiece, 0); }

std::vector<std::string> restart_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--after-update") continue;
    // The office key given with --join joined once; it must not sit on the command line of
    // every later start, where other programs can read it.
    if (argv[i] == "--join") {
      ++i;
      continue;
    }
    out.push_back(argv[i]);
  }
  return out;
}

std::vector<std::string> update_restart_arguments(const std::vector<std::string>& args_after_program) {
  std::vector<std::string> argv;
  argv.reserve(args_after_program.size() + 1);
  argv.emplace_back();  // the program path, which restart_arguments leaves out
  argv.insert(argv.end(), args_after_program.begin(), args_after_program.end());
  std::vector<std::string> out = restart_arguments(argv);
  out.emplace_back("--after-update");
  return out;
}

// ----- Pusher ------------------------------------------------------------------------------

Result<std::string> push_update(const UpdatePart& shared, const SocketAddr& address) {
  const UpdateHooks& hooks = *shared.update_hooks;
  auto program = hooks.program_path();
  if (!program) return fail(program.error());
  std::vector<std::uint8_t> buffer = zeroed_mib_buffer();
  auto digest = digest_file(*program, buffer);
  if (!digest) return fail(digest.error());
  const auto [size, sha256] = *digest;

  auto link = open_data_link(shared, address, LinkKind::Update);
  if (!link) return fail(link.error());
  if (auto st = set_socket_timeout(link->channel, kLinkTimeout); !st) return fail(st.error());
  const std::string mine(hooks.version());
  kUpdateLog.info("updating {} ({} -> {})", clean_peer_name(link->hello.name), strip_control_chars(link->hello.version),
                  mine);
  if (auto st = send_msg(link->channel, Msg::UpdateOffer{mine, size, sha256}); !st) {
    return fail(st.error());
  }

  // The file is read a second time: a file that changed since its digest arrives damaged.
  auto file = File::open_read(*program);
  if (!file) return fail(file.error());
  buffer = zeroed_mib_buffer();
  // A receiver that refuses at the offer, or fails in the middle of the file, answers at once
  // and closes the link: its answer is looked for before each chunk, and after a send that
  // failed, so that it is what the push reports rather than the broken link.
  const auto send_or_answer = [&](const Msg& msg) -> std::optional<Result<std::string>> {
    if (auto early = early_answer(link->channel, std::chrono::milliseconds(0))) return early;
    if (auto st = send_msg(link->channel, msg); !st) {
      if (auto early = early_answer(link->channel, std::chrono::milliseconds(2000)); early && *early) return early;
      return Result<std::string>(fail(st.error()));
    }
    return std::nullopt;
  };
  for (;;) {
    auto n = file->read_full(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto ended = send_or_answer(Msg::UpdateChunk{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n))})) {
      return std::move(*ended);
    }
    if (*n < buffer.size()) break;
  }
  file->close();
  if (auto ended = send_or_answer(Msg::UpdateDone{})) return std::move(*ended);
  return read_answer(link->channel);
}

void update_push_thread(const std::string& pc_name, const SocketAddr& address,
                        const std::shared_ptr<UpdatePart>& shared) {
  auto result = push_update(*shared, address);
  std::string outcome;
  if (!result) {
    kUpdateLog.warn("updating {} failed: {}", pc_name, result.error());
    outcome = fmt::format("failed: {}", result.error().text());
  } else if (*result == "ok") {
    kUpdateLog.info("{} took the new version and is starting again", pc_name);
    outcome = "ok";
  } else {
    kUpdateLog.info("{}: {}", pc_name, *result);
    outcome = std::move(*result);
  }
  (void)shared->update_events.send(engine_event::UpdateProgress{pc_name, std::move(outcome)});
}

void spawn_update_push(const std::shared_ptr<UpdatePart>& shared, const SocketAddr& address, std::string pc_name) {
  (void)spawn_detached_thread("tndl-update-push", [shared, address, pc_name = std::move(pc_name)] {
    update_push_thread(pc_name, address, shared);
  });
}

// ----- Receiver ----------------------------------------------------------------------------

Status drain_update(TransferLink& link, std::uint64_t announced, const UpdateHooks& hooks) {
  const auto deadline = hooks.now() + kDrainLimit;
  const std::uint64_t limit = std::min(announced, kMaxProgram);
  std::uint64_t total = 0;
  for (;;) {
    auto msg = link.recv();
    if (!msg) return fail(msg.error());
    if (const auto* chunk = msg->get_if<Msg::UpdateChunk>()) {
      if (auto st = check_chunk(*chunk); !st) return st;
      total += chunk->data.size();
      if (total > limit) return fail("bigger than announced");
      if (hooks.now() > deadline) return fail(ErrorKind::TimedOut, "the program took too long");
      continue;
    }
    if (msg->get_if<Msg::UpdateDone>() != nullptr) return {};
    return fail(fmt::format("unexpected {}", msg_name(*msg)));
  }
}

Status receive_update_file(TransferLink& link, std::uint64_t announced, const std::array<std::uint8_t, 32>& digest,
                           const UpdatePaths& paths, File& file, const UpdateHooks& hooks, bool allow_unsigned) {
  struct CloseOnReturn {
    File& f;
    ~CloseOnReturn() { f.close(); }
  } closer{file};
  Sha256 hash;
  std::uint64_t total = 0;
  const auto deadline = hooks.now() + kFileLimit;
  for (;;) {
    auto msg = link.recv();
    if (!msg) return fail(msg.error());
    if (hooks.now() > deadline) return fail(ErrorKind::TimedOut, "the program took too long");
    if (const auto* chunk = msg->get_if<Msg::UpdateChunk>()) {
      if (auto st = check_chunk(*chunk); !st) return st;
      total += chunk->data.size();
      if (total > announced) return fail("bigger than announced");
      hash.add(chunk->data);
      if (auto st = file.write_all(chunk->data); !st) return st;
      continue;
    }
    if (msg->get_if<Msg::UpdateDone>() == nullptr) return fail(fmt::format("unexpected {}", msg_name(*msg)));
    if (auto st = file.sync(); !st) return st;
    if (total != announced || hash.finish() != digest) return fail("the program arrived damaged");
    file.close();
    if (auto refused = check_update_signature(paths.program, paths.update, hooks.read_signer, allow_unsigned)) {
      return fail(std::move(*refused));
    }
    if (auto refused = check_update_version(paths.update, hooks.read_version, hooks.version())) {
      return fail(std::move(*refused));
    }
    return {};
  }
}

Status receive_update(UpdatePart& shared, TransferLink& link, const std::string& pusher, const IpAddr& from) {
  const UpdateHooksPtr hooks_ptr = shared.update_hooks;
  const UpdateHooks& hooks = *hooks_ptr;
  if (auto st = link.set_timeout(kLinkTimeout); !st) return st;
  auto first = link.recv();
  if (!first) return fail(first.error());
  const auto* offer = first->get_if<Msg::UpdateOffer>();
  if (offer == nullptr) return fail(fmt::format("unexpected {}", msg_name(*first)));
  const std::string offered = strip_control_chars(offer->version);

  // Only the office's main PC may send a program; anyone else is answered at the offer and
  // the link closes, before a single chunk of theirs is read.
  const UpdatePolicy policy = shared.update_policy.get();
  if (auto refused = update_source_refusal(policy, from)) {
    kUpdateLog.warn("update from {} refused: {}", pusher, *refused);
    return answer(link, *refused);
  }

  // Refusals that let the file arrive first, so that the pusher reads the answer.
  auto refuse_after_drain = [&](std::string_view text, bool log) -> Status {
    if (log) kUpdateLog.warn("update from {} refused: {}", pusher, text);
    if (auto st = drain_update(link, offer->size, hooks); !st) return st;
    return answer(link, text);
  };

  if (hooks.packaged()) return refuse_after_drain(kStoreAnswer, false);
  const std::string own(hooks.version());
  if (!compare_versions(offer->version, own)) {
    return refuse_after_drain(offer->version == own ? std::string("same version") : fmt::format("this PC has {}, newer", own),
                              false);
  }
  if (offer->size > kMaxProgram) return answer(link, "too big");

  UpdateSlot slot;
  if (!slot) return refuse_after_drain("another update is being put in place here: try again in a minute", true);

  auto paths = update_file_paths(hooks);
  if (!paths) return fail(paths.error());
  kUpdateLog.info("{} sends Tandrel {} ({:.1f} MB)", pusher, offered, static_cast<double>(offer->size) / 1e6);
  // An installed copy's folder is one that only administrators may change: the new program is
  // written and swapped in there with this process's own rights. A folder the user's everyday
  // rights could change (a copy run from the user's own folders) is a place of the user like
  // any other, and is written with the user's rights.
  std::optional<OwnRights> own_rights;
  auto program_folder = HeldFolder::open(paths->program.parent_path());
  bool own_rights_fit = false;
  if (program_folder) {
    auto fit = hooks.own_rights_fit(*program_folder);
    own_rights_fit = fit && *fit;
    if (own_rights_fit) {
      own_rights.emplace("the program folder");
      // Held again under it: only a folder opened so is done in with the process's own rights.
      program_folder = HeldFolder::open(paths->program.parent_path());
    }
  }

  auto file = File::create_replace(paths->update);
  if (!file) {
    const std::string text = file.error().kind() == ErrorKind::PermissionDenied
                                 ? std::string(kAdminAnswer)
                                 : fmt::format("cannot write the new program: {}", file.error().text());
    return refuse_after_drain(text, true);
  }
  if (auto st = receive_update_file(link, offer->size, offer->sha256, *paths, *file, hooks, policy.allow_unsigned); !st) {
    file->close();
    if (program_folder) (void)program_folder->remove(paths->update.filename());
    kUpdateLog.warn("update from {} refused: {}", pusher, st.error());
    return answer(link, st.error().text());
  }

  // The old file of an earlier update goes; one that cannot go (a copy still running from it)
  // leaves its name to it, and this swap uses a name of its own.
  std::filesystem::path old = paths->old;
  if (program_folder) {
    const auto gone = program_folder->remove(old.filename());
    if (!gone && gone.error().kind() != ErrorKind::NotFound && program_folder->has(old.filename())) {
      old = paths->program.parent_path() / fmt::format("tandrel.old-{}.exe", hooks.process_id());
    }
  }
  Status swapped = hooks.rename(paths->program, old);
  if (swapped) {
    swapped = hooks.rename(paths->update, paths->program);
    // The old program gets its name back. (Only after the first rename: otherwise `old` is
    // not this program, and moving it over the program file would replace the program.)
    if (!swapped) (void)hooks.rename(old, paths->program);
  }
  if (!swapped) {
    kUpdateLog.warn("update from {}: could not put it in place: {}", pusher, swapped.error());
    return answer(link, fmt::format("could not put it in place: {}", swapped.error().text()));
  }

  kUpdateLog.info("Tandrel {} is in place: starting again", offered);
  if (auto st = answer(link, "ok"); !st) return st;
  // The agent is started by its service, which sees the new program file and starts again
  // from it: a copy started here would be a second agent outside the service's hold.
  if (shared.agent_process.load()) return {};

  // In a folder the user may change, the program file started now may be another than the one
  // checked: it starts with the user's rights, never with this process's elevation.
  const auto& start = own_rights_fit ? hooks.start_program : hooks.start_program_as_user;
  auto args = hooks.program_arguments();
  Status started = args ? start(SpawnCommand{paths->program, update_restart_arguments(*args)})
                        : Status(fail(args.error()));
  if (!started) {
    kUpdateLog.warn("the new version did not start ({}): it starts at the next sign-in", started.error());
    return {};
  }
  (void)shared.update_events.send(engine_event::NewVersionStarted{});
  return {};
}

namespace {

// How long, and how much, the receiver goes on reading what a pusher still sends after the
// last answer.
constexpr std::chrono::milliseconds kLingerQuiet{500};
constexpr std::chrono::seconds kLingerLimit{5};
constexpr std::uint64_t kLingerBytes = 16 * 1048576;

// The receiver's last answer reaches the pusher. A pusher may still be sending when the
// receiver ends the link (a refusal at the offer, a bad chunk in the middle of the file, a
// message too large); closing with its bytes unread resets the connection, and the reset
// makes the pusher's side throw the answer away unread. So this side's sending ends (the
// pusher reads the answer, then the end) and what the pusher still has in flight is read and
// dropped, until it closes, goes quiet, or the time or byte bound is reached.
void close_after_answer(const Channel& channel) {
  const SharedSocket& socket = channel.socket();
  if (!socket) return;
  socket->shutdown_send();
  const auto limit = std::chrono::steady_clock::now() + kLingerLimit;
  std::vector<std::uint8_t> dropped(65536);
  std::uint64_t total = 0;
  while (total < kLingerBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
    auto ready = socket->wait_readable(std::min(kLingerQuiet, left));
    if (!ready || !*ready) return;
    auto n = socket->recv(dropped);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace

Status handle_update(UpdatePart& shared, Channel link, const Msg::Hello& pusher, const SocketAddr& from) {
  UpdateChannelLink messages(link);
  Status served = receive_update(shared, messages, clean_peer_name(pusher.name), from.ip());
  close_after_answer(link);
  return served;
}

}  // namespace tndl
