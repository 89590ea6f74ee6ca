#pragma once
// Program versions and the two checks a received program file must pass before it replaces
// the running one: it comes from the same publisher (the same signing certificate) and it
// carries a newer version. The core reaches Windows only through two readers, each a plain
// function the program's entry sets once per process; tests hand the checks readers of their
// own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// The pieces of a version text between separators, each as its decimal value (a leading "+"
// allowed); a piece that is empty, is not a decimal number or does not fit 64 bits is 0.
std::vector<std::uint64_t> version_parts(std::string_view text, char separator = '.');

// A version text as numbers: the text up to its first "-", split at every "." (an empty piece
// too); each piece a decimal number with an optional leading "+", or 0 when it is empty, holds
// another character or does not fit 64 bits. Never empty.
std::vector<std::uint64_t> parse_version(std::string_view text);

// True when version text `a` is strictly newer than `b`: the first position where their
// numbers differ decides, and with all positions equal the longer list is newer.
bool compare_versions(std::string_view a, std::string_view b);

// The signer of a program file: "{subject} / root {root subject}" as Windows writes the names,
// and the SHA-256 of the signing certificate itself, so that two certificates with the same
// names are still told apart.
struct ProgramSigner {
  std::string text;
  std::array<std::uint8_t, 32> certificate{};
  friend bool operator==(const ProgramSigner&, const ProgramSigner&) = default;
};
struct NotSigned {
  friend bool operator==(const NotSigned&, const NotSigned&) = default;
};
// What the signer reader finds: a signer, no signature at all, or the error text.
using SignerResult = std::variant<ProgramSigner, NotSigned, std::string>;
using SignerReader = std::function<SignerResult(const std::filesystem::path&)>;
// The file's version text "{}.{}.{}", or the error.
using VersionReader = std::function<Result<std::string>(const std::filesystem::path&)>;

// The process-wide readers. Each is set at most once (a later set is ignored and answers
// false); an empty reader means it was never set.
bool set_signer_reader(SignerReader reader);
bool set_version_reader(VersionReader reader);
SignerReader signer_reader();
VersionReader version_reader();

// The received file's version must be newer than this program's (`own`). None when it passes,
// else the refusal text. Without a version reader it passes.
std::optional<std::string> check_update_version(const std::filesystem::path& received, const VersionReader& reader,
                                                std::string_view own);

// The received file must be signed with the running program's own signing certificate. None
// when it passes, else the refusal text. Without a signer reader nothing can be checked and
// the file is refused. A running program that is not signed takes the file only when
// `allow_unsigned` (the PC's settings) says so, with a warning in the log each time.
std::optional<std::string> check_update_signature(const std::filesystem::path& running,
                                                  const std::filesystem::path& received, const SignerReader& reader,
                                                  bool allow_unsigned);

}  // namespace tndl
