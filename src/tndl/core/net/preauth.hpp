#pragma once
// The bound on connections served before they have proved anything: a stranger may open as
// many connections as it likes, but only a fixed number of them get a thread and a socket
// that this PC keeps open while it waits for the office key or a code to be proven, and one
// address only a small share of that number, so that one host cannot lock every other PC and
// phone out. When every place is taken, a new connection takes the place of the oldest one of
// the address that holds the most: a host with a few addresses that holds every place loses
// them to each newcomer, so holding places costs it more than opening connections, while a PC
// that proves itself in a moment keeps its place. Links that proved who they are leave the
// count.
//
// A host with more addresses than there are places could still take every place over as fast
// as it opens connections, so that no place lasted long enough for a PC or phone a little far
// away to send its first handshake message. So an address that lost the one place it held
// takes no place over itself for a while, which bounds how fast places change hands by the
// number of addresses, and a place whose first handshake message proved a key of this office
// rises to a higher tier that newcomers cannot take over: only another place that rose so may
// take it, and only when that tier holds half of the places.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tndl/proto/os/socket.hpp"

namespace tndl {

// Connections served at once before they proved the office key or a code.
inline constexpr std::size_t kMaxPreAuthConnections = 64;
// Of those, the connections of one address: a PC or phone proves itself in a moment, so a
// few places at once are plenty for its own links.
inline constexpr std::size_t kMaxPreAuthPerAddress = 8;
// Refusals belong to one burst until this long passes without one.
inline constexpr std::chrono::seconds kPreAuthBurstQuiet{60};
// An address whose only place was taken over by a newcomer takes no place over for this long.
inline constexpr std::chrono::seconds kPreAuthTakeOverWait{1};

namespace preauth_detail {
struct State;
}

// One place among the connections served before they proved who they are. Releasing it, or
// dropping it, frees the place; releasing twice frees it once, and so does releasing a place
// that another connection took over.
class PreAuthSlot {
 public:
  PreAuthSlot() = default;  // holds no place
  ~PreAuthSlot() { release(); }
  PreAuthSlot(PreAuthSlot&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
  PreAuthSlot& operator=(PreAuthSlot&& other) noexcept;
  PreAuthSlot(const PreAuthSlot&) = delete;
  PreAuthSlot& operator=(const PreAuthSlot&) = delete;

  // The connection proved who it is: it no longer counts.
  void release();
  // Its first handshake message proved a key of this office: newcomers no longer take the
  // place over; another connection that did the same may, when half the places are such.
  void rise();
  // It has a deadline of its own from now on (the pairing exchange's): no one takes the place
  // over.
  void keep();

 private:
  friend class PreAuthGate;
  PreAuthSlot(std::shared_ptr<preauth_detail::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<preauth_detail::State> state_;
  std::uint64_t id_ = 0;
};

// Counts the places taken; one per listener.
class PreAuthGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends the connection that held a place, when a newcomer takes the place over.
  using Evict = std::function<void()>;

  explicit PreAuthGate(std::size_t limit = kMaxPreAuthConnections,
                       std::size_t per_address = kMaxPreAuthPerAddress);

  struct Entry {
    std::optional<PreAuthSlot> slot;  // none: every place, or every place of the address, is taken
    // Refused because the address holds its whole share (the others may still have places).
    bool address_full = false;
    // In: the address whose oldest connection gave up its place for this one.
    std::optional<IpAddr> displaced;
    // For a refusal, or for an entry that took another's place: true when it starts a burst,
    // that is when nothing happened for the same reason (every place taken, or this
    // address's share) in the kPreAuthBurstQuiet before it; a flood that goes on is one burst.
    bool burst_starts = false;
  };
  // A connection from `from` asks for a place. `evict` ends that connection should a
  // newcomer take its place over; a connection without it keeps its place until it leaves.
  // When every place is taken, the newcomer takes the place of the oldest connection of the
  // address holding the most, if that address holds more than the newcomer's does (so that
  // addresses holding equal shares do not push each other out), and `evict` of that
  // connection is called before this returns. Only places that have not risen are taken so,
  // and not by an address whose only place was taken in the kPreAuthTakeOverWait before `now`.
  Entry try_enter(Clock::time_point now, const IpAddr& from, Evict evict = {});

  // Places taken now, in all and by one address, and how many there are.
  std::size_t taken() const;
  std::size_t taken_by(const IpAddr& from) const;
  std::size_t limit() const;
  std::size_t per_address() const;

 private:
  std::shared_ptr<preauth_detail::State> state_;
};

}  // namespace tndl
