#include "tndl/proto/os/random.hpp"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace tndl {

#ifdef _WIN32
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);  // RtlGenRandom
#endif

Status os_random(std::span<std::uint8_t> out) {
#ifdef _WIN32
  std::size_t done = 0;
  while (done < out.size()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 &&
        !SystemFunction036(out.data() + done, n)) {
      return fail("the system's random generator failed");
    }
    done += n;
  }
  return {};
#else
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
#endif
}

void os_random_or_die(std::span<std::uint8_t> out) {
  if (auto st = os_random(out); !st) {
    std::fprintf(stderr, "Tandrel cannot draw random numbers: %s\n", st.error().text().c_str());
    std::abort();
  }
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  os_random_or_die(b);
  std::uint64_t v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  return v;
}

std::uint32_t random_u32() {
  std::uint8_t b[4];
  os_random_or_die(b);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint32_t random_below(std::uint32_t bound) {
  // Reject the top part of the 32-bit range that would make some results more likely.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
  for (;;) {
    std::uint32_t v = random_u32();
    if (v <= limit) return v % bound;
  }
}

}  // namespace tndl
