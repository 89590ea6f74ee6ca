#pragma once
// Updates pushed from one PC to another: a PC that runs a newer program sends its own program
// file over a data link of its own (LinkKind Update); the receiving PC checks size, digest,
// sender, signer and version, puts the file in the place of its own program file, answers and
// starts the new program with the arguments it was started with.
//
// The exchange: UpdateOffer (version, size, SHA-256), UpdateChunk × n (1 byte to 1 MiB each, in
// file order), UpdateDone, then one UpdateResult (the answer; "ok" when the new program is in
// place). A push from any PC but the office's main PC is answered at the offer, before any
// chunk; the other refusals that come before the file is read let the chunks arrive (and drop
// them) so that the answer can be read by the pusher.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tndl/core/update/hooks.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/files/file.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// The arguments to start this program with again: those after the program path, without any
// "--after-update", and without "--join" and the office key after it.
std::vector<std::string> restart_arguments(const std::vector<std::string>& argv);

class UpdatePart;
class TransferLink;

namespace update_detail {
// The pusher's read pieces and the largest chunk.
inline constexpr std::size_t kPiece = 1048576;
// The largest program the receiver takes; an offer of exactly this size is taken.
inline constexpr std::uint64_t kMaxProgram = 268435456;
// Every message of the exchange must come within this, at both ends.
inline constexpr std::chrono::milliseconds kLinkTimeout{60000};
// Dropping the chunks of a refused offer may take this long from its start.
inline constexpr std::chrono::seconds kDrainLimit{600};
// The whole file, from its first chunk to UpdateDone, within this: 256 MiB at about
// 1.2 Mbit/s, far slower than any office network, so that only a pusher that trickles its
// chunks (and holds the one update place meanwhile) runs out of it.
inline constexpr std::chrono::seconds kFileLimit{1800};
// The largest message taken on an update link: a chunk of kPiece bytes with its framing. The
// channel would take up to its own much higher limit before any check could refuse it.
inline constexpr std::size_t kMaxUpdateMessage = kPiece + 64;
}  // namespace update_detail

// The running program file, the update file "{stem}.update.exe" and the old file
// "{stem}.old.exe" beside it ("tandrel" as the stem when the path has no file name).
struct UpdatePaths {
  std::filesystem::path program;
  std::filesystem::path update;
  std::filesystem::path old;
};
Result<UpdatePaths> update_file_paths(const UpdateHooks& hooks);

// 1,048,576 zero bytes: the pusher's read buffer.
std::vector<std::uint8_t> zeroed_mib_buffer();

// The arguments the new program is started with: those of this process after its program
// path, without any "--after-update" (and without "--join" and the key after it), then one
// "--after-update".
std::vector<std::string> update_restart_arguments(const std::vector<std::string>& args_after_program);

// Sends this program file (the hooks' program path) to the PC at `address` and waits for its
// answer: the answer text ("ok" when the PC took it), or the error of the push.
Result<std::string> push_update(const UpdatePart& shared, const SocketAddr& address);

// The body of "tndl-update-push": pushes, logs the outcome and reports it to the engine as
// UpdateProgress {pc_name, "ok" / the answer / "failed: {error}"}.
void update_push_thread(const std::string& pc_name, const SocketAddr& address,
                        const std::shared_ptr<UpdatePart>& shared);
// Starts that thread; a thread that cannot start is ignored.
void spawn_update_push(const std::shared_ptr<UpdatePart>& shared, const SocketAddr& address, std::string pc_name);

// The receiving side of one update link whose Hello asked for an update, on the accepting
// thread. `pusher` is its Hello (only the name is used) and `from` the address it came from.
// Ends without error once it answered; an error ends the link unanswered (or the answer could
// not be sent).
Status handle_update(UpdatePart& shared, Channel link, const Msg::Hello& pusher, const SocketAddr& from);

// The same on any message link (tests and the fuzz target drive it directly).
Status receive_update(UpdatePart& shared, TransferLink& link, const std::string& pusher_name, const IpAddr& from);

// Reads and drops the chunks of a refused offer up to its UpdateDone: within kDrainLimit, no
// more than announced (nor than kMaxProgram), each chunk 1 byte to kPiece.
Status drain_update(TransferLink& link, std::uint64_t announced, const UpdateHooks& hooks);

// Writes the chunks into the open update file and checks the whole: size, digest, then the
// signer and the version (hooks' readers). Each chunk holds 1 byte to kPiece, and the whole
// file comes within kFileLimit of the hooks' clock. The file is closed on return.
Status receive_update_file(TransferLink& link, std::uint64_t announced, const std::array<std::uint8_t, 32>& digest,
                           const UpdatePaths& paths, File& file, const UpdateHooks& hooks, bool allow_unsigned);

}  // namespace tndl
