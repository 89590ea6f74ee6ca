#pragma once
// libsodium picks its fastest code paths once per process: every entry point that reaches
// libsodium without an already keyed state goes through one of these first.

namespace tndl {

// True once libsodium has started; false where it cannot (then it stays false).
bool sodium_ready();

// For code that cannot go on without it (handshakes, pairing): ends the process with a line
// on standard error when libsodium cannot start.
void ensure_sodium();

}  // namespace tndl
