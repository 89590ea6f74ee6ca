#pragma once
// Test helper: two connected TCP sockets over 127.0.0.1.

#include <utility>

#include "tndl/proto/os/socket.hpp"

namespace tndl::testing {

struct SocketPair {
  Socket client;  // the side that connected
  Socket server;  // the side that accepted
};

// With `buffer_bytes`, both sockets ask the system for send and receive buffers of about
// that size from the start, so that a side that stops reading blocks the other's sends after
// little data.
SocketPair tcp_pair(int buffer_bytes = 0);

// True when the socket's send buffer is full: a blocking send on it now waits for the peer
// to read.
bool send_buffer_full(const Socket& socket);

}  // namespace tndl::testing
