#pragma once
// Everything the engine receives on its one event channel, and the commands of the main
// window and the command line. Every thread that reports to the engine sends an EngineEvent;
// sending never blocks and fails only once the engine has stopped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/net/peer_link.hpp"
#include "tndl/core/net/reports.hpp"
#include "tndl/core/remote/reports.hpp"
#include "tndl/core/serve/reports.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/stream/reports.hpp"
#include "tndl/core/stream/stream.hpp"
#include "tndl/core/transfer/reports.hpp"
#include "tndl/core/update/reports.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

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

namespace engine_event {
struct Platform { PlatformEvent event; };
struct MakeMainResult { std::string text; NodeId node; };
struct WindowList { std::variant<std::vector<WindowEntry>, std::string> result; NodeId node; };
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
  // A new version that an update put in place is running: the engine quits as on the command.
  EngineEvent(engine_event::NewVersionStarted);  // NOLINT(google-explicit-constructor)
  // Made once in events.cpp rather than in every file that reports to the engine (as the one
  // above: defined here, it would make every file that includes this header compile the
  // variant's construction and destruction).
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
