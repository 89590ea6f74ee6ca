#pragma once
// Everything two copies of the program say to each other, and everything a phone says to a
// PC: the 73 messages of `Msg` (tag = position), the records their payloads carry, and their
// compact encoding (wire.hpp). Each record and message names its fields once, in wire order,
// in `wire_fields`; the encoder and the decoder both walk that list.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tndl/proto/wire/types.hpp"
#include "tndl/proto/wire/wire.hpp"

namespace tndl {

// ----- Input records ---------------------------------------------------------------------

// One key pressed or released.
struct KeyEvent {
  std::uint16_t scan = 0;  // hardware scan code
  std::uint16_t vk = 0;    // Windows virtual-key code
  bool extended = false;   // extended-key flag
  bool up = false;         // true when the key is released

  static auto wire_fields(auto& s) { return std::tie(s.scan, s.vk, s.extended, s.up); }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class PointerButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };
constexpr std::uint32_t wire_enum_count(PointerButton) { return 5; }

enum class PowerAction : std::uint8_t { Lock = 0, Sleep = 1, Restart = 2, ShutDown = 3 };
constexpr std::uint32_t wire_enum_count(PowerAction) { return 4; }
// "Lock", "Sleep", "Restart" or "ShutDown".
const char* power_action_name(PowerAction action);

namespace remote_input {
struct Move {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  static auto wire_fields(auto& s) { return std::tie(s.dx, s.dy); }
  friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
  PointerButton button = PointerButton::Left;
  bool down = false;
  static auto wire_fields(auto& s) { return std::tie(s.button, s.down); }
  friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
  std::int32_t delta = 0;
  bool horizontal = false;
  static auto wire_fields(auto& s) { return std::tie(s.delta, s.horizontal); }
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  KeyEvent event;
  static auto wire_fields(auto& s) { return std::tie(s.event); }
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  static auto wire_fields(auto& s) { return std::tie(s.text); }
  friend bool operator==(const Text&, const Text&) = default;
};
}  // namespace remote_input

// A phone driving the office as touchpad and keyboard.
struct RemoteInputEvent
    : std::variant<remote_input::Move, remote_input::Button, remote_input::Wheel,
                   remote_input::Key, remote_input::Text> {
  using Move = remote_input::Move;
  using Button = remote_input::Button;
  using Wheel = remote_input::Wheel;
  using Key = remote_input::Key;
  using Text = remote_input::Text;
  using variant::variant;
};

namespace window_input {
struct Move {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static auto wire_fields(auto& s) { return std::tie(s.x, s.y); }
  friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
  PointerButton button = PointerButton::Left;
  bool down = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  static auto wire_fields(auto& s) { return std::tie(s.button, s.down, s.x, s.y); }
  friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
  std::int32_t delta = 0;
  bool horizontal = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  static auto wire_fields(auto& s) { return std::tie(s.delta, s.horizontal, s.x, s.y); }
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  KeyEvent event;
  static auto wire_fields(auto& s) { return std::tie(s.event); }
  friend bool operator==(const Key&, const Key&) = default;
};
struct Resize {
  std::int32_t w = 0;
  std::int32_t h = 0;
  static auto wire_fields(auto& s) { return std::tie(s.w, s.h); }
  friend bool operator==(const Resize&, const Resize&) = default;
};
}  // namespace window_input

// Input a viewer sends for the window or screen it shows; x and y are pixels of the picture.
struct WindowInput
    : std::variant<window_input::Move, window_input::Button, window_input::Wheel,
                   window_input::Key, window_input::Resize> {
  using Move = window_input::Move;
  using Button = window_input::Button;
  using Wheel = window_input::Wheel;
  using Key = window_input::Key;
  using Resize = window_input::Resize;
  using variant::variant;
};

// A press on a shown window's title bar that the viewer's own window carries out.
enum class TitleBarAction : std::uint8_t { Move = 0, Minimize = 1, MaximizeOrRestore = 2 };
constexpr std::uint32_t wire_enum_count(TitleBarAction) { return 3; }

// ----- Office records --------------------------------------------------------------------

namespace office_command {
struct Wake {
  NodeId node;
  static auto wire_fields(auto& s) { return std::tie(s.node); }
  friend bool operator==(const Wake&, const Wake&) = default;
};
struct Power {
  NodeId node;
  PowerAction action = PowerAction::Lock;
  static auto wire_fields(auto& s) { return std::tie(s.node, s.action); }
  friend bool operator==(const Power&, const Power&) = default;
};
struct CursorTo {
  NodeId node;
  std::uint8_t screen = 0;  // index of the PC's screen
  static auto wire_fields(auto& s) { return std::tie(s.node, s.screen); }
  friend bool operator==(const CursorTo&, const CursorTo&) = default;
};
}  // namespace office_command

// A wake, power or cursor command for one PC, from a phone or a remote viewer to the main PC.
// Logs as Wake(NodeId(42)), Power { node: NodeId(42), action: Sleep } or
// CursorTo { node: NodeId(42), screen: 1 }.
struct OfficeCommand
    : std::variant<office_command::Wake, office_command::Power, office_command::CursorTo> {
  using Wake = office_command::Wake;
  using Power = office_command::Power;
  using CursorTo = office_command::CursorTo;
  using variant::variant;
};

// One PC as the main PC sees it, for the phones.
struct PcState {
  NodeId node;
  std::string name;
  bool connected = false;  // the answering PC itself, or a live control link to it
  bool main = false;       // the main PC
  std::optional<std::string> address;
  std::uint16_t port = 0;
  std::vector<Rect> screens;
  bool can_wake = false;    // the answering PC knows its MAC addresses
  bool has_cursor = false;  // it has the cursor now

  static auto wire_fields(auto& s) {
    return std::tie(s.node, s.name, s.connected, s.main, s.address, s.port, s.screens,
                    s.can_wake, s.has_cursor);
  }
  friend bool operator==(const PcState&, const PcState&) = default;
};

// One paired phone.
struct PhoneEntry {
  std::uint64_t id = 0;
  std::string name;
  std::string key;  // the phone's own key text

  static auto wire_fields(auto& s) { return std::tie(s.id, s.name, s.key); }
  friend bool operator==(const PhoneEntry&, const PhoneEntry&) = default;
};

// ----- Clipboard and file records --------------------------------------------------------

// The picture of a set of files: BGRA pixels.
struct FilePicture {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes pixels;

  static auto wire_fields(auto& s) { return std::tie(s.width, s.height, s.pixels); }
  friend bool operator==(const FilePicture&, const FilePicture&) = default;
};

// A set of copied or dragged files as the PC that has them describes it.
struct FilesInfo {
  std::uint64_t id = 0;
  std::vector<std::string> names;  // the files and folders at the top of the set
  std::uint64_t total = 0;         // bytes in all
  std::optional<FilePicture> picture;

  static auto wire_fields(auto& s) { return std::tie(s.id, s.names, s.total, s.picture); }
  friend bool operator==(const FilesInfo&, const FilesInfo&) = default;
};

namespace clip_content {
struct Text {
  std::string text;
  static auto wire_fields(auto& s) { return std::tie(s.text); }
  friend bool operator==(const Text&, const Text&) = default;
};
struct Files {
  FilesInfo files;
  static auto wire_fields(auto& s) { return std::tie(s.files); }
  friend bool operator==(const Files&, const Files&) = default;
};
}  // namespace clip_content

// What a clipboard offer holds: a text or files.
struct ClipContent : std::variant<clip_content::Text, clip_content::Files> {
  using Text = clip_content::Text;
  using Files = clip_content::Files;
  using variant::variant;
};

// A clipboard change offered to other PCs.
struct ClipOffer {
  std::uint64_t offer = 0;
  NodeId source;                       // the PC that holds the content
  std::optional<std::string> address;  // absent when the sender itself holds it
  std::uint16_t port = 0;
  ClipContent content;

  static auto wire_fields(auto& s) {
    return std::tie(s.offer, s.source, s.address, s.port, s.content);
  }
  friend bool operator==(const ClipOffer&, const ClipOffer&) = default;
};

// One card of the clipboard shelf.
struct ShelfItem {
  std::uint64_t offer = 0;
  NodeId source;  // the PC it was copied on
  std::string source_name;
  std::optional<std::string> address;
  std::uint16_t port = 0;
  ClipContent content;
  std::uint32_t age = 0;  // whole seconds since it was copied

  static auto wire_fields(auto& s) {
    return std::tie(s.offer, s.source, s.source_name, s.address, s.port, s.content, s.age);
  }
  friend bool operator==(const ShelfItem&, const ShelfItem&) = default;
};

enum class TransferKind : std::uint8_t { Sent = 0, Fetched = 1 };
constexpr std::uint32_t wire_enum_count(TransferKind) { return 2; }

// One file or folder of a transfer.
struct TransferEntry {
  std::string name;  // relative to the transfer's root, "/" between folder names
  std::uint64_t size = 0;
  bool folder = false;

  static auto wire_fields(auto& s) { return std::tie(s.name, s.size, s.folder); }
  friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};

// ----- Window, stream and drag records ---------------------------------------------------

// One window of a PC's window list.
struct WindowEntry {
  std::uint64_t window = 0;  // handle on the listing PC
  std::string title;
  std::string program;  // the program file of the window's process
  std::int32_t width = 0;
  std::int32_t height = 0;

  static auto wire_fields(auto& s) {
    return std::tie(s.window, s.title, s.program, s.width, s.height);
  }
  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// One exact tile of a streamed picture: its pixels as blue, green, red, as one LZ4 block.
struct ExactTile {
  std::uint32_t tile = 0;
  Bytes data;

  static auto wire_fields(auto& s) { return std::tie(s.tile, s.data); }
  friend bool operator==(const ExactTile&, const ExactTile&) = default;
};

namespace drag_kind {
struct Window {
  std::uint64_t window = 0;
  static auto wire_fields(auto& s) { return std::tie(s.window); }
  friend bool operator==(const Window&, const Window&) = default;
};
struct MovedWindow {
  NodeId owner;
  std::string owner_name;
  std::string owner_address;
  std::uint16_t owner_port = 0;
  std::uint64_t window = 0;
  static auto wire_fields(auto& s) {
    return std::tie(s.owner, s.owner_name, s.owner_address, s.owner_port, s.window);
  }
  friend bool operator==(const MovedWindow&, const MovedWindow&) = default;
};
struct Files {
  NodeId source;
  std::optional<std::string> address;
  std::uint16_t port = 0;
  FilesInfo files;
  static auto wire_fields(auto& s) { return std::tie(s.source, s.address, s.port, s.files); }
  friend bool operator==(const Files&, const Files&) = default;
};
}  // namespace drag_kind

// What is being dragged: a real window, a window moved here from another PC, or files.
struct DragKind : std::variant<drag_kind::Window, drag_kind::MovedWindow, drag_kind::Files> {
  using Window = drag_kind::Window;
  using MovedWindow = drag_kind::MovedWindow;
  using Files = drag_kind::Files;
  using variant::variant;
};

// A drag in progress on the PC that has the cursor.
struct DragDetails {
  std::uint64_t drag = 0;
  DragKind kind;
  std::string title;
  std::int32_t grab_x = 0;  // where the pointer holds the window, from its left edge
  std::int32_t grab_y = 0;  // and from its top edge
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static auto wire_fields(auto& s) {
    return std::tie(s.drag, s.kind, s.title, s.grab_x, s.grab_y, s.width, s.height);
  }
  friend bool operator==(const DragDetails&, const DragDetails&) = default;
};

// A monitor's resolution and refresh rate; logs as "1920 x 1080 at 60 Hz".
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hz = 0;

  static auto wire_fields(auto& s) { return std::tie(s.width, s.height, s.hz); }
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// What a link is for, as its Hello says.
enum class LinkKind : std::uint8_t { Control = 0, Data = 1, Update = 2 };
constexpr std::uint32_t wire_enum_count(LinkKind) { return 3; }

using MacAddress = std::array<std::uint8_t, 6>;

// ----- The messages ----------------------------------------------------------------------

// One struct per message, named as the message; spelled Msg::Name in code.
namespace msgs {

#define TNDL_MSG_EQ(Name) friend bool operator==(const Name&, const Name&) = default

struct Hello {
  std::uint16_t protocol = 0;
  NodeId node;
  std::string name;
  Role role = Role::Main;
  std::uint64_t main_epoch = 0;
  std::vector<Rect> screens;
  std::string version;
  LinkKind link_kind = LinkKind::Control;
  std::vector<MacAddress> macs;
  static auto wire_fields(auto& s) {
    return std::tie(s.protocol, s.node, s.name, s.role, s.main_epoch, s.screens, s.version,
                    s.link_kind, s.macs);
  }
  TNDL_MSG_EQ(Hello);
};
struct Bye {
  std::string reason;
  static auto wire_fields(auto& s) { return std::tie(s.reason); }
  TNDL_MSG_EQ(Bye);
};
struct Ping {
  std::uint64_t value = 0;  // the sender's clock, ms since 1970-01-01 UTC
  static auto wire_fields(auto& s) { return std::tie(s.value); }
  TNDL_MSG_EQ(Ping);
};
struct Pong {
  std::uint64_t value = 0;  // the value of the Ping it answers
  static auto wire_fields(auto& s) { return std::tie(s.value); }
  TNDL_MSG_EQ(Pong);
};
struct Enter {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static auto wire_fields(auto& s) { return std::tie(s.x, s.y); }
  TNDL_MSG_EQ(Enter);
};
struct Leave {
  TNDL_MSG_EQ(Leave);
};
struct MouseMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static auto wire_fields(auto& s) { return std::tie(s.x, s.y); }
  TNDL_MSG_EQ(MouseMove);
};
struct MouseButton {
  PointerButton button = PointerButton::Left;
  bool down = false;
  static auto wire_fields(auto& s) { return std::tie(s.button, s.down); }
  TNDL_MSG_EQ(MouseButton);
};
struct Wheel {
  std::int32_t delta = 0;
  bool horizontal = false;
  static auto wire_fields(auto& s) { return std::tie(s.delta, s.horizontal); }
  TNDL_MSG_EQ(Wheel);
};
struct Key {
  KeyEvent event;
  static auto wire_fields(auto& s) { return std::tie(s.event); }
  TNDL_MSG_EQ(Key);
};
struct Power {
  PowerAction action = PowerAction::Lock;
  static auto wire_fields(auto& s) { return std::tie(s.action); }
  TNDL_MSG_EQ(Power);
};
struct TypeText {
  std::string text;
  static auto wire_fields(auto& s) { return std::tie(s.text); }
  TNDL_MSG_EQ(TypeText);
};
struct Shelf {
  std::vector<ShelfItem> items;
  static auto wire_fields(auto& s) { return std::tie(s.items); }
  TNDL_MSG_EQ(Shelf);
};
struct OfficeQuery {
  TNDL_MSG_EQ(OfficeQuery);
};
struct OfficeState {
  std::vector<PcState> pcs;
  std::optional<tndl::Layout> layout;
  static auto wire_fields(auto& s) { return std::tie(s.pcs, s.layout); }
  TNDL_MSG_EQ(OfficeState);
};
struct OfficeCommand {
  tndl::OfficeCommand command;
  static auto wire_fields(auto& s) { return std::tie(s.command); }
  TNDL_MSG_EQ(OfficeCommand);
};
struct RemoteInput {
  RemoteInputEvent event;
  static auto wire_fields(auto& s) { return std::tie(s.event); }
  TNDL_MSG_EQ(RemoteInput);
};
struct ScreensChanged {
  std::vector<Rect> screens;
  static auto wire_fields(auto& s) { return std::tie(s.screens); }
  TNDL_MSG_EQ(ScreensChanged);
};
struct Layout {
  tndl::Layout layout;
  static auto wire_fields(auto& s) { return std::tie(s.layout); }
  TNDL_MSG_EQ(Layout);
};
struct Clipboard {
  ClipOffer offer;
  static auto wire_fields(auto& s) { return std::tie(s.offer); }
  TNDL_MSG_EQ(Clipboard);
};
struct BecomeMain {
  std::optional<tndl::Layout> layout;  // the desk the receiver takes over
  static auto wire_fields(auto& s) { return std::tie(s.layout); }
  TNDL_MSG_EQ(BecomeMain);
};
struct TransferStart {
  std::uint64_t id = 0;
  TransferKind kind = TransferKind::Sent;
  std::vector<TransferEntry> entries;
  std::uint64_t total = 0;
  static auto wire_fields(auto& s) { return std::tie(s.id, s.kind, s.entries, s.total); }
  TNDL_MSG_EQ(TransferStart);
};
struct TransferAccept {
  TNDL_MSG_EQ(TransferAccept);
};
struct FileChunk {
  std::uint32_t index = 0;  // of the file in the entry list
  Bytes data;
  bool compressed = false;  // the data is one zstd frame
  static auto wire_fields(auto& s) { return std::tie(s.index, s.data, s.compressed); }
  TNDL_MSG_EQ(FileChunk);
};
struct FileEnd {
  std::uint32_t index = 0;
  static auto wire_fields(auto& s) { return std::tie(s.index); }
  TNDL_MSG_EQ(FileEnd);
};
struct TransferEnd {
  TNDL_MSG_EQ(TransferEnd);
};
struct TransferAbort {
  std::string reason;
  static auto wire_fields(auto& s) { return std::tie(s.reason); }
  TNDL_MSG_EQ(TransferAbort);
};
struct FetchClipboardFiles {
  std::uint64_t offer = 0;
  static auto wire_fields(auto& s) { return std::tie(s.offer); }
  TNDL_MSG_EQ(FetchClipboardFiles);
};
struct ListWindows {
  TNDL_MSG_EQ(ListWindows);
};
struct WindowList {
  std::vector<WindowEntry> windows;
  static auto wire_fields(auto& s) { return std::tie(s.windows); }
  TNDL_MSG_EQ(WindowList);
};
struct OpenViewer {
  NodeId node;  // the PC that has the window
  std::string name;
  std::optional<std::string> address;  // absent: the requesting PC itself
  std::uint16_t port = 0;
  std::uint64_t window = 0;
  std::string title;
  bool move_window = false;  // the window moves to the receiving PC
  static auto wire_fields(auto& s) {
    return std::tie(s.node, s.name, s.address, s.port, s.window, s.title, s.move_window);
  }
  TNDL_MSG_EQ(OpenViewer);
};
struct StreamRequest {
  std::uint64_t window = 0;
  std::uint8_t fps = 0;
  bool move_window = false;  // capture with popups and hide the real window there
  static auto wire_fields(auto& s) { return std::tie(s.window, s.fps, s.move_window); }
  TNDL_MSG_EQ(StreamRequest);
};
struct StreamStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string title;
  static auto wire_fields(auto& s) { return std::tie(s.width, s.height, s.title); }
  TNDL_MSG_EQ(StreamStart);
};
struct StreamFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes data;  // H.264
  Bytes tile_mask;
  static auto wire_fields(auto& s) { return std::tie(s.width, s.height, s.data, s.tile_mask); }
  TNDL_MSG_EQ(StreamFrame);
};
struct StreamExact {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<ExactTile> tiles;
  static auto wire_fields(auto& s) { return std::tie(s.width, s.height, s.tiles); }
  TNDL_MSG_EQ(StreamExact);
};
struct StreamInput {
  WindowInput input;
  static auto wire_fields(auto& s) { return std::tie(s.input); }
  TNDL_MSG_EQ(StreamInput);
};
struct StreamTitle {
  std::string title;
  static auto wire_fields(auto& s) { return std::tie(s.title); }
  TNDL_MSG_EQ(StreamTitle);
};
struct StreamEnd {
  std::string reason;
  static auto wire_fields(auto& s) { return std::tie(s.reason); }
  TNDL_MSG_EQ(StreamEnd);
};
struct DragQuery {
  TNDL_MSG_EQ(DragQuery);
};
struct DragInfo {
  std::optional<DragDetails> details;  // absent: nothing is dragged
  static auto wire_fields(auto& s) { return std::tie(s.details); }
  TNDL_MSG_EQ(DragInfo);
};
struct DragHandoff {
  std::uint64_t drag = 0;
  NodeId target;  // the PC the drag goes to
  static auto wire_fields(auto& s) { return std::tie(s.drag, s.target); }
  TNDL_MSG_EQ(DragHandoff);
};
struct ReceiveWindow {
  NodeId owner;  // the PC that owns the window
  std::string name;
  std::optional<std::string> address;  // absent: the main PC itself
  std::uint16_t port = 0;
  std::uint64_t window = 0;
  std::string title;
  std::int32_t x = 0;  // where the cursor enters the receiver
  std::int32_t y = 0;
  std::int32_t grab_x = 0;
  std::int32_t grab_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static auto wire_fields(auto& s) {
    return std::tie(s.owner, s.name, s.address, s.port, s.window, s.title, s.x, s.y, s.grab_x,
                    s.grab_y, s.width, s.height);
  }
  TNDL_MSG_EQ(ReceiveWindow);
};
struct ReceiveFiles {
  NodeId source;  // the PC that has the files
  std::optional<std::string> address;
  std::uint16_t port = 0;
  FilesInfo files;
  std::int32_t x = 0;  // where the cursor enters the receiver
  std::int32_t y = 0;
  static auto wire_fields(auto& s) {
    return std::tie(s.source, s.address, s.port, s.files, s.x, s.y);
  }
  TNDL_MSG_EQ(ReceiveFiles);
};
struct ScreenRequest {
  std::uint16_t max_width = 0;
  std::uint16_t max_height = 0;
  std::uint8_t fps = 0;
  static auto wire_fields(auto& s) { return std::tie(s.max_width, s.max_height, s.fps); }
  TNDL_MSG_EQ(ScreenRequest);
};
struct StreamAction {
  TitleBarAction action = TitleBarAction::Move;
  static auto wire_fields(auto& s) { return std::tie(s.action); }
  TNDL_MSG_EQ(StreamAction);
};
struct MonitorRequest {
  std::uint8_t monitor = 0;
  std::uint8_t fps = 0;
  static auto wire_fields(auto& s) { return std::tie(s.monitor, s.fps); }
  TNDL_MSG_EQ(MonitorRequest);
};
struct DisplayModesQuery {
  std::uint8_t monitor = 0;
  static auto wire_fields(auto& s) { return std::tie(s.monitor); }
  TNDL_MSG_EQ(DisplayModesQuery);
};
struct DisplayModeList {
  DisplayMode current;
  std::vector<DisplayMode> modes;
  static auto wire_fields(auto& s) { return std::tie(s.current, s.modes); }
  TNDL_MSG_EQ(DisplayModeList);
};
struct SetDisplayMode {
  std::uint8_t monitor = 0;
  DisplayMode mode;
  std::uint8_t keep_secs = 0;  // 0: the change is final
  static auto wire_fields(auto& s) { return std::tie(s.monitor, s.mode, s.keep_secs); }
  TNDL_MSG_EQ(SetDisplayMode);
};
struct DisplayModeChanged {
  std::uint8_t monitor = 0;
  DisplayMode previous;  // the mode before the change
  static auto wire_fields(auto& s) { return std::tie(s.monitor, s.previous); }
  TNDL_MSG_EQ(DisplayModeChanged);
};
struct KeepDisplayMode {
  std::uint8_t monitor = 0;
  static auto wire_fields(auto& s) { return std::tie(s.monitor); }
  TNDL_MSG_EQ(KeepDisplayMode);
};
struct UpdateOffer {
  std::string version;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};  // of the program file
  static auto wire_fields(auto& s) { return std::tie(s.version, s.size, s.sha256); }
  TNDL_MSG_EQ(UpdateOffer);
};
struct UpdateChunk {
  Bytes data;
  static auto wire_fields(auto& s) { return std::tie(s.data); }
  TNDL_MSG_EQ(UpdateChunk);
};
struct UpdateDone {
  TNDL_MSG_EQ(UpdateDone);
};
struct UpdateResult {
  std::string result;  // "ok" or the reason for refusing
  static auto wire_fields(auto& s) { return std::tie(s.result); }
  TNDL_MSG_EQ(UpdateResult);
};
struct Phones {
  std::vector<PhoneEntry> phones;
  static auto wire_fields(auto& s) { return std::tie(s.phones); }
  TNDL_MSG_EQ(Phones);
};
struct RelayRegister {
  std::string name;
  static auto wire_fields(auto& s) { return std::tie(s.name); }
  TNDL_MSG_EQ(RelayRegister);
};
struct RelayRegistered {
  std::uint32_t remote_id = 0;
  static auto wire_fields(auto& s) { return std::tie(s.remote_id); }
  TNDL_MSG_EQ(RelayRegistered);
};
struct RelayConnect {
  std::uint32_t remote_id = 0;
  std::string name;  // the viewer's name
  static auto wire_fields(auto& s) { return std::tie(s.remote_id, s.name); }
  TNDL_MSG_EQ(RelayConnect);
};
struct RelayPeer {
  std::array<std::uint8_t, 32> public_key{};  // the far PC's static key
  std::array<std::uint8_t, 16> token{};       // session token
  std::string name;                           // the far PC's name as it registered
  static auto wire_fields(auto& s) { return std::tie(s.public_key, s.token, s.name); }
  TNDL_MSG_EQ(RelayPeer);
};
struct RelayIncoming {
  std::array<std::uint8_t, 16> token{};       // session token
  std::array<std::uint8_t, 32> public_key{};  // the viewer's static key
  std::string name;                           // the viewer's name as it connected
  static auto wire_fields(auto& s) { return std::tie(s.token, s.public_key, s.name); }
  TNDL_MSG_EQ(RelayIncoming);
};
struct RelayError {
  std::string reason;
  static auto wire_fields(auto& s) { return std::tie(s.reason); }
  TNDL_MSG_EQ(RelayError);
};
struct RemoteHello {
  std::string name;  // the viewer's name
  std::optional<std::string> password;
  static auto wire_fields(auto& s) { return std::tie(s.name, s.password); }
  TNDL_MSG_EQ(RemoteHello);
};
struct RemoteAccept {
  bool full_control = false;  // false: view only
  static auto wire_fields(auto& s) { return std::tie(s.full_control); }
  TNDL_MSG_EQ(RemoteAccept);
};
struct PairRequest {
  NodeId node;  // the joiner's
  std::string name;
  static auto wire_fields(auto& s) { return std::tie(s.node, s.name); }
  TNDL_MSG_EQ(PairRequest);
};
struct PairWelcome {
  std::string office_key;  // key text
  std::string main_name;
  static auto wire_fields(auto& s) { return std::tie(s.office_key, s.main_name); }
  TNDL_MSG_EQ(PairWelcome);
};
struct SpanShow {
  std::uint16_t port = 0;
  std::uint64_t window = 0;
  std::string title;
  std::uint32_t width = 0;  // of the whole window
  std::uint32_t height = 0;
  std::int32_t x = 0;  // the window's origin in the receiver's coordinates,
  std::int32_t y = 0;  // (-32000, -32000) while none of it is on the receiver's screens
  static auto wire_fields(auto& s) {
    return std::tie(s.port, s.window, s.title, s.width, s.height, s.x, s.y);
  }
  TNDL_MSG_EQ(SpanShow);
};
struct SpanRequest {
  std::uint64_t window = 0;
  std::uint8_t fps = 0;
  static auto wire_fields(auto& s) { return std::tie(s.window, s.fps); }
  TNDL_MSG_EQ(SpanRequest);
};
struct StreamPlace {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  static auto wire_fields(auto& s) { return std::tie(s.x, s.y, s.visible); }
  TNDL_MSG_EQ(StreamPlace);
};
struct FilesMoved {
  std::uint64_t drag = 0;
  static auto wire_fields(auto& s) { return std::tie(s.drag); }
  TNDL_MSG_EQ(FilesMoved);
};
// Tag 70 is kept free and never sent; it still decodes (with no payload) so that a receiver
// can name it.
struct Reserved {
  TNDL_MSG_EQ(Reserved);
};
struct PhonePairRequest {
  std::string name;  // the name the phone gives itself
  static auto wire_fields(auto& s) { return std::tie(s.name); }
  TNDL_MSG_EQ(PhonePairRequest);
};
struct PhoneWelcome {
  std::uint64_t phone_id = 0;
  std::string key;  // the phone's own key text
  std::string main_name;
  static auto wire_fields(auto& s) { return std::tie(s.phone_id, s.key, s.main_name); }
  TNDL_MSG_EQ(PhoneWelcome);
};

#undef TNDL_MSG_EQ

}  // namespace msgs

// One message of any kind; its tag on the wire is the position of its kind in `Variant`.
struct Msg {
  using Hello = msgs::Hello;
  using Bye = msgs::Bye;
  using Ping = msgs::Ping;
  using Pong = msgs::Pong;
  using Enter = msgs::Enter;
  using Leave = msgs::Leave;
  using MouseMove = msgs::MouseMove;
  using MouseButton = msgs::MouseButton;
  using Wheel = msgs::Wheel;
  using Key = msgs::Key;
  using Power = msgs::Power;
  using TypeText = msgs::TypeText;
  using Shelf = msgs::Shelf;
  using OfficeQuery = msgs::OfficeQuery;
  using OfficeState = msgs::OfficeState;
  using OfficeCommand = msgs::OfficeCommand;
  using RemoteInput = msgs::RemoteInput;
  using ScreensChanged = msgs::ScreensChanged;
  using Layout = msgs::Layout;
  using Clipboard = msgs::Clipboard;
  using BecomeMain = msgs::BecomeMain;
  using TransferStart = msgs::TransferStart;
  using TransferAccept = msgs::TransferAccept;
  using FileChunk = msgs::FileChunk;
  using FileEnd = msgs::FileEnd;
  using TransferEnd = msgs::TransferEnd;
  using TransferAbort = msgs::TransferAbort;
  using FetchClipboardFiles = msgs::FetchClipboardFiles;
  using ListWindows = msgs::ListWindows;
  using WindowList = msgs::WindowList;
  using OpenViewer = msgs::OpenViewer;
  using StreamRequest = msgs::StreamRequest;
  using StreamStart = msgs::StreamStart;
  using StreamFrame = msgs::StreamFrame;
  using StreamExact = msgs::StreamExact;
  using StreamInput = msgs::StreamInput;
  using StreamTitle = msgs::StreamTitle;
  using StreamEnd = msgs::StreamEnd;
  using DragQuery = msgs::DragQuery;
  using DragInfo = msgs::DragInfo;
  using DragHandoff = msgs::DragHandoff;
  using ReceiveWindow = msgs::ReceiveWindow;
  using ReceiveFiles = msgs::ReceiveFiles;
  using ScreenRequest = msgs::ScreenRequest;
  using StreamAction = msgs::StreamAction;
  using MonitorRequest = msgs::MonitorRequest;
  using DisplayModesQuery = msgs::DisplayModesQuery;
  using DisplayModeList = msgs::DisplayModeList;
  using SetDisplayMode = msgs::SetDisplayMode;
  using DisplayModeChanged = msgs::DisplayModeChanged;
  using KeepDisplayMode = msgs::KeepDisplayMode;
  using UpdateOffer = msgs::UpdateOffer;
  using UpdateChunk = msgs::UpdateChunk;
  using UpdateDone = msgs::UpdateDone;
  using UpdateResult = msgs::UpdateResult;
  using Phones = msgs::Phones;
  using RelayRegister = msgs::RelayRegister;
  using RelayRegistered = msgs::RelayRegistered;
  using RelayConnect = msgs::RelayConnect;
  using RelayPeer = msgs::RelayPeer;
  using RelayIncoming = msgs::RelayIncoming;
  using RelayError = msgs::RelayError;
  using RemoteHello = msgs::RemoteHello;
  using RemoteAccept = msgs::RemoteAccept;
  using PairRequest = msgs::PairRequest;
  using PairWelcome = msgs::PairWelcome;
  using SpanShow = msgs::SpanShow;
  using SpanRequest = msgs::SpanRequest;
  using StreamPlace = msgs::StreamPlace;
  using FilesMoved = msgs::FilesMoved;
  using Reserved = msgs::Reserved;
  using PhonePairRequest = msgs::PhonePairRequest;
  using PhoneWelcome = msgs::PhoneWelcome;

  using Variant = std::variant<
      Hello, Bye, Ping, Pong, Enter, Leave, MouseMove, MouseButton, Wheel, Key,            //  0- 9
      Power, TypeText, Shelf, OfficeQuery, OfficeState, OfficeCommand, RemoteInput,       // 10-16
      ScreensChanged, Layout, Clipboard, BecomeMain, TransferStart, TransferAccept,       // 17-22
      FileChunk, FileEnd, TransferEnd, TransferAbort, FetchClipboardFiles, ListWindows,   // 23-28
      WindowList, OpenViewer, StreamRequest, StreamStart, StreamFrame, StreamExact,       // 29-34
      StreamInput, StreamTitle, StreamEnd, DragQuery, DragInfo, DragHandoff,              // 35-40
      ReceiveWindow, ReceiveFiles, ScreenRequest, StreamAction, MonitorRequest,           // 41-45
      DisplayModesQuery, DisplayModeList, SetDisplayMode, DisplayModeChanged,             // 46-49
      KeepDisplayMode, UpdateOffer, UpdateChunk, UpdateDone, UpdateResult, Phones,        // 50-55
      RelayRegister, RelayRegistered, RelayConnect, RelayPeer, RelayIncoming, RelayError, // 56-61
      RemoteHello, RemoteAccept, PairRequest, PairWelcome, SpanShow, SpanRequest,         // 62-67
      StreamPlace, FilesMoved, Reserved, PhonePairRequest, PhoneWelcome>;                 // 68-72

  static constexpr std::uint32_t kCount = std::variant_size_v<Variant>;

  // The kind's position in the variant; kCount for a type that is no kind.
  template <class T>
  static constexpr std::size_t kIndexOf = []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t at = kCount;
    (void)((std::is_same_v<T, std::variant_alternative_t<I, Variant>> ? (at = I, true) : false) || ...);
    return at;
  }(std::make_index_sequence<kCount>{});
  template <class T>
  static constexpr bool kIsKind = kIndexOf<T> < kCount;

  Variant value;

  // Every constructor is made once, in msg.cpp, rather than in every file that handles
  // messages: a variant of 73 kinds is costly to compile. Defined here, each file that makes a
  // message from its kind would instantiate the variant's construction and destruction, and
  // each that moves a variant in, its move: seconds of every such file's compile.
  template <class T>
  Msg(T&& kind)  // NOLINT: converts on purpose
    requires kIsKind<std::remove_cvref_t<T>>;
  explicit Msg(Variant v);
  Msg(const Msg&);
  Msg(Msg&&) noexcept;
  Msg& operator=(const Msg&);
  Msg& operator=(Msg&&) noexcept;
  ~Msg();

  // The wire tag: the kind's position, 0 to 72.
  std::uint32_t tag() const { return static_cast<std::uint32_t>(value.index()); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const Msg&, const Msg&);
};

static_assert(Msg::kCount == 73);

// Appends the encoding of `msg` to `out`: its tag, then its payload. Never fails.
void encode_msg_into(const Msg& msg, Bytes& out);
// The encoding of `msg` in a new vector of exactly its size.
Bytes encode_msg(const Msg& msg);
// Reads one message from the start of `input`; bytes after it are ignored. No partial
// message is ever returned.
DecodeResult<Msg> decode_msg(std::span<const std::uint8_t> input);
// The encoding of a FileChunk around its data: what comes before the data (tag, index,
// length) is appended to `head`, what comes after it to `tail`. A sender of a large chunk
// can then take the data from the chunk itself rather than from a copy in the encoding.
void encode_file_chunk_parts(const Msg::FileChunk& chunk, Bytes& head, Bytes& tail);
// Where the data of a FileChunk lies in the message's encoding: after the tag, the index and
// the data's length, and before the flag that follows it.
struct ChunkDataPlace {
  std::size_t at = 0;
  std::size_t len = 0;
};
// The place of the data when `head` begins the encoding of a FileChunk and holds its fields
// up to the data; none otherwise. A receiver of a large chunk can then put its data where the
// decoded message keeps it, as it arrives, rather than copy it there afterwards.
std::optional<ChunkDataPlace> file_chunk_data_place(std::span<const std::uint8_t> head);
// What decode_msg gives for the encoding of a FileChunk cut around its data: `head` is the
// encoding up to the data (as file_chunk_data_place read it), `data` what followed of the data
// (moved into the message), `tail` the bytes after the data.
DecodeResult<Msg> decode_file_chunk(std::span<const std::uint8_t> head, Bytes data, std::span<const std::uint8_t> tail);
// The same for a chunk whose data (`data_len` bytes) was put apart from the message as it came:
// the message is checked as a whole and its data left empty.
DecodeResult<Msg> decode_file_chunk_apart(std::span<const std::uint8_t> head, std::size_t data_len,
                                          std::span<const std::uint8_t> tail);
// The name of the message's kind, as log lines and errors show it ("Hello", "PhoneWelcome").
const char* msg_name(const Msg& msg);

}  // namespace tndl

template <>
struct fmt::formatter<tndl::PowerAction> : fmt::formatter<std::string_view> {
  auto format(tndl::PowerAction a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tndl::power_action_name(a), ctx);
  }
};

// Wake(NodeId(42)), Power { node: NodeId(42), action: Sleep }, CursorTo { node: NodeId(42), screen: 1 }.
template <>
struct fmt::formatter<tndl::OfficeCommand> : fmt::formatter<std::string_view> {
  auto format(const tndl::OfficeCommand& c, fmt::format_context& ctx) const {
    return std::visit(
        [&ctx](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, tndl::OfficeCommand::Wake>) {
            return fmt::format_to(ctx.out(), "Wake({})", v.node);
          } else if constexpr (std::is_same_v<V, tndl::OfficeCommand::Power>) {
            return fmt::format_to(ctx.out(), "Power {{ node: {}, action: {} }}", v.node, v.action);
          } else {
            return fmt::format_to(ctx.out(), "CursorTo {{ node: {}, screen: {} }}", v.node,
                                  static_cast<unsigned>(v.screen));
          }
        },
        static_cast<const tndl::OfficeCommand::variant&>(c));
  }
};

// "1920 x 1080 at 60 Hz".
template <>
struct fmt::formatter<tndl::DisplayMode> : fmt::formatter<std::string_view> {
  auto format(const tndl::DisplayMode& m, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{} x {} at {} Hz", m.width, m.height, m.hz);
  }
};
