// The clipboard shelf: the main PC keeps the last 30 offers of the office; Ctrl+Alt+V shows
// them as cards on the PC that has the cursor, where a card can go back on the clipboard, be
// pasted into the window the user was typing in, or be dragged out as files or text.

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <set>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/core/transfer/receive.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl {
namespace {

constexpr std::chrono::milliseconds kPasteAfter{250};
constexpr std::size_t kMaxClearedKeys = 60;

std::uint64_t sip_round_rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

// The paths of one of this PC's recent file offers; none once it dropped out of the ring.
std::optional<std::vector<std::filesystem::path>> find_shelf_offer(Shared& shared, std::uint64_t id) {
  return shared.recent_offers.with(
      [id](const std::deque<FileOffer>& ring) -> std::optional<std::vector<std::filesystem::path>> {
        for (const auto& offer : ring) {
          if (offer.id == id) return offer.paths;
        }
        return std::nullopt;
      });
}

// Keeps, in order, the cards that fit into one message of at most `limit` encoded bytes, so
// that the newest go first and a card too large on its own does not keep the smaller ones
// out; gives the number left out.
std::size_t fit_shelf_cards(std::vector<ShelfItem>& cards, std::size_t limit) {
  // The message's tag and the list's count take at most this much.
  constexpr std::size_t kFrame = 16;
  std::size_t total = kFrame;
  const std::size_t before = cards.size();
  std::erase_if(cards, [&](const ShelfItem& card) {
    const std::size_t size = encode_value(card).size();
    if (size > limit - total) return true;
    total += size;
    return false;
  });
  return before - cards.size();
}

const ShelfItem* find_card(const std::optional<std::vector<ShelfItem>>& cards, std::uint64_t id) {
  if (!cards) return nullptr;
  auto it = std::find_if(cards->begin(), cards->end(), [&](const ShelfItem& c) { return c.offer == id; });
  return it == cards->end() ? nullptr : &*it;
}

}  // namespace

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data) {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1;
    v1 = sip_round_rotl(v1, 13);
    v1 ^= v0;
    v0 = sip_round_rotl(v0, 32);
    v2 += v3;
    v3 = sip_round_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = sip_round_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = sip_round_rotl(v1, 17);
    v1 ^= v2;
    v2 = sip_round_rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t{data[i + k]} << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{data[i + k]} << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t shelf_content_hash(const ClipContent& content) {
  Bytes bytes;
  if (const auto* t = std::get_if<ClipContent::Text>(&content)) {
    bytes.assign(t->text.begin(), t->text.end());
    bytes.push_back(0xFF);
  } else {
    const std::uint64_t id = std::get<ClipContent::Files>(content).files.id;
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<std::uint8_t>(id >> (8 * k)));
  }
  return siphash13_zero_key(bytes);
}

void shelf_wait(const std::vector<DragReadyPtr>& fetches, const DragReadyPtr& drag) {
  bool ok = true;
  // Every fetch is waited for, even after one failed: the drop must not come before they end.
  for (const auto& cell : fetches) ok = cell->wait() == DragReady::State::Ready && ok;
  drag->set(ok ? DragReady::State::Ready : DragReady::State::Failed);
}

std::optional<std::filesystem::path> single_safe_name(std::string_view name) {
  auto path = safe_relative_path(name);
  if (!path || std::distance(path->begin(), path->end()) != 1) return std::nullopt;
  return path;
}

std::optional<std::vector<std::filesystem::path>> drop_names(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!single_safe_name(name)) {
      kEngineLog.warn("unsafe path refused: {}", strip_control_chars(name));
      return std::nullopt;
    }
  }
  // The names the fetch gives the files: numbered as a receive into an empty folder numbers
  // them, where Windows takes two names that differ only in letter case for one.
  std::vector<std::filesystem::path> out;
  std::set<std::string> taken;
  std::map<std::string, unsigned> tried;  // candidates found taken stay taken
  for (const auto& name : names) {
    std::optional<std::string> chosen;
    for (unsigned& n = tried.try_emplace(name, 1).first->second; n <= kLastCandidate; ++n) {
      std::string candidate = n == 1 ? name : numbered_name(name, n);
      if (taken.insert(ntfs_name_key(candidate)).second) {
        chosen = std::move(candidate);
        break;
      }
    }
    // A numbered name can grow past what a name may be.
    auto safe = chosen ? single_safe_name(*chosen) : std::nullopt;
    if (!safe) {
      kEngineLog.warn("unsafe path refused: {}", strip_control_chars(chosen.value_or(name)));
      return std::nullopt;
    }
    out.push_back(std::move(*safe));
  }
  return out;
}

std::vector<ShelfItem> Engine::collect_shelf_items(Instant now) const {
  std::vector<ShelfItem> cards;
  cards.reserve(shelf_history.size());
  for (auto it = shelf_history.rbegin(); it != shelf_history.rend(); ++it) {
    const ClipOffer& o = it->offer;
    ShelfItem card;
    card.offer = o.offer;
    card.source = o.source;
    card.source_name = pc_name(o.source);
    if (o.source != node_id()) card.address = o.address;
    card.port = o.port;
    card.content = o.content;
    const auto age = now > it->at ? std::chrono::duration_cast<std::chrono::seconds>(now - it->at).count() : 0;
    card.age = static_cast<std::uint32_t>(std::min<std::int64_t>(age, 0xFFFFFFFF));
    cards.push_back(std::move(card));
  }
  return cards;
}

void Engine::shelf_summary() {
  if (client) return;
  const NodeId target = away ? cursor_owner : node_id();
  auto cards = collect_shelf_items(clock.now());
  if (away) {
    // The cards go as one message; past the channel's limit the link would stop and the
    // cursor come home, so what does not fit stays on this PC.
    if (const std::size_t left_out = fit_shelf_cards(cards, kMaxMsgBytes); left_out > 0) {
      kEngineLog.warn("clipboard shelf: {} item(s) too large to go to {}: left out", left_out, pc_name(target));
    }
    kEngineLog.info("clipboard shelf ({} item(s)) on {}", cards.size(), pc_name(target));
    send_to_peer(target, Msg::Shelf{std::move(cards)});
    return;
  }
  kEngineLog.info("clipboard shelf ({} item(s)) on {}", cards.size(), pc_name(target));
  toggle_shelf_here(std::move(cards));
}

void Engine::toggle_shelf_here(std::vector<ShelfItem> cards) {
  if (!client_shelf) {
    client_shelf = std::move(cards);
    platform->remember_foreground();
  } else {
    client_shelf.reset();
  }
  changed = true;
}

bool Engine::shelf_item_to_clipboard(std::uint64_t offer) {
  const ShelfItem* card = find_card(client_shelf, offer);
  if (!card) return false;
  bool ok = false;
  const auto* files = std::get_if<ClipContent::Files>(&card->content);
  if (files && card->source == node_id()) {
    if (auto paths = find_shelf_offer(*shared, files->files.id)) {
      platform->set_clipboard(ClipboardData::Files{std::move(*paths)});
      ok = true;
    }
  } else {
    std::optional<IpAddr> link_ip;
    if (client && controller) {
      if (auto it = peers.find(*controller); it != peers.end() && it->second.link)
        link_ip = it->second.link->remote.ip();
    }
    const ShelfItem c = *card;
    announce_copied_files(c.source, c.address, c.port, c.content, link_ip);
    ok = files ? awaited_copy == files->files.id : config.options.clipboard_text;
  }
  if (ok) {
    kEngineLog.info("clipboard shelf: item {} is on the clipboard", offer);
  } else {
    kEngineLog.info("clipboard shelf: item {} is not offered any more: copy it again", offer);
  }
  return ok;
}

void Engine::on_controller_shelf(const std::vector<ShelfItem>& items, const IpAddr& link_ip) {
  std::vector<ShelfItem> cards;
  for (const ShelfItem& item : items) {
    const std::pair key{item.offer, shelf_content_hash(item.content)};
    if (std::find(cleared_shelf_keys.begin(), cleared_shelf_keys.end(), key) != cleared_shelf_keys.end()) continue;
    ShelfItem card = item;
    card.source_name = clean_peer_name(card.source_name);  // shown, and named in fetch log lines
    if (!card.address) card.address = link_ip.to_string();
    cards.push_back(std::move(card));
  }
  // A second shelf while one is shown closes it: the hotkey toggles the shelf.
  toggle_shelf_here(std::move(cards));
}

void Engine::clear_shelf_history() { shelf_history.clear(); }

void Engine::paste_from_shelf(std::uint64_t item) {
  if (!find_card(client_shelf, item)) return;
  awaited_copy.reset();
  const bool ok = shelf_item_to_clipboard(item);
  client_shelf.reset();
  platform->restore_foreground();
  if (!ok) {
    shelf_paste.reset();
    return;
  }
  const Instant due = clock.now() + kPasteAfter;
  shelf_paste = awaited_copy ? ShelfPaste{1, *awaited_copy, due} : ShelfPaste{0, 0, due};
}

void Engine::drag_from_shelf(const std::vector<std::uint64_t>& items) {
  std::vector<ShelfItem> chosen;
  if (client_shelf) {
    for (std::uint64_t id : items) {
      if (const ShelfItem* card = find_card(client_shelf, id)) chosen.push_back(*card);
    }
  }

  std::vector<std::string> texts;
  std::vector<std::filesystem::path> paths;
  std::vector<DragReadyPtr> fetches;
  for (const ShelfItem& card : chosen) {
    if (const auto* text = std::get_if<ClipContent::Text>(&card.content)) {
      texts.push_back(text->text);
      continue;
    }
    const FilesInfo& files = std::get<ClipContent::Files>(card.content).files;
    if (card.source == node_id()) {
      if (auto mine = find_shelf_offer(*shared, files.id)) paths.insert(paths.end(), mine->begin(), mine->end());
      continue;
    }
    const std::optional<IpAddr> ip = card.address ? IpAddr::parse(*card.address) : std::nullopt;
    if (!ip) continue;
    auto names = drop_names(files.names);
    if (!names || names->empty()) continue;
    const auto folder = shared->clipboard_folder / fmt::format("shelf-{}", files.id);
    // The drop hands the paths to the program it lands on: in the form every program takes.
    for (const auto& name : *names) paths.push_back(shell_path(folder / name));
    auto ready = DragReady::pending();
    fetches.push_back(ready);
    spawn_fetch_drag(shared, SocketAddr(*ip, card.port), card.source_name, files.id, folder, *names, ready);
  }

  const Point at = platform->cursor_pos().value_or(Point{0, 0});
  platform->inject(InjectInput::Button{MouseButton::Left, false});
  platform->mark_drag_button_held();
  if (!paths.empty()) {
    DragReadyPtr ready;
    if (fetches.empty()) {
      ready = DragReady::ready();
    } else {
      ready = DragReady::pending();
      auto started = spawn_detached_thread("tndl-shelf-wait", [fetches, ready] { shelf_wait(fetches, ready); });
      // Without its waiter nothing would settle the drag, and the drop would wait forever.
      if (!started) ready->set(DragReady::State::Failed);
    }
    platform->lift_files(at.x, at.y, std::move(paths), std::move(ready), std::nullopt);
  } else if (!texts.empty()) {
    std::string joined;
    for (const auto& t : texts) {
      if (!joined.empty()) joined += "\r\n";
      joined += t;
    }
    platform->lift_text(at.x, at.y, std::move(joined));
  }
  if (client) pressed_buttons.insert(static_cast<std::uint8_t>(MouseButton::Left));
  client_shelf.reset();
}

void Engine::clear_shelf() {
  std::vector<ShelfItem> taken = client_shelf ? std::move(*client_shelf) : std::vector<ShelfItem>{};
  if (client) {
    for (const ShelfItem& item : taken) cleared_shelf_keys.emplace_back(item.offer, shelf_content_hash(item.content));
    while (cleared_shelf_keys.size() > kMaxClearedKeys) cleared_shelf_keys.pop_front();
    if (controller) {
      if (auto it = peers.find(*controller); it != peers.end() && it->second.link) {
        send_to_peer(*controller, Msg::Shelf{});
      }
    }
  } else {
    shelf_history.clear();
  }
  kEngineLog.info("clipboard shelf cleared ({} item(s))", taken.size());
  client_shelf = std::vector<ShelfItem>{};
}

}  // namespace tndl
