#include "tndl/proto/wire/types.hpp"

#include "tndl/proto/os/random.hpp"

namespace tndl {

NodeId NodeId::random() {
  for (;;) {
    std::uint64_t v = random_u64();
    if (v != 0) return NodeId{v};
  }
}

const char* role_name(Role role) { return role == Role::Main ? "Main" : "Client"; }

}  // namespace tndl
