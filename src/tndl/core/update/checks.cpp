#include "tndl/core/update/checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/proto/base/guarded.hpp"
#include "tndl/proto/base/log.hpp"

namespace tndl {
namespace {

constexpr LogTarget kChecksLog{"tndl_core::update"};

SetOnce<SignerReader>& signer_cell() {
  static SetOnce<SignerReader> cell;
  return cell;
}
SetOnce<VersionReader>& version_cell() {
  static SetOnce<VersionReader> cell;
  return cell;
}

}  // namespace

std::vector<std::uint64_t> version_parts(std::string_view text, char separator) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out.push_back(ok ? value : 0);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  return version_parts(text.substr(0, text.find('-')), '.');
}

bool compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  const std::size_t common = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return x.size() > y.size();
}

bool set_signer_reader(SignerReader reader) { return reader && signer_cell().set(std::move(reader)); }
bool set_version_reader(VersionReader reader) { return reader && version_cell().set(std::move(reader)); }
SignerReader signer_reader() { return signer_cell().get().value_or(SignerReader{}); }
VersionReader version_reader() { return version_cell().get().value_or(VersionReader{}); }

std::optional<std::string> check_update_version(const std::filesystem::path& received, const VersionReader& reader,
                                                std::string_view own) {
  if (!reader) return std::nullopt;
  auto version = reader(received);
  if (!version) return fmt::format("cannot read the version in it ({})", version.error().text());
  if (compare_versions(*version, own)) return std::nullopt;
  return fmt::format("it is version {}, not newer than this PC's {}", *version, own);
}

std::optional<std::string> check_update_signature(const std::filesystem::path& running,
                                                  const std::filesystem::path& received, const SignerReader& reader,
                                                  bool allow_unsigned) {
  // A program that cannot tell who signed a file would take any file: it takes none.
  if (!reader) return std::string("this PC cannot check who signed the new program: run the new Setup on it");
  const SignerResult own = reader(running);
  if (const auto* error = std::get_if<std::string>(&own)) {
    return fmt::format("this PC cannot check its own program's signature ({}): run the new Setup on it", *error);
  }
  if (std::holds_alternative<NotSigned>(own)) {
    // An unsigned program has no publisher to compare with: only a PC whose owner chose so
    // takes such an update, on the office key and the main PC's word alone.
    if (!allow_unsigned) {
      return std::string(
          "this PC runs a program that is not signed: it takes no update from another PC unless its settings allow "
          "unsigned updates");
    }
    kChecksLog.warn("this program is not signed: an update is taken on the office key alone");
    return std::nullopt;
  }
  const auto& mine = std::get<ProgramSigner>(own);
  const SignerResult theirs = reader(received);
  if (const auto* error = std::get_if<std::string>(&theirs)) {
    return fmt::format("its signature is not valid here ({})", *error);
  }
  if (std::holds_alternative<NotSigned>(theirs)) return std::string("not signed by this program's publisher");
  const auto& signer = std::get<ProgramSigner>(theirs);
  if (signer.text != mine.text) return fmt::format("signed by someone else ({})", signer.text);
  // The same names on another certificate are someone else too: names alone can be copied.
  if (signer.certificate != mine.certificate) {
    return fmt::format("signed by someone else ({}, with another certificate)", signer.text);
  }
  return std::nullopt;
}

}  // namespace tndl
