#pragma once
// Test helper: another PC that has files on offer, as far as an engine under test can tell:
// it serves data links on 127.0.0.1 with the rigs' office key, records the first message of
// each and refuses it, but sends the files of an offer it was given when they are fetched.
// Also waiting for the end of a transfer the engine's threads report.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "tndl/core/engine/events.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/test_office.hpp"

namespace tndl::testing {

class FileOfferPc {
 public:
  FileOfferPc();
  FileOfferPc(const FileOfferPc&) = delete;
  FileOfferPc& operator=(const FileOfferPc&) = delete;

  std::uint16_t port() const { return server_.address().port(); }
  // From now on a fetch of the offer `id` gets these files, as a PC sends them.
  void offer(std::uint64_t id, std::vector<std::filesystem::path> paths);
  // The first message of every link served so far, in order.
  std::vector<Msg> asked() const;
  // Waits until `n` links were served; false on time-out.
  bool wait_served(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TestPc pc_;
  mutable std::mutex mu_;
  std::vector<Msg> asked_;
  std::map<std::uint64_t, std::vector<std::filesystem::path>> offers_;
  TestLinkServer server_;
};

// Waits for a TransferProgress whose state is Done or Failed, skipping other events; false
// when none comes within `timeout`.
bool wait_transfer_end(EventReceiver& events, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tndl::testing
