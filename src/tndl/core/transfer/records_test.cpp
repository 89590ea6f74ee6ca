#include "tndl/core/transfer/records.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "tndl/core/transfer/receive.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl {
namespace {

// ----- Names from another PC ---------------------------------------------------------------

struct NameCase {
  std::string name;
  bool safe;
};

TEST(SafeRelativePath, RefusesEveryNameThatCouldLeaveItsFolderOrThatWindowsCannotHold) {
  const std::vector<NameCase> cases = {
      {"a/b", true},
      {"report.pdf", true},
      {"Fotos 2024/Übersicht – März.xlsx", true},
      {".profile", true},
      {"a..b", true},
      {"", false},
      {"/a", false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {".", false},
      {"a\\b", false},
      {"a:b", false},
      {"C:/x", false},
      {"a/b ", false},
      {"a/b.", false},
      {"a*", false},
      {"a?", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control character
      {"a\xc2\xa0", true},   // U+00A0 is no control character
      {"bad\xff", false},    // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_relative_path(c.name).has_value(), c.safe) << c.name;
  }
}

TEST(SafeRelativePath, RefusesTheReservedDeviceNamesInAnyCaseWithAnyExtension) {
  const std::vector<NameCase> cases = {
      {"CON", false},     {"con.txt", false}, {"Con .log", false},   {"LPT0", false},   {"com9.dat", false},
      {"prn", false},     {"AUX.x.y", false}, {"nul", false},        {"CONIN$", false}, {"conout$.txt", false},
      {"a/NUL/b", false}, {"nul\xe2\x80\x83.txt", false},  // an em space before the extension
      {"CONSOLE", true},  {"COM10", true},    {"LPT", true},         {".nul", true},    {"COMA", true},
      {"xCON", true},     {"CON-1", true},
      // The superscript digits one to three name the same ports; other superscripts do not.
      {"COM\xc2\xb9", false}, {"com\xc2\xb2.txt", false}, {"LPT\xc2\xb3", false}, {"lpt\xc2\xb9.log", false},
      {"COM\xc2\xb9\xc2\xb9", true}, {"COM\xe2\x81\xb4", true}, {"LPT\xc2\xb0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_relative_path(c.name).has_value(), c.safe) << c.name;
  }
}

TEST(SafeRelativePath, HoldsItsLengthLimitsExactly) {
  const auto components = [](std::size_t n) {
    std::string s = "a";
    for (std::size_t i = 1; i < n; ++i) s += "/a";
    return s;
  };
  const std::vector<NameCase> cases = {
      {components(64), true},
      {components(65), false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {std::string(200, 'x') + "/" + std::string(200, 'y'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_relative_path(c.name).has_value(), c.safe) << c.name.size();

  // 4096 bytes: sixteen components of 254 bytes and one of 16.
  std::string long_name;
  for (int i = 0; i < 16; ++i) long_name += std::string(254, 'z') + "/";
  long_name += std::string(16, 'z');
  ASSERT_EQ(long_name.size(), 4096u);
  EXPECT_TRUE(safe_relative_path(long_name).has_value());
  EXPECT_FALSE(safe_relative_path(long_name + "z").has_value());
}

TEST(SafeRelativePath, GivesPlainComponentsInOrder) {
  const auto path = safe_relative_path("Reports/2024/q1.xlsx");
  ASSERT_TRUE(path.has_value());
  std::vector<std::string> parts;
  for (const auto& p : *path) parts.push_back(p.string());
  EXPECT_EQ(parts, (std::vector<std::string>{"Reports", "2024", "q1.xlsx"}));
  EXPECT_TRUE(path->is_relative());
}

// ----- The header check ---------------------------------------------------------------------

Msg::TransferStart start_of(std::vector<TransferEntry> entries, std::uint64_t total) {
  return Msg::TransferStart{1, TransferKind::Sent, std::move(entries), total};
}

std::string refusal(const Msg::TransferStart& start, std::uint64_t limit) {
  auto r = check_transfer_header(start, limit);
  return r ? std::string("ok") : r.error().text();
}

TEST(CheckTransferHeader, RefusesInItsOrderWithTheTextsTheSenderSees) {
  constexpr std::uint64_t kMax = kNoSizeLimit;
  constexpr std::uint64_t k8G = 8ull << 30;
  struct Case {
    Msg::TransferStart start;
    std::uint64_t limit;
    std::string expected;
  };
  std::vector<TransferEntry> many(100000, TransferEntry{"a", 0, false});
  std::vector<TransferEntry> too_many(100001, TransferEntry{"a/../b", 1, false});
  const std::vector<Case> cases = {
      {start_of({}, 0), kMax, "ok"},
      {start_of(many, 0), kMax, "ok"},
      {start_of(too_many, 0), kMax, "too many files"},
      {start_of({{"a", 5, false}, {"b", 6, false}}, 12), kMax, "size mismatch in header"},
      // A sum beyond the u64 range saturates: only a total of the largest value matches it.
      {start_of({{"a", kMax - 1, false}, {"b", 5, false}}, 3), kMax, "size mismatch in header"},
      {start_of({{"a", kMax - 1, false}, {"b", 5, false}}, kMax), kMax, "ok"},
      {start_of({{"a", k8G, false}}, k8G), k8G, "ok"},
      {start_of({{"a", k8G + (1 << 20), false}}, k8G + (1 << 20)), k8G,
       "too large for this path (8193 MB, limit 8192 MB): use Send files"},
      {start_of({{"a", 9ull << 30, false}}, 9ull << 30), k8G,
       "too large for this path (9216 MB, limit 8192 MB): use Send files"},
      // The size check comes before the names.
      {start_of({{"../x", 9ull << 30, false}}, 9ull << 30), k8G,
       "too large for this path (9216 MB, limit 8192 MB): use Send files"},
      {start_of({{"ok", 1, false}, {"a/../b", 1, false}, {"CON", 1, false}}, 3), kMax, "unsafe path refused: a/../b"},
      // The refused name is shown as sent, but no control character can start a new log line.
      {start_of({{"x\n[WARN] forged", 1, false}}, 1), kMax, "unsafe path refused: x[WARN] forged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.start, c.limit), c.expected) << c.start.entries.size();
  }
}

TEST(CheckTransferHeader, GivesOnePathPerEntryInOrder) {
  auto paths = check_transfer_header(start_of({{"a", 0, true}, {"a/b.txt", 3, false}, {"c", 1, false}}, 4), kNoSizeLimit);
  ASSERT_TRUE(paths.has_value());
  ASSERT_EQ(paths->size(), 3u);
  EXPECT_EQ((*paths)[1], std::filesystem::path("a") / "b.txt");
}

// ----- Blocks ---------------------------------------------------------------------------------

Bytes text_block(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20]);
  return b;
}

Bytes random_block(std::size_t n) {
  Bytes b(n);
  os_random_or_die(b);
  return b;
}

TEST(CompressBlock, CompressesOnlyAllowedBlocksOfAtLeast4096BytesThatShrinkByMoreThanATenth) {
  struct Case {
    Bytes block;
    bool allowed;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {text_block(4095), true, false},
      {text_block(4096), true, true},
      {text_block(4096), false, false},
      {text_block(1 << 20), true, true},
      {random_block(1 << 20), true, false},
      {random_block(4096), true, false},
  };
  for (const auto& c : cases) {
    const auto out = compress_block(c.block, c.allowed);
    EXPECT_EQ(out.compressed, c.compressed) << c.block.size();
    if (out.compressed) {
      EXPECT_LT(out.data.size(), c.block.size() - c.block.size() / 10);
      auto back = decompress_block(out.data);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(*back, c.block);
    } else {
      EXPECT_EQ(out.data, c.block);
    }
  }
}

// Bytes that do not compress, the same in every run.
Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

TEST(CompressBlock, KeepsABlockThatShrinksByExactlyATenthUncompressed) {
  // Noise followed by repeated text: each byte of noise makes the frame about one byte longer,
  // so some length of noise lands the frame exactly on the boundary.
  constexpr std::size_t kLength = 8192;
  constexpr std::size_t kBoundary = kLength - kLength / 10;
  bool at_boundary = false;
  bool below_boundary = false;
  for (std::size_t k = 6000; k < 8000 && !(at_boundary && below_boundary); ++k) {
    Bytes block = noise(k, 7);
    const Bytes tail = text_block(kLength - k);
    block.insert(block.end(), tail.begin(), tail.end());
    Bytes frame(ZSTD_compressBound(block.size()));
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), block.data(), block.size(), 1);
    ASSERT_FALSE(ZSTD_isError(n));
    if (n == kBoundary) {
      at_boundary = true;
      EXPECT_FALSE(compress_block(block, true).compressed);
    } else if (n == kBoundary - 1) {
      below_boundary = true;
      EXPECT_TRUE(compress_block(block, true).compressed);
    }
  }
  EXPECT_TRUE(at_boundary);
  EXPECT_TRUE(below_boundary);
}

TEST(DecompressBlock, RefusesBrokenFramesAndFramesThatInflateBeyondOneBlock) {
  EXPECT_EQ(decompress_block(Bytes{1, 2, 3, 4, 5, 6, 7, 8}).error().text().rfind("bad block: ", 0), 0u);
  // A frame whose content is one byte more than a block.
  const auto big = compress_block(text_block((1 << 20) + 1), true);
  ASSERT_TRUE(big.compressed);
  const auto r = decompress_block(big.data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("bad block: ", 0), 0u) << r.error().text();
}

TEST(IsCompressedMedia, GoesByTheExtensionAfterTheLastFullStop) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"IMG_0001.JPG", true}, {"archive.tar.gz", true}, {"movie.Mkv", true}, {"a/b/report.pdf", true},
      {".zip", false},        {"notes.txt", false},     {"zip", false},      {"..", false},
      {"a.tar", false},       {"photo.jpg.txt", false},
  };
  for (const auto& [name, media] : cases) EXPECT_EQ(is_compressed_media(name), media) << name;
}

// ----- Labels and numbered names ---------------------------------------------------------------

TEST(NamesSummary, NamesTheTopLevelItems) {
  EXPECT_EQ(names_summary({}), "nothing");
  EXPECT_EQ(names_summary({{"a.txt", 1, false}}), "a.txt");
  EXPECT_EQ(names_summary({{"a", 0, true}, {"b", 0, false}}), "a and 1 more");
  EXPECT_EQ(names_summary({{"Reports", 0, true},
                           {"Reports/2024", 0, true},
                           {"Reports/2024/q1.xlsx", 5, false},
                           {"notes.txt", 1, false}}),
            "Reports and 1 more");
}

TEST(UniqueNames, NumbersRepeatsBeforeTheExtension) {
  EXPECT_EQ(unique_names({"a.txt", "a.txt", "a.txt"}), (std::vector<std::string>{"a.txt", "a (2).txt", "a (3).txt"}));
  EXPECT_EQ(unique_names({"archive.tar.gz", "archive.tar.gz", ".profile", ".profile", "notes", "notes"}),
            (std::vector<std::string>{"archive.tar.gz", "archive.tar (2).gz", ".profile", ".profile (2)", "notes",
                                      "notes (2)"}));
  // 9999 numbered names, then the name stays as it is.
  std::vector<std::string> many(10000, "x");
  const auto out = unique_names(many);
  EXPECT_EQ(out[9998], "x (9999)");
  EXPECT_EQ(out[9999], "x");
}

// ----- The progress record ---------------------------------------------------------------------

std::vector<TransferStatus> reports(EventReceiver& events) {
  std::vector<TransferStatus> out;
  while (auto ev = events.try_recv()) {
    if (auto* p = ev->get_if<EngineEvent::TransferProgress>()) out.push_back(p->status);
  }
  return out;
}

TEST(TransferRecord, ReportsWhenMadeRunningAndFinishedAndNeverAfterTheEnd) {
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  auto record = new_transfer_status(tx, 7, "Desk", 1, "a.txt");
  publish_transfer_status(record, 100);
  record.add_done(10);  // within 150 ms of the last report: not reported
  finish_transfer_status(record, fail(std::string("link closed")), std::nullopt);
  finish_transfer_status(record, {}, std::filesystem::path("x"));
  record.start_running(5);
  const auto seen = reports(rx);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].state, TransferState(TransferState::Waiting{}));
  EXPECT_EQ(seen[0].id, 7u);
  EXPECT_EQ(seen[0].peer, "Desk");
  EXPECT_EQ(seen[0].outgoing, 1);
  EXPECT_EQ(seen[0].total, 0u);
  EXPECT_EQ(seen[1].state, TransferState(TransferState::Running{}));
  EXPECT_EQ(seen[1].total, 100u);
  EXPECT_EQ(seen[2].state, TransferState(TransferState::Failed{"link closed"}));
  EXPECT_EQ(seen[2].done, 10u);
  EXPECT_FALSE(seen[2].folder.has_value());
}

}  // namespace
}  // namespace tndl
