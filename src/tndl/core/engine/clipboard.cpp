// Copied text and files follow the cursor. Every copy in the office ends on the main PC as the
// current clipboard offer (its own through the platform's clipboard events, a client's through
// Msg::Clipboard); the offer is handed to the PC that has the cursor, once per offer and PC,
// and that PC puts it on its clipboard: a text at once, files once they are fetched from the
// PC that copied them.

#include <algorithm>

#include "tndl/core/engine/helpers.hpp"
#include "tndl/core/engine/state.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/bounds.hpp"

namespace tndl {
namespace {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  // The names come from another PC: no control character may forge a log line.
  return strip_control_chars(out);
}

// What the shelf keeps in all of its entries, in bytes. Thirty copies from the office would
// otherwise hold up to a gigabyte on the main PC; an office's shelf of texts, file names and
// pictures stays far below this, and past it the oldest entries give way to the newest.
constexpr std::size_t kShelfHistoryBytes = 64 * 1024 * 1024;

// The bytes an entry's content holds: its text, or its names and picture.
std::size_t content_bytes(const ClipContent& content) {
  if (const auto* t = std::get_if<ClipContent::Text>(&content)) return t->text.size();
  const FilesInfo& f = std::get<ClipContent::Files>(content).files;
  std::size_t n = f.picture ? f.picture->pixels.size() : 0;
  for (const auto& name : f.names) n += name.size();
  return n;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)next_utf8_char(text, i);
  return n;
}

}  // namespace

bool same_clip_content(const ClipContent& a, const ClipContent& b) {
  if (const auto* ta = std::get_if<ClipContent::Text>(&a)) {
    const auto* tb = std::get_if<ClipContent::Text>(&b);
    return tb && ta->text == tb->text;
  }
  const auto* fb = std::get_if<ClipContent::Files>(&b);
  if (!fb) return false;
  const FilesInfo& x = std::get<ClipContent::Files>(a).files;
  const FilesInfo& y = fb->files;
  return x.id == y.id && x.total == y.total && x.names == y.names && x.picture == y.picture;
}

std::uint64_t plain_files_size(const FileHooks& hooks, const std::vector<std::filesystem::path>& paths) {
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    // Asked with the user's own rights, as everything of a path the clipboard names.
    const auto info = item_info(path);
    if (!info || info->type != std::filesystem::file_type::regular || hooks.is_name_surrogate(path)) continue;
    total += info->size;
  }
  return total;
}

void Engine::on_clipboard_changed(ClipboardData data) {
  ClipContent content;
  if (auto* text = std::get_if<ClipboardData::Text>(&data)) {
    if (!config.options.clipboard_text || text->text.empty() || text->text.size() > kMaxClipTextBytes) return;
    content = ClipContent::Text{std::move(text->text)};
  } else {
    auto& paths = std::get<ClipboardData::Files>(data).paths;
    if (!config.options.clipboard_files || paths.empty()) return;
    FilesInfo info;
    info.id = random_u64() | 1;
    info.names = file_names_of(paths);
    info.total = plain_files_size(*shared->file_hooks, paths);
    shared->recent_offers.with([&](std::deque<FileOffer>& ring) {
      ring.push_back(FileOffer{info.id, paths});
      while (ring.size() > kRecentFileOffers) ring.pop_front();
    });
    if (auto thumb = platform->file_thumbnails(paths.front())) {
      info.picture = FilePicture{thumb->width, thumb->height, std::move(thumb->bgra)};
    }
    shared->current_copy.set(FileOffer{info.id, std::move(paths)});
    content = ClipContent::Files{std::move(info)};
  }

  const std::uint16_t port = shared->net.link_port;
  if (!client) {
    on_peer_clipboard(node_id(), std::nullopt, port, std::move(content));
  } else if (controller) {
    send_to_peer(*controller, Msg::Clipboard{ClipOffer{0, node_id(), std::nullopt, port, std::move(content)}});
  }
}

void Engine::on_peer_clipboard(NodeId source, std::optional<std::string> address, std::uint16_t port,
                               ClipContent content) {
  const std::uint64_t id = ++offer_counter;
  clip_given[source] = id;
  {
    std::string what;
    if (const auto* t = std::get_if<ClipContent::Text>(&content)) {
      what = fmt::format("{} characters of text", code_points(t->text));
    } else {
      what = fmt::format("{} copied file(s)/folder(s)", std::get<ClipContent::Files>(content).files.names.size());
    }
    kEngineLog.debug("clipboard of {} changed: {}", pc_name(source), what);
  }
  std::erase_if(shelf_history, [&](const ShelfEntry& e) { return same_clip_content(e.offer.content, content); });
  ClipOffer offer{id, source, std::move(address), port, std::move(content)};
  shelf_history.push_back(ShelfEntry{offer, clock.now()});
  while (shelf_history.size() > kRecentFileOffers) shelf_history.pop_front();
  std::size_t held = 0;
  for (const auto& e : shelf_history) held += content_bytes(e.offer.content);
  while (held > kShelfHistoryBytes && shelf_history.size() > 1) {
    held -= content_bytes(shelf_history.front().offer.content);
    shelf_history.pop_front();
  }
  clip_offer = std::move(offer);
  const NodeId has_cursor = away ? cursor_owner : node_id();
  if (has_cursor != source) hand_clipboard_to(has_cursor);
}

void Engine::hand_clipboard_to(NodeId node) {
  if (!clip_offer || node == clip_offer->source) return;
  if (auto it = clip_given.find(node); it != clip_given.end() && it->second == clip_offer->offer) return;
  clip_given[node] = clip_offer->offer;
  if (node == node_id()) {
    std::optional<IpAddr> link_ip;
    if (auto it = peers.find(clip_offer->source); it != peers.end() && it->second.link) {
      link_ip = it->second.link->remote.ip();
    }
    announce_copied_files(clip_offer->source, clip_offer->address, clip_offer->port, clip_offer->content, link_ip);
    return;
  }
  ClipOffer out = *clip_offer;
  if (out.source == node_id()) out.address.reset();
  send_to_peer(node, Msg::Clipboard{std::move(out)});
}

void Engine::announce_copied_files(NodeId source, const std::optional<std::string>& address, std::uint16_t port,
                                   const ClipContent& content, std::optional<IpAddr> link_ip) {
  if (const auto* text = std::get_if<ClipContent::Text>(&content)) {
    if (config.options.clipboard_text) platform->set_clipboard(ClipboardData::Text{text->text});
    return;
  }
  if (!config.options.clipboard_files || source == node_id()) return;
  const FilesInfo& files = std::get<ClipContent::Files>(content).files;
  std::optional<IpAddr> ip = address ? IpAddr::parse(*address) : std::nullopt;
  if (!ip) ip = link_ip;
  if (!ip) return;
  const std::string name = pc_name(source);
  kEngineLog.info("copied files from {} ({}) are coming to this PC", name, join_names(files.names));
  awaited_copy = files.id;
  spawn_fetch(shared, SocketAddr(*ip, port), name, files.id);
}

void Engine::on_clipboard_message(NodeId from, const ClipOffer& offer, const IpAddr& link_ip) {
  if (client) {
    // A client takes offers only from the main PC that controls it.
    if (controller && *controller == from) {
      announce_copied_files(offer.source, offer.address, offer.port, offer.content, link_ip);
    }
    return;
  }
  // A client offers only what it copied itself; its files are fetched where its link comes from.
  if (offer.source != from) return;
  on_peer_clipboard(from, link_ip.to_string(), offer.port, offer.content);
}

void Engine::forget_offer_given(NodeId node) { clip_given.erase(node); }

void Engine::on_copied_files_ready(std::vector<std::filesystem::path> paths, std::uint64_t offer) {
  // Only the latest copy goes on the clipboard; an earlier fetch that ends later does not.
  if (awaited_copy != offer) return;
  awaited_copy.reset();
  platform->set_clipboard(ClipboardData::Files{std::move(paths)});
  if (shelf_paste && shelf_paste->kind == 1 && shelf_paste->offer == offer) shelf_paste->kind = 0;
}

}  // namespace tndl
