#include "tndl/win/setup/registry.hpp"

#include <algorithm>
#include <cstring>

#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key != nullptr) RegCloseKey(key);
  }
};

}  // namespace

std::optional<RegValue> read_reg_value(std::string_view key, std::string_view name) {
  KeyCloser k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, to_wide(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k.key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring n = to_wide(name);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(k.key, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  RegValue v;
  v.bytes.assign(size, 0);
  DWORD got = size;
  if (RegQueryValueExW(k.key, n.c_str(), nullptr, &type, v.bytes.data(), &got) != ERROR_SUCCESS) return std::nullopt;
  v.bytes.resize(std::min(got, size));
  v.type = type;
  return v;
}

std::optional<std::string> read_reg_string(std::string_view key, std::string_view name) {
  auto v = read_reg_value(key, name);
  if (!v || v->type != REG_SZ) return std::nullopt;
  std::wstring text(v->bytes.size() / 2, L'\0');
  std::memcpy(text.data(), v->bytes.data(), text.size() * 2);
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  auto out = from_wide(text);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> read_reg_dword(std::string_view key, std::string_view name) {
  auto v = read_reg_value(key, name);
  if (!v || v->type != REG_DWORD || v->bytes.size() != 4) return std::nullopt;
  std::uint32_t out = 0;
  std::memcpy(&out, v->bytes.data(), 4);
  return out;
}

std::optional<std::u16string> read_reg_multi_sz(std::string_view key, std::string_view name) {
  KeyCloser k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, to_wide(key).c_str(), 0, KEY_READ, &k.key) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring n = to_wide(name);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(k.key, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size, 0);
  DWORD got = size;
  if (RegQueryValueExW(k.key, n.c_str(), nullptr, &type, bytes.data(), &got) != ERROR_SUCCESS || type != REG_MULTI_SZ) {
    return std::nullopt;
  }
  std::u16string units(std::min(got, size) / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

Status write_reg_values(std::string_view key, const std::vector<RegSetting>& values) {
  KeyCloser k;
  const LSTATUS opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, to_wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k.key, nullptr);
  if (opened != ERROR_SUCCESS) return fail(error_of(static_cast<DWORD>(opened)));
  for (const RegSetting& s : values) {
    const std::wstring n = to_wide(s.name);
    LSTATUS st = ERROR_SUCCESS;
    if (const auto* text = std::get_if<std::string>(&s.value)) {
      const std::wstring w = to_wide(*text);
      st = RegSetValueExW(k.key, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    } else {
      const DWORD d = std::get<std::uint32_t>(s.value);
      st = RegSetValueExW(k.key, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    }
    if (st != ERROR_SUCCESS) return fail(error_of(static_cast<DWORD>(st)));
  }
  return {};
}

void delete_reg_key(std::string_view key) { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, to_wide(key).c_str(), KEY_WOW64_64KEY, 0); }

void replace_reg_multi_sz(std::string_view key, std::string_view name, const std::u16string& units) {
  KeyCloser k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, to_wide(key).c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &k.key) !=
      ERROR_SUCCESS) {
    return;
  }
  const std::wstring n = to_wide(name);
  if (units.empty()) {
    RegDeleteValueW(k.key, n.c_str());
    return;
  }
  RegSetValueExW(k.key, n.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(units.data()),
                 static_cast<DWORD>(units.size() * 2));
}

}  // namespace tndl::win
