#include "tndl/app/setup/portable/program_image.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tndl::app::setup {
namespace {

constexpr std::uint32_t kScnMemWrite = 0x80000000u;
constexpr std::size_t kDirBaseReloc = 5;
constexpr std::size_t kDirIat = 12;
constexpr std::uint16_t kRelAbsolute = 0;
constexpr std::uint16_t kRelHighLow = 3;
constexpr std::uint16_t kRelDir64 = 10;

std::uint64_t read_le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}
void write_le(std::span<std::uint8_t> b, std::size_t at, std::size_t n, std::uint64_t v) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Whether [at, at + n) lies within `size`.
bool within(std::uint64_t at, std::uint64_t n, std::size_t size) { return at <= size && n <= size - at; }

struct Section {
  std::uint32_t rva = 0;
  std::uint32_t length = 0;  // the bytes the file gives it
  std::uint32_t raw_at = 0;
  bool writable = false;
};
struct Range {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};
struct Layout {
  std::size_t image_base_at = 0;
  std::size_t image_base_size = 0;
  std::uint64_t image_base = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  Range relocs;
  Range iat;
  std::vector<Section> sections;
};

std::optional<Layout> layout_of(std::span<const std::uint8_t> f) {
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = read_le(f, 0x3c, 4);
  if (!within(pe, 24, f.size()) || read_le(f, pe, 4) != 0x00004550u) return std::nullopt;
  const std::size_t sections = read_le(f, pe + 6, 2);
  const std::size_t optional_size = read_le(f, pe + 20, 2);
  const std::size_t opt = pe + 24;
  if (!within(opt, optional_size, f.size()) || optional_size < 2) return std::nullopt;
  const std::uint64_t magic = read_le(f, opt, 2);
  Layout l;
  std::size_t dirs_at = 0;
  std::size_t count_at = 0;
  if (magic == 0x20b) {  // PE32+
    l.image_base_at = opt + 24;
    l.image_base_size = 8;
    count_at = opt + 108;
    dirs_at = opt + 112;
  } else if (magic == 0x10b) {  // PE32
    l.image_base_at = opt + 28;
    l.image_base_size = 4;
    count_at = opt + 92;
    dirs_at = opt + 96;
  } else {
    return std::nullopt;
  }
  if (dirs_at > opt + optional_size) return std::nullopt;
  l.image_base = read_le(f, l.image_base_at, l.image_base_size);
  l.size_of_image = static_cast<std::uint32_t>(read_le(f, opt + 56, 4));
  l.size_of_headers = static_cast<std::uint32_t>(read_le(f, opt + 60, 4));
  const std::size_t dirs = std::min<std::size_t>(read_le(f, count_at, 4), (opt + optional_size - dirs_at) / 8);
  auto dir = [&](std::size_t i) {
    return i < dirs ? Range{static_cast<std::uint32_t>(read_le(f, dirs_at + 8 * i, 4)),
                            static_cast<std::uint32_t>(read_le(f, dirs_at + 8 * i + 4, 4))}
                    : Range{};
  };
  l.relocs = dir(kDirBaseReloc);
  l.iat = dir(kDirIat);
  const std::size_t table = opt + optional_size;
  if (!within(table, sections * 40, f.size())) return std::nullopt;
  if (l.size_of_headers < table + sections * 40 || !within(0, l.size_of_headers, f.size()) ||
      l.size_of_headers > l.size_of_image) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t h = table + 40 * i;
    const auto virtual_size = static_cast<std::uint32_t>(read_le(f, h + 8, 4));
    Section s;
    s.rva = static_cast<std::uint32_t>(read_le(f, h + 12, 4));
    const auto raw_size = static_cast<std::uint32_t>(read_le(f, h + 16, 4));
    s.raw_at = static_cast<std::uint32_t>(read_le(f, h + 20, 4));
    s.writable = (read_le(f, h + 36, 4) & kScnMemWrite) != 0;
    // The loader maps the file's bytes up to the section's size in memory; the rest is zeros.
    s.length = virtual_size == 0 ? raw_size : std::min(raw_size, virtual_size);
    if (s.length != 0 && (!within(s.raw_at, s.length, f.size()) || !within(s.rva, s.length, l.size_of_image))) {
      return std::nullopt;
    }
    l.sections.push_back(s);
  }
  return l;
}

// Adds `delta` where the relocations of the laid-out image say; false when they cannot be read.
bool relocate(std::span<std::uint8_t> image, Range relocs, std::uint64_t delta) {
  if (relocs.size == 0) return true;
  if (!within(relocs.rva, relocs.size, image.size())) return false;
  std::size_t at = relocs.rva;
  const std::size_t end = std::size_t{relocs.rva} + relocs.size;
  // The table is read from a copy: it may lie where relocations apply.
  const std::vector<std::uint8_t> table(image.begin() + static_cast<std::ptrdiff_t>(at),
                                        image.begin() + static_cast<std::ptrdiff_t>(end));
  const std::span<const std::uint8_t> t(table);
  std::size_t i = 0;
  while (i + 8 <= t.size()) {
    const std::uint64_t page = read_le(t, i, 4);
    const std::uint64_t block = read_le(t, i + 4, 4);
    if (block < 8 || !within(i, block, t.size())) return false;
    for (std::size_t e = i + 8; e + 2 <= i + block; e += 2) {
      const auto entry = static_cast<std::uint16_t>(read_le(t, e, 2));
      const std::uint16_t type = entry >> 12;
      const std::uint64_t target = page + (entry & 0x0fffu);
      if (type == kRelAbsolute) continue;
      const std::size_t n = type == kRelDir64 ? 8 : type == kRelHighLow ? 4 : 0;
      if (n == 0 || !within(target, n, image.size())) return false;
      write_le(image, target, n, read_le(image, target, n) + delta);
    }
    i += block;
  }
  return true;
}

// Whether `a` and `b` are equal over [from, to), but for the bytes in `skip`.
bool equal_but(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from, std::size_t to,
               Range skip) {
  const std::size_t skip_from = std::clamp<std::size_t>(skip.rva, from, to);
  const std::size_t skip_to = std::clamp<std::size_t>(std::size_t{skip.rva} + skip.size, skip_from, to);
  return std::memcmp(a.data() + from, b.data() + from, skip_from - from) == 0 &&
         std::memcmp(a.data() + skip_to, b.data() + skip_to, to - skip_to) == 0;
}

}  // namespace

bool is_same_program_image(std::span<const std::uint8_t> file, std::span<const std::uint8_t> image,
                           std::uint64_t load_address) {
  const auto l = layout_of(file);
  if (!l || image.size() != l->size_of_image) return false;
  std::vector<std::uint8_t> laid(l->size_of_image, 0);
  std::copy_n(file.begin(), l->size_of_headers, laid.begin());
  for (const Section& s : l->sections) {
    std::copy_n(file.begin() + s.raw_at, s.length, laid.begin() + s.rva);
  }
  if (!relocate(laid, l->relocs, load_address - l->image_base)) return false;
  const Range image_base{static_cast<std::uint32_t>(l->image_base_at), static_cast<std::uint32_t>(l->image_base_size)};
  if (!equal_but(laid, image, 0, l->size_of_headers, image_base)) return false;
  return std::ranges::all_of(l->sections, [&](const Section& s) {
    return s.writable || equal_but(laid, image, s.rva, std::size_t{s.rva} + s.length, l->iat);
  });
}

}  // namespace tndl::app::setup
