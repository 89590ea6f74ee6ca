#pragma once
// The engine: one thread, "tndl-engine", that owns this PC's picture of the office (settings,
// desk, this PC's screens, the other PCs and their links, where the cursor is), routes local
// input to the PC that has the cursor and hands the cursor over at screen edges. Other threads
// reach it only by sending an EngineEvent on its channel and read only what it publishes: the
// EngineStatus snapshot below and the shared network state. Mouse and key input sent with
// send_or_take may be handled on the sender's thread instead, in the engine's turn, when
// nothing waits ahead of it: one thread at a time still holds the engine.
//
// This header is what the program's start, the main window and the agent use.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/core/transfer/transfer.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

class Shared;

// The engine's start configuration, made by the program's start (or the agent) and kept whole.
struct EngineStart {
  std::filesystem::path settings_path;       // "config.json" in the data folder
  std::string default_name;                  // used while the settings' name is blank
  std::filesystem::path default_receive_dir; // used while the receive_dir option is null
  std::filesystem::path clipboard_dir;       // the clipboard cache folder of this instance
  std::vector<std::uint16_t> discovery_ports;  // beacon destinations on the local side
  IpAddr bind_address;                       // 0.0.0.0, or 127.0.0.1 for a test instance
  std::uint16_t discovery_port = 47321;
  std::uint16_t link_port = 47322;
  bool local_test = false;  // instances 1 and up: several copies on one PC
  bool local_links = false;  // links from this PC's own addresses taken (tests only)
  bool dry_run = false;     // actions that would change the PC are only logged
  bool network = true;      // start the listener, discovery and remote access
  // The engine of the agent process, which stands in for the PC while nobody is signed in:
  // the agent service starts every process of the agent, also after an update.
  bool agent_process = false;
};

// The start configuration of instance N (0 the real one, 1 to 3 test copies on one PC), with
// the given files and names; dry_run false and network true.
EngineStart engine_start_for_instance(unsigned instance, std::filesystem::path settings_path,
                                      std::string default_name, std::filesystem::path default_receive_dir,
                                      std::filesystem::path clipboard_dir);

// How one PC is shown.
enum class PcStatus : std::uint8_t {
  ThisPc = 0,
  Connected = 1,
  Connecting = 2,
  Online = 3,
  DifferentKey = 4,
  OtherVersion = 5,
  Offline = 6,
};

// "This PC", "Connected", "Connecting", "Online", "Different key", "Other version", "Offline".
const char* pc_status_label(PcStatus status);

// One PC as the main window shows it.
struct PcView {
  std::string name;
  std::vector<Rect> screens;
  std::string version;
  std::string fingerprint;             // of its beacons' key; empty when unknown
  std::optional<std::string> address;  // the IP address it was heard at, without port
  std::optional<std::string> why_not_main;
  std::optional<std::pair<std::uint32_t, std::string>> refused;  // failed dials, last error
  std::optional<std::uint32_t> delay_ms;
  NodeId node;
  bool client = true;
  bool can_wake = false;
  PcStatus status = PcStatus::Offline;
  friend bool operator==(const PcView&, const PcView&) = default;
};

// The 6-digit code this PC shows.
struct ShownCode {
  std::string code;
  std::uint64_t expires_ms = 0;  // Unix time in ms when it stops working
  std::uint8_t tries = 0;
  friend bool operator==(const ShownCode&, const ShownCode&) = default;
};

// A display-mode change that waits for the user to keep it or go back.
struct ModeChange {
  std::optional<std::string> error;
  std::optional<DisplayMode> previous;  // present once the change was made
  NodeId node;
  std::uint64_t deadline_ms = 0;  // Unix time in ms when it reverts unless kept; 0 until made
  DisplayMode mode;
  std::uint8_t screen = 0;
  friend bool operator==(const ModeChange&, const ModeChange&) = default;
};

// Joining the office with a code, as the join page shows it.
namespace join_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Joining {
  friend bool operator==(const Joining&, const Joining&) = default;
};
struct Message {
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};
}  // namespace join_state
struct JoinState : std::variant<join_state::Idle, join_state::Joining, join_state::Message> {
  using Idle = join_state::Idle;
  using Joining = join_state::Joining;
  using Message = join_state::Message;
  using variant::variant;
};

// A viewer far away who waits for the user's answer: its name, the question's id for
// Command::AnswerRemote, its key's fingerprint, and what a yes lets it do.
struct RemoteQuestionView {
  std::string name;
  std::uint64_t id = 0;
  std::string fingerprint;
  bool full_control = false;  // false: view only
  friend bool operator==(const RemoteQuestionView&, const RemoteQuestionView&) = default;
};

using WindowListResult = std::variant<std::vector<WindowEntry>, std::string>;
using DisplayModesResult = std::variant<ScreenModes, std::string>;

// Everything the main window shows of the office: rewritten whole by the engine, copied whole
// by every reader.
struct EngineStatus {
  std::optional<std::uint64_t> cursor_screen;
  std::string name;
  std::vector<PcView> pcs;  // this PC first, then the known PCs, then PCs only on the desk
  Layout layout;
  std::vector<TransferStatus> transfers;
  Options options;
  std::filesystem::path receive_dir;
  std::filesystem::path settings_dir;  // the folder of the settings file
  std::vector<StreamStatus> streams;
  std::vector<std::pair<std::uint64_t, std::string>> phones;  // id and name; never keys
  std::string remote_status;
  std::string remote_fingerprint;
  std::vector<RemoteQuestionView> remote_questions;  // oldest first
  std::vector<std::pair<std::string, std::optional<std::string>>> update_pushes;
  std::optional<std::vector<ShelfItem>> shelf;
  std::optional<std::string> office_key;
  std::optional<std::string> fingerprint;
  std::optional<std::string> main_pc;
  std::optional<std::pair<std::string, std::string>> phone_key;  // phone name, key; shown once
  std::optional<ShownCode> code;
  std::optional<std::string> joined_pc;
  std::optional<std::string> code_phone;
  std::optional<std::string> paired_phone;
  std::optional<ModeChange> mode_change;
  JoinState join;
  NodeId node;
  NodeId cursor_node;
  std::map<NodeId, WindowListResult> window_lists;
  std::map<std::pair<NodeId, std::uint8_t>, DisplayModesResult> display_modes;
  std::uint32_t remote_id = 0;
  std::uint16_t tcp_port = 47322;
  bool client = true;
  bool locked = false;
  bool dry_run = false;
  bool stopping = false;
  bool streaming_ready = false;
  bool can_be_main = true;
  bool streaming_available = false;
  bool remote_password_set = false;
};

// The EngineStatus with every field at its default (the screenshot renderer shows it).
EngineStatus status_default();

// The snapshot behind its mutex; the engine is its only writer. `publishes` counts the
// engine's publishes: before the first, `value` is only what the engine knew while it was
// being built, and a reader must not take it for the office's settings.
struct StatusCell {
  mutable std::mutex mu;
  EngineStatus value;
  std::uint64_t publishes = 0;

  EngineStatus copy() const {
    std::lock_guard lock(mu);
    return value;
  }
};
using StatusHandle = std::shared_ptr<StatusCell>;

// What start_engine gives its caller.
struct EngineHandle {
  EventSender events;  // the engine's channel; every Command goes here
  StatusHandle status;
  std::shared_ptr<Shared> shared;
  NativeThread thread;  // "tndl-engine"; joined or detached by the caller
};

// Builds the engine on the caller's thread (so a refusal, such as settings that cannot be
// read or a port that is taken, comes back before any thread exists), then starts the thread
// "tndl-engine". `events` are the two ends of the engine's channel; the stream platform, when
// given, is what display modes and streaming on this PC use.
Result<EngineHandle> start_engine(EngineStart start, std::unique_ptr<Platform> platform,
                                  std::pair<EventSender, EventReceiver> events,
                                  std::shared_ptr<StreamPlatform> stream_platform = nullptr);

}  // namespace tndl
