#include "tndl/core/transfer/records.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/blake2s.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {

Msg::TransferStart transfer_file_list(std::uint64_t id, TransferKind kind, const std::vector<SendEntry>& entries) {
  Msg::TransferStart start;
  start.id = id;
  start.kind = kind;
  start.entries.reserve(entries.size());
  for (const SendEntry& e : entries) {
    start.entries.push_back(TransferEntry{e.name, e.size, e.folder});
    start.total += e.size;
  }
  return start;
}

Result<std::vector<std::filesystem::path>> check_transfer_header(const Msg::TransferStart& start, std::uint64_t limit) {
  if (start.entries.size() > kMaxTransferEntries) return fail(Error::invalid_data("too many files"));
  std::uint64_t sum = 0;
  for (const TransferEntry& e : start.entries) {
    sum = e.size > kNoSizeLimit - sum ? kNoSizeLimit : sum + e.size;
  }
  if (sum != start.total) return fail(Error::invalid_data("size mismatch in header"));
  if (start.total > limit) {
    return fail(Error::invalid_data(fmt::format("too large for this path ({} MB, limit {} MB): use Send files",
                                                start.total >> 20, limit >> 20)));
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(start.entries.size());
  for (const TransferEntry& e : start.entries) {
    auto path = safe_relative_path(e.name);
    // The name goes into a log line and back to the sender: no control character may forge a
    // line, and no mark may turn it around.
    if (!path) return fail(Error::invalid_data(fmt::format("unsafe path refused: {}", clean_outside_text(e.name))));
    paths.push_back(std::move(*path));
  }
  return paths;
}

namespace {

bool is_forbidden_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Names Windows keeps for devices, with any extension and white space before it.
bool is_device_name(std::string_view piece) {
  const std::string_view stem = piece.substr(0, piece.find('.'));
  // White space at the end of the stem does not make another name.
  std::size_t end = 0;
  for (std::size_t i = 0; i < stem.size();) {
    if (!is_unicode_white_space(next_utf8_char(stem, i))) end = i;
  }
  std::string upper;
  for (char c : stem.substr(0, end)) upper.push_back(ascii_upper(c));
  if (upper.empty()) return false;
  for (std::string_view n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == n) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // The digits, and the superscript one, two and three, which Windows takes for those ports too.
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool is_safe_piece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == ".." || piece.size() > kMaxComponentBytes) return false;
  for (std::size_t i = 0; i < piece.size();) {
    if (is_forbidden_char(next_utf8_char(piece, i))) return false;
  }
  if (piece.back() == ' ' || piece.back() == '.') return false;
  return !is_device_name(piece);
}

}  // namespace

std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' || !is_valid_utf8(name)) return std::nullopt;
  std::filesystem::path out;
  std::size_t accepted = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (accepted == kMaxNameComponents) return std::nullopt;
    if (!is_safe_piece(piece)) return std::nullopt;
    out /= path_from_utf8(piece);
    ++accepted;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.has_root_name() || out.has_root_directory() || !out.is_relative()) return std::nullopt;
  for (const auto& part : out) {
    if (part.empty() || part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
      return std::nullopt;
    }
  }
  return out;
}

bool is_compressed_media(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 36> kTypes = {
      "jpg", "jpeg", "png", "gif", "webp", "heic", "avif", "mp4",  "mkv",  "mov",  "avi", "webm",
      "mp3", "aac",  "m4a", "ogg", "opus", "flac", "zip",  "7z",   "rar",  "gz",   "tgz", "bz2",
      "xz",  "zst",  "lz4", "cab", "msi",  "docx", "xlsx", "pptx", "odt",  "apk",  "jar", "pdf"};
  const auto name = path_to_utf8(path.filename());
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext;
  for (char c : std::string_view(*name).substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end();
}

static_assert(kMaxCompressedBlock == ZSTD_COMPRESSBOUND(kBlockSize));

BlockCompressor::BlockCompressor() : ctx_(ZSTD_createCCtx()) {}
BlockCompressor::~BlockCompressor() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

std::optional<Bytes> BlockCompressor::compress(std::span<const std::uint8_t> block) {
  if (block.size() < kSmallestCompressedBlock || ctx_ == nullptr) return std::nullopt;
  const std::size_t keep_below = block.size() - block.size() / 10;
  Bytes packed(ZSTD_compressBound(block.size()));
  const std::size_t n =
      ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(ctx_), packed.data(), packed.size(), block.data(), block.size(), 1);
  if (ZSTD_isError(n) || n >= keep_below) return std::nullopt;
  packed.resize(n);
  return packed;
}

WireBlock compress_block(Bytes block, bool allowed) {
  if (allowed) {
    BlockCompressor compressor;
    if (auto packed = compressor.compress(block)) return {std::move(*packed), true};
  }
  return {std::move(block), false};
}

BlockDecompressor::BlockDecompressor() : ctx_(ZSTD_createDCtx()) {}
BlockDecompressor::~BlockDecompressor() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_)); }

Result<Bytes> BlockDecompressor::decompress(std::span<const std::uint8_t> frame) {
  auto* d = static_cast<ZSTD_DCtx*>(ctx_);
  if (d == nullptr) return fail("bad block: out of memory");
  // Reset before every block: each one decodes as with a fresh context.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  // The frame's own size field is only a hint from outside: never trusted beyond the limit.
  const unsigned long long announced = ZSTD_getFrameContentSize(frame.data(), frame.size());
  const std::size_t room =
      announced <= kBlockSize ? static_cast<std::size_t>(announced) : kBlockSize;
  Bytes out(room == 0 ? 1 : room);
  std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) && announced <= kBlockSize && room < kBlockSize &&
      ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
    // A frame that claims less than it holds: try once more with the whole allowance.
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    out.assign(kBlockSize, 0);
    n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  }
  if (ZSTD_isError(n)) return fail(Error::invalid_data(fmt::format("bad block: {}", ZSTD_getErrorName(n))));
  out.resize(n);
  return out;
}

Result<Bytes> decompress_block(std::span<const std::uint8_t> frame) {
  BlockDecompressor decompressor;
  return decompressor.decompress(frame);
}

Bytes BlockPool::take(std::size_t size) {
  Bytes block = take_kept().value_or(Bytes());
  // A kept buffer of a block's size is used as it is; a shorter one grows once.
  block.resize(size);
  return block;
}

std::string names_summary(const std::vector<TransferEntry>& entries) {
  std::vector<std::string_view> names;
  for (const TransferEntry& e : entries) {
    const std::string_view top = std::string_view(e.name).substr(0, e.name.find('/'));
    if (!names.empty() && names.back() == top) continue;
    names.push_back(top);
  }
  // The label is made before the names are checked: it is cleaned as every outside text is.
  if (names.empty()) return "nothing";
  if (names.size() == 1) return clean_outside_text(names.front());
  return fmt::format("{} and {} more", clean_outside_text(names.front()), names.size() - 1);
}

Error fs_error(const std::error_code& ec) {
  ErrorKind kind = ErrorKind::Other;
  if (ec == std::errc::no_such_file_or_directory) kind = ErrorKind::NotFound;
  if (ec == std::errc::file_exists) kind = ErrorKind::AlreadyExists;
  if (ec == std::errc::permission_denied) kind = ErrorKind::PermissionDenied;
  return Error(kind, fmt::format("{} (os error {})", ec.message(), ec.value()));
}

std::string numbered_name(std::string_view name, unsigned n) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  return fmt::format("{} ({}){}", stem, n, ext);
}

bool fits_in_a_name(std::string_view name) { return path_from_utf8(name).native().size() <= kMaxNameUnits; }

// ----- The progress record ----------------------------------------------------------------

TransferRecord::TransferRecord(TransferReporter events, TransferStatus status)
    : events_(std::move(events)), status_(std::move(status)), last_report_(std::chrono::steady_clock::now()) {}

void TransferRecord::report_now() { (void)events_.send(engine_event::TransferProgress{status_}); }

bool TransferRecord::finished() const {
  return std::holds_alternative<TransferState::Done>(status_.state) ||
         std::holds_alternative<TransferState::Failed>(status_.state);
}

void TransferRecord::add_done(std::uint64_t bytes) {
  status_.done += bytes;
  const auto now = std::chrono::steady_clock::now();
  // steady_clock never goes back; the comparison still treats that as no time passed.
  if (now > last_report_ && now - last_report_ >= kReportEvery) {
    last_report_ = now;
    report_now();
  }
}

void TransferRecord::start_running(std::uint64_t total) {
  if (finished()) return;
  status_.total = total;
  status_.state = TransferState::Running{};
  report_now();
}

void TransferRecord::finish(const Status& result, std::optional<std::filesystem::path> folder) {
  if (finished()) return;
  // The Transfers page shows the folder and opens it: in the usual form.
  if (folder && received_into_) folder = received_into_;
  status_.folder = folder ? std::optional(normal_path(*folder)) : std::nullopt;
  if (result) {
    status_.state = TransferState::Done{};
  } else {
    status_.state = TransferState::Failed{result.error().text()};
  }
  report_now();
}

TransferRecord new_transfer_status(TransferReporter events, std::uint64_t id, std::string peer, std::uint8_t outgoing,
                                   std::string label) {
  TransferStatus status;
  status.peer = std::move(peer);
  status.label = std::move(label);
  status.state = TransferState::Waiting{};
  status.id = id;
  status.outgoing = outgoing;
  TransferRecord record(std::move(events), std::move(status));
  record.report_now();
  return record;
}

void publish_transfer_status(TransferRecord& record, std::uint64_t total) { record.start_running(total); }

void finish_transfer_status(TransferRecord& record, const Status& result, std::optional<std::filesystem::path> folder) {
  record.finish(result, std::move(folder));
}

std::filesystem::path part_file_name(const std::filesystem::path& name) {
  const std::filesystem::path suffix = path_from_utf8(kPartSuffix);
  const auto& text = name.native();
  if (text.size() + suffix.native().size() <= kMaxNameUnits) {
    std::filesystem::path out = name;
    out += suffix;
    return out;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const Blake2sDigest digest = blake2s_256(std::span(bytes, text.size() * sizeof(text[0])));
  const std::filesystem::path tag =
      path_from_utf8(fmt::format("~{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]));
  std::size_t keep = kMaxNameUnits - tag.native().size() - suffix.native().size();
  // Never half a character: the cut is moved back while the first unit left out continues the
  // character before it (a low surrogate on Windows, a UTF-8 continuation byte elsewhere).
#ifdef _WIN32
  while (keep > 0 && text[keep] >= 0xDC00 && text[keep] <= 0xDFFF) --keep;
#else
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
#endif
  std::filesystem::path out(text.substr(0, keep));
  out += tag;
  out += suffix;
  return out;
}

}  // namespace tndl
