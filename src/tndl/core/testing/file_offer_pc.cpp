#include "tndl/core/testing/file_offer_pc.hpp"

#include "tndl/core/testing/engine_rig.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/core/transfer/send.hpp"

namespace tndl::testing {

FileOfferPc::FileOfferPc()
    : pc_(make_test_pc("Source", std::string(kTestOfficeKey))),
      server_(pc_.shared, [this](Channel link, Msg::Hello, SocketAddr, LinkAccess) -> Status {
        auto first = recv_msg(link);
        if (!first) return fail(std::move(first).error());
        std::optional<std::vector<std::filesystem::path>> offered;
        {
          std::lock_guard lock(mu_);
          asked_.push_back(*first);
          const auto* fetch = first->get_if<Msg::FetchClipboardFiles>();
          if (auto it = fetch ? offers_.find(fetch->offer) : offers_.end(); it != offers_.end()) offered = it->second;
        }
        if (!offered) {
          (void)send_msg(link, Msg::TransferAbort{"not here"});
          return {};
        }
        auto entries = collect_send_entries(*pc_.shared->file_hooks, *offered);
        if (!entries) return fail(std::move(entries).error());
        ChannelTransferLink port(link);
        auto record = new_transfer_status(pc_.shared->transfer_events, 1, "Desk", 1, "offered files");
        return send_transfer(port, transfer_file_list(1, TransferKind::Fetched, *entries), *entries, record);
      }) {}

void FileOfferPc::offer(std::uint64_t id, std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mu_);
  offers_[id] = std::move(paths);
}

std::vector<Msg> FileOfferPc::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

bool FileOfferPc::wait_served(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t done = 0; done < n;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !server_.next_result(left)) return false;
    ++done;
  }
  return true;
}

bool wait_transfer_end(EventReceiver& events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto ev = wait_event<EngineEvent::TransferProgress>(events, left);
    if (!ev) return false;
    const auto& st = ev->status.state;
    if (std::holds_alternative<TransferState::Done>(st) || std::holds_alternative<TransferState::Failed>(st))
      return true;
  }
}

}  // namespace tndl::testing
