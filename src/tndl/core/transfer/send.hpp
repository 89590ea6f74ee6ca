#pragma once
// The sending side of a file transfer: chosen files and folders become an entry list, and the
// contents go out block by block, read ahead by a reader thread and compressed where that
// pays, while the link sender keeps the progress record current.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl {

class TransferPart;

inline constexpr std::size_t kMaxFolderDepth = 64;
inline constexpr std::size_t kSmallFileBatch = 64;
inline constexpr std::size_t kBatchReaders = 4;
inline constexpr std::size_t kReadAhead = 8;  // blocks between the reader and the link
inline constexpr std::size_t kPackers = 4;    // threads that compress the blocks of big files
// A big file's blocks are compressed in runs. A run ends at its first block that goes out
// uncompressed: blocks of it that were packed meanwhile go out as read too, and the next
// blocks are sent without a try. After a pause one of them is tried again, and when it shrinks
// a new run starts; the pause doubles while the tries fail, so a file that never shrinks costs
// one try per 64 blocks at most.
inline constexpr std::uint32_t kFirstCompressionPause = 8;  // blocks
inline constexpr std::uint32_t kLongestCompressionPause = 64;

// Sends the paths to the PC at `address` on a thread of its own ("tndl-push"); returns at
// once. The send counts in `pushes_running` until its thread ends.
void spawn_push(const std::shared_ptr<TransferPart>& shared, const SocketAddr& address, std::string peer,
                std::vector<std::filesystem::path> paths);

// The entries of the chosen paths in send order: each folder before its contents, the items
// of a folder by name; links to other places are left out.
Result<std::vector<SendEntry>> collect_send_entries(const FileHooks& hooks,
                                                   const std::vector<std::filesystem::path>& paths);

// Runs one transfer on an open link: announces, waits for the answer, sends every file and
// the end, and waits for the receiver's end. The record goes Running here; its caller
// finishes it.
Status send_transfer(TransferLink& link, const Msg::TransferStart& start, const std::vector<SendEntry>& entries,
                     TransferRecord& record);

namespace transfer_detail {
// The push thread's whole work, on the caller's thread (the test tool and tests use it).
Status push_files(const std::shared_ptr<TransferPart>& shared, const SocketAddr& address, const std::string& peer,
                  const std::vector<std::filesystem::path>& paths);
}  // namespace transfer_detail

}  // namespace tndl
