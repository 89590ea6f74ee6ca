#pragma once
// What one party that proved who it is may hold on this PC at once: data links, streams and
// previews, and bytes of files it pushes. A PC of the office or a phone is trusted to ask,
// not to take without end: hundreds of idle links each hold a thread, every stream holds
// pictures of the screen, and each push may be as large as a push may be.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "tndl/proto/base/error.hpp"

namespace tndl {

// Who opened a served data link, fixed by how it was authenticated.
enum class LinkAccess : std::uint8_t { RemoteViewOnly = 0, RemoteFullControl = 1, OfficePc = 2, Phone = 3 };

// Who holds: the kind of party (how its link was authenticated) and its id (an office PC's
// node id, a phone's own id, a far viewer's node id as it gives it).
struct Holder {
  LinkAccess access = LinkAccess::OfficePc;
  std::uint64_t id = 0;
  friend auto operator<=>(const Holder&, const Holder&) = default;
};

enum class HoldKind : std::uint8_t { Link, Stream, PushBytes };

// Data links one party may have served here at once.
inline constexpr std::uint64_t kMaxLinksPerPc = 32;
inline constexpr std::uint64_t kMaxLinksPerPhone = 8;
// Streams and previews one party may watch at once.
inline constexpr std::uint64_t kMaxStreamsPerPc = 8;
inline constexpr std::uint64_t kMaxStreamsPerPhone = 4;
// The bytes a phone or a far viewer may push at once, over all of its pushes.
inline constexpr std::uint64_t kPushLimit = 8ull << 30;

// The limit of `kind` for the party; office PCs push without one.
std::uint64_t hold_limit(LinkAccess access, HoldKind kind);

namespace holds_detail {
struct State;
}

// A share taken; given back when dropped.
class Hold {
 public:
  Hold() = default;
  ~Hold() { release(); }
  Hold(Hold&& other) noexcept = default;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void release();

 private:
  friend class Holdings;
  Hold(std::shared_ptr<holds_detail::State> state, Holder holder, HoldKind kind, std::uint64_t amount)
      : state_(std::move(state)), holder_(holder), kind_(kind), amount_(amount) {}
  std::shared_ptr<holds_detail::State> state_;
  Holder holder_;
  HoldKind kind_ = HoldKind::Link;
  std::uint64_t amount_ = 0;
};

// The shares every party holds now; one per network part.
class Holdings {
 public:
  Holdings();

  // Takes `amount` of `kind` for the party when what it holds stays within its limit; else
  // gives the room it has left.
  expected<Hold, std::uint64_t> take(const Holder& holder, HoldKind kind, std::uint64_t amount = 1);
  std::uint64_t held(const Holder& holder, HoldKind kind) const;

 private:
  std::shared_ptr<holds_detail::State> state_;
};

}  // namespace tndl
