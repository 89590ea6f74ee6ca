#include "tndl/proto/crypto/sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tndl {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void ensure_sodium() {
  if (sodium_ready()) return;
  std::fprintf(stderr, "Tandrel cannot start its cryptography library (libsodium)\n");
  std::abort();
}

}  // namespace tndl
