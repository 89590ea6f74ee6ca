// The check that a program file is the image this process runs, on a small PE64 made here: a
// code section with one absolute address in it, read-only data holding the import address
// table, writable data and the relocations; the "memory" is that file laid out as the loader
// lays it out.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "tndl/app/setup/portable/program_image.hpp"

namespace tndl::app::setup {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBase = 0x140000000ull;
constexpr std::uint32_t kImageSize = 0x5000;
constexpr std::uint32_t kPointerRva = 0x1010;  // an absolute address in the code
constexpr std::uint32_t kIatRva = 0x2000;
constexpr std::uint32_t kIatSize = 0x10;

void put(Bytes& b, std::size_t at, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct SectionSpec {
  const char* name;
  std::uint32_t rva;
  std::uint32_t raw_at;
  std::uint32_t virtual_size;
  std::uint32_t flags;
};
constexpr SectionSpec kSections[] = {
    {".text", 0x1000, 0x200, 0x200, 0x60000020u},   // code, read and execute
    {".rdata", 0x2000, 0x400, 0x200, 0x40000040u},  // read-only data with the IAT
    {".data", 0x3000, 0x600, 0x200, 0xC0000040u},   // read and write
    {".reloc", 0x4000, 0x800, 0x0c, 0x42000040u},
};
constexpr std::size_t kImageBaseAt = 0x40 + 24 + 24;

// The file. `reloc_type`: the type of its one relocation, at kPointerRva.
Bytes make_file(std::uint16_t reloc_type = 10) {
  Bytes f(0xa00, 0);
  f[0] = 'M';
  f[1] = 'Z';
  put(f, 0x3c, 0x40, 4);
  put(f, 0x40, 0x00004550u, 4);
  put(f, 0x44, 0x8664, 2);
  put(f, 0x46, std::size(kSections), 2);
  put(f, 0x48, 0x12345678, 4);  // time stamp
  put(f, 0x54, 240, 2);         // size of the optional header
  const std::size_t opt = 0x58;
  put(f, opt, 0x20b, 2);
  put(f, opt + 24, kBase, 8);
  put(f, opt + 32, 0x1000, 4);
  put(f, opt + 36, 0x200, 4);
  put(f, opt + 56, kImageSize, 4);
  put(f, opt + 60, 0x200, 4);
  put(f, opt + 108, 16, 4);
  put(f, opt + 112 + 8 * 5, 0x4000, 4);  // relocations
  put(f, opt + 112 + 8 * 5 + 4, 0x0c, 4);
  put(f, opt + 112 + 8 * 12, kIatRva, 4);  // import address table
  put(f, opt + 112 + 8 * 12 + 4, kIatSize, 4);
  std::size_t h = opt + 240;
  for (const SectionSpec& s : kSections) {
    for (std::size_t i = 0; s.name[i] != '\0'; ++i) f[h + i] = static_cast<std::uint8_t>(s.name[i]);
    put(f, h + 8, s.virtual_size, 4);
    put(f, h + 12, s.rva, 4);
    put(f, h + 16, 0x200, 4);
    put(f, h + 20, s.raw_at, 4);
    put(f, h + 36, s.flags, 4);
    h += 40;
  }
  for (std::size_t i = 0; i < 0x200; ++i) f[0x200 + i] = static_cast<std::uint8_t>(i * 7 + 1);  // code
  put(f, 0x200 + 0x10, kBase + 0x1100, 8);
  for (std::size_t i = 0; i < 0x200; ++i) f[0x400 + i] = static_cast<std::uint8_t>(i * 3 + 2);
  for (std::size_t i = 0; i < 0x200; ++i) f[0x600 + i] = static_cast<std::uint8_t>(i * 5 + 3);
  put(f, 0x800, 0x1000, 4);  // one block: its page and its size
  put(f, 0x804, 0x0c, 4);
  put(f, 0x808, (std::uint32_t{reloc_type} << 12) | (kPointerRva - 0x1000), 2);
  return f;
}

// The file as the loader maps it at `at`: sections in place, the address relocated, the
// image base rewritten, the IAT filled in.
Bytes load(const Bytes& f, std::uint64_t at) {
  Bytes m(kImageSize, 0);
  std::copy_n(f.begin(), 0x200, m.begin());
  for (const SectionSpec& s : kSections) {
    std::copy_n(f.begin() + s.raw_at, std::min<std::uint32_t>(0x200, s.virtual_size), m.begin() + s.rva);
  }
  put(m, kImageBaseAt, at, 8);
  put(m, kPointerRva, at + 0x1100, 8);
  put(m, kIatRva, 0x7ff812345678ull, 8);
  return m;
}

TEST(ProgramImageTest, FileAgainstTheLoadedImage) {
  constexpr std::uint64_t kMoved = 0x7ff6a0000000ull;
  struct Case {
    const char* what;
    std::function<void(Bytes& file, Bytes& memory)> change;
    std::uint64_t at;
    bool same;
  };
  const Case cases[] = {
      {"the file loaded where it asked", [](Bytes&, Bytes&) {}, kBase, true},
      {"the file loaded elsewhere, relocated", [](Bytes&, Bytes&) {}, kMoved, true},
      {"a byte of code changed", [](Bytes& f, Bytes&) { f[0x200 + 0x80] ^= 1; }, kMoved, false},
      {"a byte of read-only data changed", [](Bytes& f, Bytes&) { f[0x400 + 0x100] ^= 1; }, kBase, false},
      {"the relocated address changed", [](Bytes& f, Bytes&) { f[0x200 + 0x11] ^= 1; }, kMoved, false},
      {"the relocations changed", [](Bytes& f, Bytes&) { f[0x808] ^= 8; }, kMoved, false},
      {"a header changed", [](Bytes& f, Bytes&) { f[0x48] ^= 1; }, kBase, false},
      {"the program wrote its data", [](Bytes&, Bytes& m) { m[0x3000 + 4] ^= 1; }, kBase, true},
      {"bytes beyond the IAT changed in memory", [](Bytes&, Bytes& m) { m[kIatRva + kIatSize] ^= 1; }, kBase, false},
      {"not a program", [](Bytes& f, Bytes&) { f[0] = 'X'; }, kBase, false},
      {"a short file", [](Bytes& f, Bytes&) { f.resize(0x300); }, kBase, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = make_file();
    Bytes memory = load(file, c.at);
    c.change(file, memory);
    EXPECT_EQ(is_same_program_image(file, memory, c.at), c.same);
  }
}

TEST(ProgramImageTest, RelocationsItCannotApplyRefuse) {
  const Bytes file = make_file(/*reloc_type=*/5);
  EXPECT_FALSE(is_same_program_image(file, load(file, 0x7ff6a0000000ull), 0x7ff6a0000000ull));
}

}  // namespace
}  // namespace tndl::app::setup
