#pragma once
// The receiving side of a file transfer: free names are chosen and reserved without ever
// replacing an existing item, blocks are checked for order and size, small files are written
// by eight writers and large ones streamed by one, always under a part-file name that becomes
// the final name only when the file is complete. A failed receive leaves the files it
// completed and nothing half-written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

inline constexpr unsigned kLastCandidate = 9999;
inline constexpr std::size_t kWholeFileWriters = 8;
inline constexpr std::size_t kWholeFileQueue = 32;
inline constexpr std::size_t kBigFileQueue = 16;  // blocks queued for the big-file writer
inline constexpr std::size_t kWriteBatch = 4;     // blocks handed to it, and written, at once
// How long the big-file writer's buffers (a few of kWriteBatch blocks each) are kept for the next
// receive after the last one used them: fresh memory costs a fault and a cleared page for every
// 4 KiB of it, which on a virtual machine took the receiving thread ~13 ms for each buffer, at
// the start of every big file received; files are often sent a few in a row.
inline constexpr std::chrono::seconds kKeepWriteBuffers{60};
// What a receive leaves free on the disk it writes to, for every other program of the PC: a
// transfer that would take more is refused before anything is made.
inline constexpr std::uint64_t kFreeSpaceMargin = 256ull << 20;
// How far ahead of its bytes a big file's space is taken on the disk: as the data comes, never
// the whole announced size at once.
inline constexpr std::uint64_t kReserveStep = 32ull << 20;
// A receive whose bytes have not come for this long holds no room from the others: a sender
// that announces much and stops would otherwise make every other receive's room seem taken.
inline constexpr std::chrono::milliseconds kRoomStall{15000};

// How a receive treats the file system below its folder.
struct ReceiveOptions {
  // Tells links apart (nothing below the folder is created, written or removed through one)
  // and marks files.
  FileHooksPtr hooks = system_file_hooks();
  // Every file is marked as downloaded from the Internet the moment it is in place, so that
  // a receive that fails later leaves no file it completed unmarked.
  bool mark = false;
};

// Receives the transfer announced by `start` (already checked: `paths` are its safe relative
// paths) into `folder`: answers TransferAccept, takes every file and answers TransferEnd once
// all are in place. Gives the top-level items it created, below the folder as the receive
// held it (ReceiveFolder::root), which the record shows when it finishes. A transfer for which
// the disk has no room (beside kFreeSpaceMargin and what the other receives of this process
// still need) is refused at once with TransferAbort and its text, which is also the error. After
// the accept, each message is taken only up to kMaxBlockMsgBytes, and on failure it sends
// nothing more; the caller reports the error and closes the link. Nothing that is there is ever
// replaced: a file whose name turns out to be taken when it is put in place (by a file that
// appeared meanwhile, or one the file system takes for the same name) gets the next numbered
// name.
Result<std::vector<std::filesystem::path>> receive_files(TransferLink& link, const Msg::TransferStart& start,
                                                        const std::vector<std::filesystem::path>& paths,
                                                        const std::filesystem::path& folder, TransferRecord& record,
                                                        const ReceiveOptions& options = {});

// One top-level item a receive made: where it is, as the caller named the folder, and which
// item it is on the disk.
struct ReceivedItem {
  std::filesystem::path path;
  ItemIdentity identity;
};

// Receives as receive_files does, but the top-level items take exactly `names`, one each in
// their order (a drop was given them before the files came): a given name is never numbered,
// and one found taken (by anything there, on Windows also another file's short name or the
// name in another letter case), or items that do not match the names one for one, fail the
// receive. Gives the items with their identities, taken from the handles that made them.
Result<std::vector<ReceivedItem>> receive_files_named(TransferLink& link, const Msg::TransferStart& start,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     const std::filesystem::path& folder, TransferRecord& record,
                                                     const std::vector<std::filesystem::path>& names,
                                                     const ReceiveOptions& options = {});

// Frees the big-file writer's buffers kept for later receives when no receive has taken or
// handed back one for kKeepWriteBuffers before `now`; the engine calls it as it ticks, so that a
// program that received a big file once holds none of that memory for long after. Gives how
// many it freed.
std::size_t release_idle_write_buffers(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Why a dragged item fails that is not where the drop was told it would be.
std::string not_under_its_name(const std::filesystem::path& name);

// The names made unique by numbering ("{} ({}){}" for 2 to 9999), as a receive into an empty
// folder names its top-level items.
std::vector<std::string> unique_names(const std::vector<std::string>& names);

// A name as Windows compares names: ordinal, letter case folded by the system's own table once
// one is set (set_name_upcase), else by a portable table of the scripts with regular case pairs.
// A drop's predicted names and a receive's chosen names are both judged by it, so they agree.
std::string ntfs_name_key(std::string_view name);

// The upper-case form of one UTF-16 unit as the file system compares names.
using NameUpcase = char16_t (*)(char16_t);
// Sets how every name of this process is compared from now on; none for the portable table.
// Set once at start, before any transfer.
void set_name_upcase(NameUpcase upcase);

namespace transfer_detail {
// Runs one writer's body on a thread of its own; the function it gives waits until the body
// has returned and what it held is gone.
using WriterStart = std::function<Result<std::function<void()>>(std::string name, std::function<void()> body)>;
// How every receive of this process starts its writers: by default each on a new thread. A
// process that receives many times in a row (a fuzz run) may keep threads for them; none sets
// the default again.
void set_writer_start(WriterStart start);
// The big-file writer's buffers kept for the next receive.
std::size_t kept_write_buffers();
// How long a receive's bytes may stop before its room is counted free again (kRoomStall);
// tests shorten it. Gives the earlier value.
std::chrono::milliseconds set_room_stall(std::chrono::milliseconds stall);
// Called by a receive's writers with each folder's path once they hold the folder and before
// they go on below it or write in it (none: nothing is called); tests swap folders there.
void set_before_entering(std::function<void(const std::filesystem::path&)> hook);
// The text of a receive's failure as it goes to the sender (a PC, a phone, a viewer far away):
// the items named relative to the transfer, never by a path of this PC below `root`, the
// receive's folder (which names the user's profile), and cleaned as every text that crosses
// between PCs is (a received name may hold characters that forge a line or turn text around).
std::string outward_text(std::string_view text, const std::filesystem::path& root);
}  // namespace transfer_detail

}  // namespace tndl
