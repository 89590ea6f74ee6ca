#pragma once
// Who signed a program file and which version it says it is, read from Windows: the two
// readers the update checks of the core use (set once by the program's entry).

#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tndl/core/update/checks.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// The file's Authenticode signer as WinVerifyTrust verifies it (no revocation checks, no user
// interface): signed with "{signer} / root {root}" and the SHA-256 of the signing
// certificate; not signed; or the error ("0x" and the trust result, or "its signer cannot be
// read").
SignerResult program_signer(const std::filesystem::path& path);

// The subject name of a certificate in X.500 form as Windows writes it (CN=..., O=..., C=...);
// none for no certificate or an empty name.
std::optional<std::string> signer_name(PCCERT_CONTEXT certificate);

// The file version of the file's version resource as "{major}.{minor}.{build}" (the fourth
// number is not used), or the error: "no version in it (WIN32_ERROR(n))", the system's error,
// "no version in it" or "its version is damaged".
Result<std::string> program_file_version(const std::filesystem::path& path);

}  // namespace tndl::win
