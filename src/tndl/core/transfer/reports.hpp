#pragma once
// What transfers tell the engine: their progress, and the files of a clipboard copy fetched.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tndl/core/contracts/report.hpp"
#include "tndl/core/transfer/transfer.hpp"

namespace tndl {

namespace engine_event {
struct TransferProgress { TransferStatus status; };
struct CopiedFilesReady { std::vector<std::filesystem::path> paths; std::uint64_t offer = 0; };
}  // namespace engine_event

// What transfers report to the engine.
using TransferReporter = Reporter<engine_event::TransferProgress, engine_event::CopiedFilesReady>;

}  // namespace tndl
