#include "tndl/core/update/update.hpp"

#include "tndl/core/net/net.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/log.hpp"

namespace tndl {
namespace {
constexpr LogTarget kUpdateLog{"tndl_core::update"};
}

Status handle_update(Shared&, Channel link, const Msg::Hello& peer) {
  // This copy of the program does not put a pushed program file in place yet: it answers the
  // offer with a refusal the pushing PC shows, and keeps its own file.
  if (auto st = set_socket_timeout(link, std::chrono::seconds(30)); !st) return st;
  auto first = recv_msg(link);
  if (!first) return fail(first.error());
  const auto* offer = first->get_if<Msg::UpdateOffer>();
  if (offer == nullptr) return fail(fmt::format("unexpected {} on an update link", msg_name(*first)));
  const std::string reason = "this PC cannot take updates pushed from another PC";
  kUpdateLog.info("{} offered version {}: refused ({})", clean_peer_name(peer.name), strip_control_chars(offer->version),
            reason);
  (void)send_msg(link, Msg::UpdateResult{reason});
  return {};
}

}  // namespace tndl
