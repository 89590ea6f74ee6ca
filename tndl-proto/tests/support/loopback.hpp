#pragma once
// Test helper: two connected TCP sockets over 127.0.0.1.

#include <utility>

#include "tndl/proto/socket.hpp"

namespace tndl::testing {

struct SocketPair {
  Socket client;  // the side that connected
  Socket server;  // the side that accepted
};

SocketPair tcp_pair();

}  // namespace tndl::testing
