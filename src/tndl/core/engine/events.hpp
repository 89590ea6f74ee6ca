#pragma once
// Everything the engine receives on its one event channel, and the commands of the main
// window and the command line. Every thread that reports to the engine sends an EngineEvent;
// sending never blocks and fails only once the engine has stopped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tndl/core/engine/platform.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/core/transfer/transfer.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/beacon.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// A shared handle on a control link's socket that ends the connection for both halves of the
// channel at once. The writer, the reader and the engine each hold one; the writer also marks
// on it when it has ended, so that closing a link can wait for what was queued to go out.
class LinkCloser {
 public:
  LinkCloser() = default;
  explicit LinkCloser(SharedSocket socket)
      : socket_(std::move(socket)), state_(std::make_shared<State>()) {}
  // Shuts the connection down in both directions; safe from any thread at any time.
  void shutdown() const {
    if (socket_) socket_->shutdown_both();
  }
  bool valid() const { return socket_ != nullptr; }
  const SharedSocket& socket() const { return socket_; }

  void mark_writer_done() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->writer_done = true;
    }
    state_->cv.notify_all();
  }
  // Waits at most `timeout` for the writer to end; true when it has.
  bool wait_writer_done(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->writer_done; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool writer_done = false;
  };
  SharedSocket socket_;
  std::shared_ptr<State> state_;
};

// What a control link's writer thread shares with the link's queue: the channel's sending
// half and whether a message may be written on it now by another thread.
struct LinkOut {
  LinkOut(ChannelWriter w, LinkCloser c, std::uint64_t id)
      : writer(std::move(w)), closer(std::move(c)), link_id(id) {}
  std::mutex write;      // held by whoever writes on the channel, for the whole message
  ChannelWriter writer;  // under `write`
  bool ended = false;    // under `write`: the link's writing is over
  // Messages queued and not yet written or dropped by the writer thread.
  std::atomic<std::uint64_t> waiting{0};
  const LinkCloser closer;
  const std::uint64_t link_id;
};

// The sending end of a control link. Messages go out in the order of the calls, from one
// thread or several: queued for the link's writer thread, or, for a small message that
// nothing queued or being written is ahead of, written at once by the calling thread.
class LinkQueue {
 public:
  LinkQueue() = default;
  // A queue only, with no writing of its own (links as the engine's tests make them).
  LinkQueue(Sender<Msg> queue) : queue_(std::move(queue)) {}  // NOLINT(google-explicit-constructor)
  LinkQueue(Sender<Msg> queue, std::shared_ptr<LinkOut> out) : queue_(std::move(queue)), out_(std::move(out)) {}

  // Queues a message for the writer thread; false once the link's writer is gone.
  bool send(Msg msg) const;
  // Writes a small message now when the writer thread has nothing queued or in hand and the
  // socket takes it without waiting, else queues it as send does: input reaches the other PC
  // without waiting for the writer thread to wake. Never waits for the other PC or the
  // writer. False when the link's writer is gone or the write failed (the link then ends).
  bool send_now(Msg msg) const;
  bool valid() const { return queue_.valid(); }

 private:
  Sender<Msg> queue_;
  std::shared_ptr<LinkOut> out_;
};

// One live control link as the engine holds it. Dropping it drops the engine's sender of
// the link's outgoing queue, which ends the link.
struct PeerLink {
  LinkQueue queue;
  Msg::Hello hello;
  SocketAddr remote;
  std::uint64_t id = 0;
  LinkCloser socket;
  bool accepted = false;  // this PC's listener accepted the connection
};

// One input of a phone driving the office, or the word that its input link ended.
struct RemoteInputReleaseAll {
  friend bool operator==(const RemoteInputReleaseAll&, const RemoteInputReleaseAll&) = default;
};
struct RemoteInput : std::variant<remote_input::Move, remote_input::Button, remote_input::Wheel,
                                  remote_input::Key, remote_input::Text, RemoteInputReleaseAll> {
  using Move = remote_input::Move;
  using Button = remote_input::Button;
  using Wheel = remote_input::Wheel;
  using Key = remote_input::Key;
  using Text = remote_input::Text;
  using ReleaseAll = RemoteInputReleaseAll;
  using variant::variant;
};

// ----- Commands ---------------------------------------------------------------------------

namespace command {
struct SetOfficeKey { std::string key; };
struct Reserved1 {};
struct Reserved2 {};
struct ShowPcCode {};
struct StopPcCode {};
struct JoinWithCode { std::string code; NodeId main; };
struct SetName { std::string name; };
struct MakeMain { NodeId node; };
struct MoveScreens { NodeId node; std::int32_t dx = 0; std::int32_t dy = 0; bool one_screen = false; std::uint8_t screen = 0; };
struct RemoveFromDesk { NodeId node; };
struct SendFiles { NodeId node; std::vector<std::filesystem::path> paths; };
struct CursorTo { NodeId node; };
struct SetOptions { Options options; };
struct ListWindows { NodeId node; };
struct MoveWindow { NodeId from; std::uint64_t window = 0; std::string title; NodeId to; bool flag = false; };
struct StopStream { std::uint64_t stream = 0; };
struct Connect { SocketAddr address; };
struct QueryDisplayModes { NodeId node; std::uint8_t screen = 0; };
struct SetDisplayMode { NodeId node; std::uint8_t screen = 0; DisplayMode mode; };
struct KeepDisplayMode {};
struct RevertDisplayMode {};
struct ShowScreen { NodeId node; std::uint8_t screen = 0; };
struct CursorToScreen { NodeId node; std::uint8_t screen = 0; };
struct LineUp { NodeId node; };
struct Wake { NodeId node; };
struct ShelfCopy { std::uint64_t item = 0; };
struct ShelfPaste { std::uint64_t item = 0; };
struct ShelfDrag { std::vector<std::uint64_t> items; };
struct CloseShelf {};
struct ClearShelf {};
struct PushUpdate {};
struct AnswerRemote { std::uint64_t question = 0; bool accept = false; };
struct SetRemotePassword { std::optional<std::string> password; };
struct ConnectRemote { std::uint32_t id = 0; std::optional<std::string> password; };
struct AddPhoneWithKey { std::string name; };
struct ShowPhoneCode { std::string name; };
struct RemovePhone { std::uint64_t phone = 0; };
struct DismissPhoneKey {};
struct Power { NodeId node; std::uint8_t action = 0; };  // 0 Lock, 1 Sleep, 2 Restart, 3 ShutDown
struct Quit {};
}  // namespace command

// What the main window and the command line ask of the engine; 40 kinds in a fixed order.
struct Command
    : std::variant<command::SetOfficeKey, command::Reserved1, command::Reserved2, command::ShowPcCode,
                   command::StopPcCode, command::JoinWithCode, command::SetName, command::MakeMain,
                   command::MoveScreens, command::RemoveFromDesk, command::SendFiles, command::CursorTo,
                   command::SetOptions, command::ListWindows, command::MoveWindow, command::StopStream,
                   command::Connect, command::QueryDisplayModes, command::SetDisplayMode,
                   command::KeepDisplayMode, command::RevertDisplayMode, command::ShowScreen,
                   command::CursorToScreen, command::LineUp, command::Wake, command::ShelfCopy,
                   command::ShelfPaste, command::ShelfDrag, command::CloseShelf, command::ClearShelf,
                   command::PushUpdate, command::AnswerRemote, command::SetRemotePassword,
                   command::ConnectRemote, command::AddPhoneWithKey, command::ShowPhoneCode,
                   command::RemovePhone, command::DismissPhoneKey, command::Power, command::Quit> {
  using SetOfficeKey = command::SetOfficeKey;
  using ShowPcCode = command::ShowPcCode;
  using StopPcCode = command::StopPcCode;
  using JoinWithCode = command::JoinWithCode;
  using SetName = command::SetName;
  using MakeMain = command::MakeMain;
  using MoveScreens = command::MoveScreens;
  using RemoveFromDesk = command::RemoveFromDesk;
  using SendFiles = command::SendFiles;
  using CursorTo = command::CursorTo;
  using SetOptions = command::SetOptions;
  using ListWindows = command::ListWindows;
  using MoveWindow = command::MoveWindow;
  using StopStream = command::StopStream;
  using Connect = command::Connect;
  using QueryDisplayModes = command::QueryDisplayModes;
  using SetDisplayMode = command::SetDisplayMode;
  using KeepDisplayMode = command::KeepDisplayMode;
  using RevertDisplayMode = command::RevertDisplayMode;
  using ShowScreen = command::ShowScreen;
  using CursorToScreen = command::CursorToScreen;
  using LineUp = command::LineUp;
  using Wake = command::Wake;
  using ShelfCopy = command::ShelfCopy;
  using ShelfPaste = command::ShelfPaste;
  using ShelfDrag = command::ShelfDrag;
  using CloseShelf = command::CloseShelf;
  using ClearShelf = command::ClearShelf;
  using PushUpdate = command::PushUpdate;
  using AnswerRemote = command::AnswerRemote;
  using SetRemotePassword = command::SetRemotePassword;
  using ConnectRemote = command::ConnectRemote;
  using AddPhoneWithKey = command::AddPhoneWithKey;
  using ShowPhoneCode = command::ShowPhoneCode;
  using RemovePhone = command::RemovePhone;
  using DismissPhoneKey = command::DismissPhoneKey;
  using Power = command::Power;
  using Quit = command::Quit;
  using variant::variant;
  // Made once in events.cpp rather than in every file that sends commands.
  Command(const Command&);
  Command(Command&&) noexcept;
  Command& operator=(const Command&);
  Command& operator=(Command&&) noexcept;
  ~Command();
};
static_assert(std::variant_size_v<Command::variant> == 40);

// ----- Engine events ----------------------------------------------------------------------

// A joined office: the key text as the main PC sent it, and the main PC's cleaned name.
struct JoinSuccess {
  std::string key;
  std::string main_name;
  friend bool operator==(const JoinSuccess&, const JoinSuccess&) = default;
};

// Held by an event while it waits for the engine, for a sender that bounds what it queues.
using EventTicket = std::shared_ptr<void>;

namespace engine_event {
struct Platform { PlatformEvent event; };
struct FilesMoved { std::string to; std::vector<std::filesystem::path> paths; };
struct BeaconHeard { Beacon beacon; SocketAddr from; bool key_matched = false; };
struct LinkUp { PeerLink link; };
struct CodeChanged {};
struct PcJoined { std::string name; };
struct PhonePaired { std::string name; std::string key; std::uint64_t id = 0; };
// A success, or one sentence for the user.
struct JoinResult { std::variant<JoinSuccess, std::string> result; };
struct MakeMainResult { std::string text; NodeId node; };
struct DialFailed { std::string error; NodeId node; };
struct PeerMessage { Msg msg; NodeId node; std::uint64_t link = 0; };
struct LinkClosed { std::string reason; NodeId node; std::uint64_t link = 0; };
struct OfficeCommand { std::string from; tndl::OfficeCommand command; };
// `queued` is the sender's hold on a place in the engine's channel: dropped with the event
// once the engine handled it, it lets the sender queue the next input.
struct RemoteInput {
  RemoteInput(tndl::RemoteInput in, EventTicket ticket = {}) : input(std::move(in)), queued(std::move(ticket)) {}
  tndl::RemoteInput input;
  EventTicket queued;
};
struct RemoteChanged {};
struct UpdateProgress { std::string pc; std::string outcome; };
struct BecomeMainAsked { std::string from; Msg msg; NodeId node; };
struct TransferProgress { TransferStatus status; };
struct CopiedFilesReady { std::vector<std::filesystem::path> paths; std::uint64_t offer = 0; };
struct WindowList { std::variant<std::vector<WindowEntry>, std::string> result; NodeId node; };
struct StreamsChanged { StreamStatus status; };
struct DisplayModes { std::variant<ScreenModes, std::string> result; NodeId node; std::uint8_t screen = 0; };
struct DisplayModeSet { std::variant<DisplayMode, std::string> result; NodeId node; DisplayMode mode; std::uint8_t screen = 0; };
struct Command { tndl::Command command; };
struct Tick {};
}  // namespace engine_event

// One event for the engine thread; 25 kinds in a fixed order.
struct EngineEvent
    : std::variant<engine_event::Platform, engine_event::FilesMoved, engine_event::BeaconHeard,
                   engine_event::LinkUp, engine_event::CodeChanged, engine_event::PcJoined,
                   engine_event::PhonePaired, engine_event::JoinResult, engine_event::MakeMainResult,
                   engine_event::DialFailed, engine_event::PeerMessage, engine_event::LinkClosed,
                   engine_event::OfficeCommand, engine_event::RemoteInput, engine_event::RemoteChanged,
                   engine_event::UpdateProgress, engine_event::BecomeMainAsked, engine_event::TransferProgress,
                   engine_event::CopiedFilesReady, engine_event::WindowList, engine_event::StreamsChanged,
                   engine_event::DisplayModes, engine_event::DisplayModeSet, engine_event::Command,
                   engine_event::Tick> {
  using Platform = engine_event::Platform;
  using FilesMoved = engine_event::FilesMoved;
  using BeaconHeard = engine_event::BeaconHeard;
  using LinkUp = engine_event::LinkUp;
  using CodeChanged = engine_event::CodeChanged;
  using PcJoined = engine_event::PcJoined;
  using PhonePaired = engine_event::PhonePaired;
  using JoinResult = engine_event::JoinResult;
  using MakeMainResult = engine_event::MakeMainResult;
  using DialFailed = engine_event::DialFailed;
  using PeerMessage = engine_event::PeerMessage;
  using LinkClosed = engine_event::LinkClosed;
  using OfficeCommand = engine_event::OfficeCommand;
  using RemoteInput = engine_event::RemoteInput;
  using RemoteChanged = engine_event::RemoteChanged;
  using UpdateProgress = engine_event::UpdateProgress;
  using BecomeMainAsked = engine_event::BecomeMainAsked;
  using TransferProgress = engine_event::TransferProgress;
  using CopiedFilesReady = engine_event::CopiedFilesReady;
  using WindowList = engine_event::WindowList;
  using StreamsChanged = engine_event::StreamsChanged;
  using DisplayModes = engine_event::DisplayModes;
  using DisplayModeSet = engine_event::DisplayModeSet;
  using Command = engine_event::Command;
  using Tick = engine_event::Tick;
  using variant::variant;
  // Made once in events.cpp rather than in every file that reports to the engine.
  EngineEvent(const EngineEvent&);
  EngineEvent(EngineEvent&&) noexcept;
  EngineEvent& operator=(const EngineEvent&);
  EngineEvent& operator=(EngineEvent&&) noexcept;
  ~EngineEvent();

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(static_cast<const variant*>(this));
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(static_cast<variant*>(this));
  }
};
static_assert(std::variant_size_v<EngineEvent::variant> == 25);

using EventSender = Sender<EngineEvent>;
using EventReceiver = Receiver<EngineEvent>;

}  // namespace tndl
