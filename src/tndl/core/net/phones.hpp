#pragma once
// Joining the office with the code the main PC shows, and the phone list: reading it back
// from the settings, the rules every new list goes through, and the phones' key sets that the
// listener and the beacons use.
//
// Key texts are secrets: nothing here ever logs one.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/net/net.hpp"
#include "tndl/core/net/reports.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace tndl {

inline constexpr std::size_t kMaxPhones = 32;
inline constexpr std::size_t kMaxPhoneNameChars = 40;

// What the engine gives the join thread.
struct JoinRequest {
  SocketAddr main;   // the main PC's link port
  std::string code;  // 6 digits, already normalized
  NodeId node;       // this PC
  std::string name;  // this PC's name
  NetReporter events;
};

// Pairs with the main PC and asks to join: the office key text as received and the main
// PC's cleaned name, or why not. The whole exchange is cut off after 15 s.
expected<JoinSuccess, PairError> join_office_with_code(const SocketAddr& main, std::string_view code, NodeId node,
                                                       std::string_view name);
// The same with the deadline given (tests).
expected<JoinSuccess, PairError> join_office_with_code(const SocketAddr& main, std::string_view code, NodeId node,
                                                       std::string_view name, std::chrono::milliseconds deadline);

// The sentence the main window shows for a failed join.
std::string join_failure_text(const PairError& error);

// The body of a "tndl-join" thread: one join attempt, then one engine_event::JoinResult.
void join_with_code_thread(JoinRequest request);

// The phones of the settings whose sealed keys can be read on this PC, in order; each phone
// that cannot be read is left out with a warning.
std::vector<PhoneEntry> phone_entries(const std::vector<PhoneConfig>& phones, const Platform& platform);

// The rules of the phone list: valid keys only, in canonical form; the first entry of an id
// wins; at most 32 entries; names trimmed, at most 40 characters, "Phone" when empty.
std::vector<PhoneEntry> normalize_phone_list(const std::vector<PhoneEntry>& phones);

// The key sets of a phone list, in order; an entry whose key gives none is left out.
std::vector<PhoneKey> collect_phone_keys(const std::vector<PhoneEntry>& phones);

// Makes `entries` the phones the listener and the beacons know, and ends every data link of a
// phone that is no longer among them.
void set_phone_entries(NetPart& shared, std::vector<PhoneKey> entries);

// The current phone entry with this id and pre-shared key, if any.
std::optional<PhoneKey> find_phone_entry(const NetPart& shared, std::uint64_t phone_id,
                                         const std::array<std::uint8_t, 32>& psk);

// Takes the links of `link_id` out of the phone-links table and closes the table's handles;
// the link's own handle is not touched.
void lock_and_close(NetPart& shared, std::uint64_t link_id);

}  // namespace tndl
