#include "tndl/win/base/lib.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <dpapi.h>
#include <powrprof.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "tndl/core/transfer/receive.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/portable/net_lists.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kLibLog{"tndl_win"};

// The optional entropy of every seal and unseal; the app and the agent use the same bytes.
constexpr std::string_view kEntropy = "Deriduv ledger seals p4 wmbz";

std::optional<Bytes> protect(std::span<const std::uint8_t> data, bool machine) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB entropy{static_cast<DWORD>(kEntropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy.data()))};
  DATA_BLOB out{};
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (machine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, flags, &out)) return std::nullopt;
  Unique<HLOCAL, local_free> owner(out.pbData);
  if (out.pbData == nullptr && out.cbData != 0) return std::nullopt;
  return Bytes(out.pbData, out.pbData + out.cbData);
}

// The cards as GetAdaptersAddresses lists them for `family` (AF_INET, or AF_UNSPEC for IPv4
// and IPv6); empty when it fails.
std::vector<AdapterInfo> query_adapters(ULONG family) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 32 * 1024;
  std::vector<std::uint8_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < 4 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    buffer.assign(size, 0);
    rc = GetAdaptersAddresses(family, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<AdapterInfo> out;
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    AdapterInfo info;
    info.up = a->OperStatus == IfOperStatusUp;
    info.type = a->IfType;
    info.physical.assign(a->PhysicalAddress, a->PhysicalAddress + std::min<ULONG>(a->PhysicalAddressLength, 8));
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
        info.ipv4.push_back({ntohl(v4->sin_addr.s_addr), u->OnLinkPrefixLength});
      } else if (sa->sa_family == AF_INET6 && u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        info.ipv6.push_back(bytes);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

HANDLE& std_handle_slot(int which) {
  static HANDLE handles[2] = {nullptr, nullptr};
  return handles[which];
}

void write_handle(int which, DWORD std_id, std::string_view text) {
  HANDLE h = std_handle_slot(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) h = GetStdHandle(std_id);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = to_wide(text);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(h, text.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

// RtlUpcaseUnicodeChar maps through the upcase table the kernel loads at boot, which is the
// table a volume's name comparisons use (and that NTFS writes as a new volume's own); the
// invariant locale's LCMAP_UPPERCASE is a linguistic mapping that can differ from it.
using RtlUpcaseFn = WCHAR(WINAPI*)(WCHAR);

RtlUpcaseFn rtl_upcase() {
  static const RtlUpcaseFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<RtlUpcaseFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlUpcaseUnicodeChar")))
                 : nullptr;
  }();
  return fn;
}

}  // namespace

char16_t system_name_upcase(char16_t unit) {
  const RtlUpcaseFn fn = rtl_upcase();
  return fn ? static_cast<char16_t>(fn(static_cast<WCHAR>(unit))) : unit;
}

void compare_names_as_the_system() {
  if (rtl_upcase()) set_name_upcase(system_name_upcase);
}

Status enable_shutdown_privilege() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return fail(last_error());
  UniqueHandle token(raw);
  TOKEN_PRIVILEGES tp{};
  if (!LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &tp.Privileges[0].Luid)) return fail(last_error());
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr)) return fail(last_error());
  return {};
}

Status run_power_action(PowerAction action) {
  switch (action) {
    case PowerAction::Lock:
      if (!LockWorkStation()) return fail(last_error());
      return {};
    case PowerAction::Sleep:
      if (auto st = enable_shutdown_privilege(); !st) return st;
      if (!SetSuspendState(FALSE, FALSE, FALSE)) return fail(last_error());
      return {};
    case PowerAction::Restart:
    case PowerAction::ShutDown: {
      if (auto st = enable_shutdown_privilege(); !st) return st;
      std::wstring message = L"Tandrel: the main PC asked this PC to restart or shut down.";
      const DWORD flags = action == PowerAction::Restart ? SHUTDOWN_RESTART : SHUTDOWN_POWEROFF;
      const DWORD rc = InitiateShutdownW(nullptr, message.data(), 15, flags, SHTDN_REASON_FLAG_PLANNED);
      if (rc != ERROR_SUCCESS) return fail(error_of(rc));
      return {};
    }
  }
  return {};
}

void power_command_thread(PowerAction action) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto st = run_power_action(action); !st) kLibLog.warn("{} failed: {}", power_action_name(action), st.error());
}

std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) { return protect(secret, false); }

std::optional<Bytes> seal_key_machine(std::span<const std::uint8_t> secret) { return protect(secret, true); }

std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
  DATA_BLOB entropy{static_cast<DWORD>(kEntropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  Unique<HLOCAL, local_free> owner(out.pbData);
  if (out.pbData == nullptr && out.cbData != 0) return std::nullopt;
  return Bytes(out.pbData, out.pbData + out.cbData);
}

std::vector<MacAddress> list_mac_addresses() { return mac_addresses_of(query_adapters(AF_INET)); }

std::vector<std::uint32_t> list_broadcast_addresses() { return broadcast_addresses_of(query_adapters(AF_INET)); }

std::vector<IpAddr> list_own_addresses() { return own_addresses_of(query_adapters(AF_UNSPEC)); }

struct AddressWatch::State {
  std::function<void()> changed;
  HANDLE notification = nullptr;  // none where the system reports nothing (under Wine)
};

namespace {

VOID NETIOAPI_API_ address_changed(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  try {
    static_cast<AddressWatch::State*>(context)->changed();
  } catch (...) {
    // Nothing crosses into the system's thread.
  }
}

}  // namespace

Result<AddressWatch> AddressWatch::start(std::function<void()> changed) {
  auto state = std::make_unique<State>();
  state->changed = std::move(changed);
  // The state stays where it is for the watch's life: the system holds its address.
  const DWORD rc = NotifyUnicastIpAddressChange(AF_UNSPEC, address_changed, state.get(), TRUE, &state->notification);
  if (rc != NO_ERROR) return fail(error_of(rc));
  return AddressWatch(std::move(state));
}

AddressWatch::AddressWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

AddressWatch::AddressWatch(AddressWatch&& other) noexcept = default;

AddressWatch& AddressWatch::operator=(AddressWatch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

AddressWatch::~AddressWatch() { stop(); }

void AddressWatch::stop() noexcept {
  // Returns once no call of the watch runs any more.
  if (state_ && state_->notification != nullptr) CancelMibChangeNotify2(state_->notification);
  state_.reset();
}

void error_box(std::string_view title, std::string_view text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_ICONERROR | MB_OK);
}

void set_dpi_awareness() { SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); }

void attach_console() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole()) return;
  // A program of the windows subsystem started without redirection has no standard streams
  // of the C runtime; they now go to the console. Redirected ones stay where they go.
  auto usable = [](HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; };
  if (!usable(std_handle_slot(1))) (void)std::freopen("CONOUT$", "w", stderr);
  if (!usable(std_handle_slot(0))) (void)std::freopen("CONOUT$", "w", stdout);
}

bool create_instance_mutex(std::string_view name) {
  HANDLE h = CreateMutexW(nullptr, TRUE, to_wide(name).c_str());
  if (h == nullptr) {
    // A copy that runs elevated holds a mutex that this process may not open: another copy
    // runs all the same. Any other failure leaves no lock to be had, and this process goes on
    // as the only one.
    return GetLastError() != ERROR_ACCESS_DENIED;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  return true;  // the handle stays open, and the mutex owned, until the process ends
}

bool is_elevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::filesystem::path explorer_path() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
  const std::filesystem::path folder =
      n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(buffer, n)) : std::filesystem::path(L"C:\\Windows");
  return folder / L"explorer.exe";
}

void remember_std_handles() {
  std_handle_slot(0) = GetStdHandle(STD_OUTPUT_HANDLE);
  std_handle_slot(1) = GetStdHandle(STD_ERROR_HANDLE);
}

void write_stderr(std::string_view text) { write_handle(1, STD_ERROR_HANDLE, text); }

void write_stdout(std::string_view text) { write_handle(0, STD_OUTPUT_HANDLE, text); }

}  // namespace tndl::win
