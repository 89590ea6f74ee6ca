#include "tndl/app/gui/portable/shelf_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/app/gui/portable/glyphs.hpp"
#include "tndl/proto/base/utf8.hpp"

namespace tndl::app::gui {
namespace {

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)next_utf8_char(text, i);
  return n;
}

// The lines of a text that hold more than white space, trimmed and cut, the first two.
std::vector<std::string> first_lines(std::string_view text, std::size_t wanted) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < wanted && start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!trim_unicode_white_space(line).empty()) out.push_back(preview_text(line));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string preview_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  std::size_t i = 0;
  std::size_t n = 0;
  for (; i < trimmed.size() && n < 90; ++n) (void)next_utf8_char(trimmed, i);
  if (i >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, i)) + "\u2026";
}

ShelfCardText shelf_card_text(const ClipContent& content) {
  ShelfCardText t;
  if (const auto* text = std::get_if<ClipContent::Text>(&content)) {
    t.icon = icon::kClipboard;
    const std::vector<std::string> lines = first_lines(text->text, 2);
    // Copied on another PC: drawn without the program's icons (a paste hands on what came).
    t.title = lines.empty() ? "(spaces only)" : without_private_use(lines[0]);
    if (lines.size() > 1) t.second = without_private_use(lines[1]);
    const std::size_t n = scalar_count(text->text);
    t.subtitle = n == 1 ? "1 character" : fmt::format("{} characters", n);
    return t;
  }
  const FilesInfo& f = std::get<ClipContent::Files>(content).files;
  const std::size_t n = f.names.size();
  if (n == 0) {
    t.title = "Files";
  } else {
    t.title = without_private_use(f.names[0]);
  }
  if (n >= 2) {
    std::string more;
    for (std::size_t i = 1; i < n && i < 4; ++i) {
      if (!more.empty()) more += ", ";
      more += without_private_use(f.names[i]);
    }
    t.second = fmt::format("+ {} more: {}", n - 1, more);
  }
  if (f.total > 0) {
    const std::string size = shelf_size_text(f.total);
    t.subtitle = n == 1 ? size : fmt::format("{} items  \u00b7  {}", n, size);
  } else {
    t.subtitle = n == 1 ? std::string("1 item") : fmt::format("{} items", n);
  }
  const bool folder = n >= 2 || (n == 1 && f.names[0].find('.') == std::string::npos);
  t.icon = folder ? icon::kFolder : icon::kDocument;
  return t;
}

std::string shelf_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = 1024 * kKiB;
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return fmt::format("{} KB", bytes / kKiB);
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string age_text(std::uint32_t seconds) {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return fmt::format("{} min ago", seconds / 60);
  if (seconds >= 86'400) return fmt::format("{} days ago", seconds / 86'400);
  return fmt::format("{} h ago", seconds / 3600);
}

std::size_t ticked_count(const std::vector<ShelfItem>& items, const std::set<std::uint64_t>& ticked) {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const ShelfItem& i) { return ticked.contains(i.offer); }));
}

void keep_ticks_on_shelf(std::set<std::uint64_t>& ticked, const std::vector<ShelfItem>& items) {
  std::erase_if(ticked, [&](std::uint64_t offer) {
    return std::none_of(items.begin(), items.end(), [&](const ShelfItem& i) { return i.offer == offer; });
  });
}

std::vector<std::uint64_t> shelf_drag_items(const std::vector<ShelfItem>& items, const std::set<std::uint64_t>& ticked,
                                            std::uint64_t dragged) {
  if (!ticked.contains(dragged)) return {dragged};
  std::vector<std::uint64_t> out;
  for (const ShelfItem& i : items) {
    if (ticked.contains(i.offer)) out.push_back(i.offer);
  }
  return out;
}

std::optional<RgbaPicture> shelf_picture(const ClipContent& content) {
  const auto* files = std::get_if<ClipContent::Files>(&content);
  if (files == nullptr || !files->files.picture) return std::nullopt;
  const FilePicture& p = *files->files.picture;
  const std::size_t n = std::size_t{p.width} * p.height;
  if (n == 0 || p.pixels.size() < n * 4) return std::nullopt;
  RgbaPicture out{p.width, p.height, std::vector<std::uint8_t>(n * 4)};
  for (std::size_t i = 0; i < n; ++i) {
    out.rgba[i * 4] = p.pixels[i * 4 + 2];
    out.rgba[i * 4 + 1] = p.pixels[i * 4 + 1];
    out.rgba[i * 4 + 2] = p.pixels[i * 4];
    out.rgba[i * 4 + 3] = p.pixels[i * 4 + 3];
  }
  return out;
}

std::optional<std::uint64_t> files_id(const ClipContent& content) {
  if (const auto* files = std::get_if<ClipContent::Files>(&content)) return files->files.id;
  return std::nullopt;
}

std::optional<std::uint64_t> shelf_screen(const EngineStatus& st) {
  if (st.cursor_node != st.node) return std::nullopt;
  return st.cursor_screen;
}

ShelfPlace shelf_place(const EngineStatus& st, float pixels_per_point, std::optional<std::uint64_t> index) {
  Rect screen{0, 0, 1920, 1080};
  for (const PcView& pc : st.pcs) {
    if (pc.node != st.node || pc.screens.empty()) continue;
    screen = index && *index < pc.screens.size() ? pc.screens[static_cast<std::size_t>(*index)] : pc.screens.front();
  }
  const float scale = std::max(pixels_per_point, 0.5f);
  ShelfPlace place;
  place.height = std::clamp(static_cast<float>(screen.h) / scale - 120.0f, 300.0f, 760.0f);
  place.x = static_cast<float>(static_cast<std::int64_t>(screen.x) + screen.w) / scale - 456.0f;
  place.y = static_cast<float>(screen.y) / scale + 48.0f;
  return place;
}

ShelfPlace ShelfPlacement::place(const EngineStatus& status, float pixels_per_point) {
  if (!open_) {
    screen_ = shelf_screen(status);
    open_ = true;
  }
  return shelf_place(status, pixels_per_point, screen_);
}

}  // namespace tndl::app::gui
