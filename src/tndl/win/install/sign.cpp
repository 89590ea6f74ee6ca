#include "tndl/win/install/sign.hpp"

#include <sodium.h>
#include <softpub.h>
#include <wintrust.h>

#include <cwchar>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/crypto/sodium.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/win/base/com.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

// The smallest version block that holds the fixed file information.
constexpr UINT kFixedInfoSize = 52;

bool means_not_signed(LONG result, DWORD last_error) {
  const auto is = [](LONG code, HRESULT what) { return static_cast<HRESULT>(code) == what; };
  if (is(result, TRUST_E_PROVIDER_UNKNOWN) || is(result, TRUST_E_SUBJECT_FORM_UNKNOWN)) return true;
  if (!is(result, TRUST_E_NOSIGNATURE)) return false;
  const auto last = static_cast<LONG>(last_error);
  return is(last, TRUST_E_NOSIGNATURE) || is(last, TRUST_E_SUBJECT_FORM_UNKNOWN) || is(last, TRUST_E_PROVIDER_UNKNOWN);
}

}  // namespace

std::optional<std::string> signer_name(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr || certificate->pCertInfo == nullptr) return std::nullopt;
  CERT_NAME_BLOB* subject = &certificate->pCertInfo->Subject;
  const DWORD size = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring buffer(size, L'\0');
  const DWORD got = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, buffer.data(), size);
  if (got == 0) return std::nullopt;
  buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
  auto text = from_wide(buffer);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Both read the program file and the pushed program beside it: with this process's own rights
// only where only administrators may change the program's folder. A copy run elevated from a
// folder of the user's reads them with the user's, so that a link put there leads nowhere the
// user could not read alone.
SignerResult program_signer(const std::filesystem::path& path) {
  const ProgramFolderRights rights("the program folder");
  if (!rights.status()) return std::string("its signer cannot be read");
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = 0;
  const auto no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG result = WinVerifyTrust(no_window, &action, &data);
  const DWORD last_error = GetLastError();

  SignerResult out = std::string("its signer cannot be read");
  if (result == 0) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr) {
      PCCERT_CONTEXT leaf = signer->pasCertChain[0].pCert;
      PCCERT_CONTEXT root = signer->pasCertChain[signer->csCertChain - 1].pCert;
      auto leaf_name = signer_name(leaf);
      auto root_name = signer_name(root);
      if (leaf_name && root_name) {
        ProgramSigner signed_by;
        signed_by.text = fmt::format("{} / root {}", *leaf_name, *root_name);
        // The certificate itself, not only its names: names can be copied into another one.
        ensure_sodium();
        crypto_hash_sha256(signed_by.certificate.data(), leaf->pbCertEncoded, leaf->cbCertEncoded);
        out = std::move(signed_by);
      }
    }
  } else if (means_not_signed(result, last_error)) {
    out = NotSigned{};
  } else {
    out = fmt::format("0x{:08X}", static_cast<std::uint32_t>(result));
  }

  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WinVerifyTrust(no_window, &action, &data);
  return out;
}

Result<std::string> program_file_version(const std::filesystem::path& path) {
  const ProgramFolderRights rights("the program folder");
  if (!rights.status()) return fail(rights.status().error());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return fail(fmt::format("no version in it (WIN32_ERROR({}))", GetLastError()));
  std::vector<std::uint8_t> block(size, 0);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    return fail(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  }
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", &fixed, &length) || fixed == nullptr || length < kFixedInfoSize) {
    return fail("no version in it");
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  if (info->dwSignature != VS_FFI_SIGNATURE) return fail("its version is damaged");
  return fmt::format("{}.{}.{}", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                     HIWORD(info->dwFileVersionLS));
}

}  // namespace tndl::win
