#pragma once
// The engine's own record and the operations that work on it. Only the thread that holds the
// engine's turn touches an `Engine`: the engine thread, or a sender whose input the engine
// takes in its turn (take_now); other threads reach it through its event channel and read what
// it publishes.
// The operations are spread over one file per concern in this folder: start.cpp (building the
// record), loop.cpp (the loop and the tick), settings.cpp (saving and identity), helpers.cpp
// (messages to a peer, Wake-on-LAN, silent links), input.cpp (routing local input),
// crossing.cpp (edge crossing and the cursor hand-over), peers.cpp (beacons and links),
// messages.cpp (control-link messages), office.cpp (office key, main PC, desk sharing, power),
// phones.cpp (the phone list, phone input and office commands), commands.cpp (the main
// window's commands), display.cpp (display modes), status.cpp (the published snapshot),
// clipboard.cpp (clipboard offers), shelf.cpp (the clipboard shelf), drags.cpp (files and
// windows dragged over an edge), transfers.cpp (sending files and the transfers' progress),
// windows.cpp (window lists, spans, windows moved between PCs, the stream list), previews.cpp
// (the live-preview fetches), updates.cpp (update pushes) and later.cpp (what this PC does not
// have yet).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/stream/thumbs.hpp"
#include "tndl/core/transfer/filehooks.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/wire/msg.hpp"

namespace tndl {

inline constexpr LogTarget kEngineLog{"tndl_core::engine"};

using Instant = std::chrono::steady_clock::time_point;

// A peer whose last beacon is younger than this counts as present on the network.
inline constexpr std::chrono::seconds kBeaconFresh{6};
// PCs outside the office (no link, no beacon with this office's key, not on the desk) cost
// memory and status work for every beacon anyone on the LAN sends: at most this many are
// kept, each until it has been silent this long.
inline constexpr std::size_t kMaxStrangers = 64;
inline constexpr std::chrono::seconds kStrangerLife{60};
// Of the strangers found in one burst (no quiet minute between them), this many are logged
// one by one; then one line says that more came.
inline constexpr std::size_t kStrangerLines = 8;
inline constexpr std::chrono::seconds kStrangerBurstQuiet{60};
// The addresses a peer's beacons came from lately that are kept: a beacon's MAC covers no
// address, so a recorded one verifies from anywhere.
inline constexpr std::size_t kBeaconSourcesPerPeer = 4;
// The link port of instance 0, the PC that runs as no test instance.
inline constexpr std::uint16_t kInstanceZeroLinkPort = 47322;

// The engine's clocks: monotonic for its timers, the wall clock (milliseconds since 1970, none
// when the clock reads earlier) for pings and display-mode deadlines. Tests replace both.
struct EngineClock {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::optional<std::uint64_t>()> wall_ms = system_wall_ms;

  static std::optional<std::uint64_t> system_wall_ms();
};

// An address a peer's beacons came from (its IP with the link port they name), and when.
struct BeaconSource {
  SocketAddr address;
  Instant heard;
};

// The current control link of a peer, and what the engine knows of one other PC.
struct Peer {
  std::optional<PeerLink> link;
  std::string name;  // cleaned; from its beacons or its Hello
  std::string version;
  std::vector<Rect> screens;  // from beacons while unlinked, from Hello and ScreensChanged while linked
  std::string key_fingerprint;
  std::optional<std::uint32_t> round_trip_ms;
  Instant next_dial;
  std::uint32_t dial_failures = 0;
  std::string note;  // the last failed dial's text, shown by the window
  Instant last_seen;
  std::optional<Instant> last_beacon;
  // Where this PC reaches the peer: the address of its live link, or the one its beacons
  // came from and still come from. Another address its beacons come from does not replace it
  // while it is heard; the tick dials such an address beside it (beacon_sources, dial_turn).
  // Once the known address has fallen silent, a beacon from another address takes its place
  // only when the known one was never proven by a link, or the new one has been (a beacon's
  // MAC covers no address: a recording of it replayed from elsewhere must not show a PC that
  // is switched off as there); otherwise the new address is only dialed, and a link there
  // moves the PC.
  std::optional<SocketAddr> beacon_address;
  // The IP address at which a link last proved the office key.
  std::optional<IpAddr> proven_ip;
  std::vector<BeaconSource> beacon_sources;  // newest last, at most kBeaconSourcesPerPeer
  std::uint32_t dial_turn = 0;
  std::optional<SocketAddr> dialed;  // where the dial under way goes
  NodeId node_id;
  std::uint64_t main_epoch = 0;
  std::uint8_t role = 1;  // the Role index its beacons announce
  std::uint16_t beacon_protocol = 13;
  bool key_matches = false;
  bool dialing = false;
};

// An address given with Command::Connect and the instant before which it is not dialed again.
struct DialTarget {
  SocketAddr address;
  Instant next;
};

// The push against an edge that the switch delay measures.
struct SwitchPush {
  Instant start;
  std::uint8_t edge = 0;
  Instant last;
};

// The last hand-over of the cursor: the bounce guard.
struct LastSwitch {
  Instant at;
  NodeId previous;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool left_entry = false;  // the cursor has since moved 120 px or more from the entry point
};

// A key identified as the hook reports it; the up flag is not part of the identity.
struct HeldKey {
  std::uint16_t scan = 0;
  std::uint16_t vk = 0;
  bool extended = false;
  friend auto operator<=>(const HeldKey&, const HeldKey&) = default;
};

// A file catcher awaiting its answer, and a DragQuery awaiting its DragInfo. A catcher is
// placed for a drag against an edge of this PC (edge, x, y), or for the DragQuery of the main
// PC `asked`, which gets the answer.
struct PendingCatch {
  std::uint8_t edge = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  Instant at;
  std::optional<NodeId> asked;
};
struct PendingDragQuery {
  NodeId node;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t edge = 0;
  Instant at;
};

// A shelf paste waiting to be typed: kind 0 pastes at `at`; kind 1 waits for the files of
// `offer`, and is given up 60 s after `at`.
struct ShelfPaste {
  std::uint8_t kind = 0;
  std::uint64_t offer = 0;
  Instant at;
};

// One clipboard offer on the main PC's shelf, with the instant it arrived.
struct ShelfEntry {
  ClipOffer offer;
  Instant at;
};

// The live-preview fetch of one PC: when the next may start, the running fetch's flags (none
// while none runs) and the fetches that failed in a row.
struct PreviewFetch {
  Instant next_start;
  std::optional<ThumbHandle> running;
  std::uint32_t failures = 0;
};

// Files dragged in to this PC from another PC whose drag was started here: where they come
// from (the address is the IP address the fetch used) and what they are.
struct DraggedIn {
  FilesInfo files;
  std::optional<std::string> address;
  NodeId source;
  std::uint16_t port = 0;
  DragReadyPtr ready;  // settled by the fetch of the files
  std::filesystem::path folder;              // the drag's folder the files are fetched into
  std::vector<std::filesystem::path> names;  // the top-level items there, as the drop was given them
};

// Where a request to another PC goes: this PC itself, or an address of that PC.
struct DisplayTarget {
  std::optional<SocketAddr> address;  // none: this PC
};

class Engine : private Taker<EngineEvent> {
 public:
  // Builds the engine from the settings file, the platform and the two ends of its channel;
  // starts the listener and discovery when the start configuration asks for the network.
  static Result<std::unique_ptr<Engine>> create(EngineStart start, std::unique_ptr<Platform> platform,
                                                EventSender sender, EventReceiver receiver,
                                                EngineClock clock = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The set-up, then the loop until the channel closes or Quit; logs "engine stopped".
  void run();
  // The set-up that run does before its loop (tests drive the engine without the loop).
  void set_up();
  // Handles one event completely; never stops the loop by itself.
  void handle_event(EngineEvent event);
  // Handles input on a sender's thread in the engine's turn (Sender::send_or_take): what needs
  // nothing but the engine's state and a message on a link. False, nothing done, for anything
  // else, which waits for the engine's thread.
  bool take_now(EngineEvent& event) override;
  void handle_command(Command command);
  // The periodic work, every 50 ms.
  void tick();

  // ---- Start and settings -------------------------------------------------------------
  void save_settings();
  void publish_identity();
  void set_manual_peers();
  // Hands the network threads this PC's addresses from the platform's card list.
  void refresh_own_addresses();
  void release_held_keys();
  void wake_pc(NodeId node);
  void push_remote_options();
  std::string own_name() const;  // the name setting when not blank, else the start name
  std::string pc_name(NodeId node) const;

  // ---- Messages, links and peers --------------------------------------------------------
  // Queues the message on the peer's control link; dropped without a word when there is none.
  bool send_to_peer(NodeId node, Msg msg);
  void broadcast_layout();
  void publish_layout();
  Peer& peer_entry(NodeId node, Instant now);
  // Takes the peer's link away and shuts it down after what is queued (and `bye`, when given).
  void drop_link(Peer& peer, std::optional<std::string> bye);
  // The address of a peer for a data link: its beacon address, else its link's IP at 47322.
  std::optional<SocketAddr> peer_data_address(const Peer& peer) const;
  // The addresses the tick dials a peer at, in turn: its known address first, then the other
  // addresses its beacons came from in the last kBeaconFresh, newest first. The known address
  // only while it is heard.
  std::vector<SocketAddr> dial_addresses(const Peer& peer, Instant now) const;
  // Whether the peer is a PC outside the office: no link, its beacons without this office's
  // key, not on the desk.
  bool is_stranger(NodeId node, const Peer& peer) const;
  // Forgets the strangers silent for kStrangerLife or longer.
  void forget_strangers(Instant now);
  // A beacon of a stranger not known yet: whether there is room for it (strangers silent for
  // long make room first).
  bool room_for_stranger(Instant now);
  // Counts a new stranger in the current burst; true when its own line may be logged (the one
  // line that says more came is logged here).
  bool stranger_line_allowed(Instant now);

  void on_beacon(const engine_event::BeaconHeard& ev);
  void on_link_up(PeerLink link);
  void on_link_closed(engine_event::LinkClosed ev);
  void on_dial_failed(engine_event::DialFailed ev);
  void on_peer_message(engine_event::PeerMessage ev);
  void inject_input(InjectInput input);
  void on_drag_info(NodeId from, const Msg& msg);

  // ---- Input routing and the cursor -----------------------------------------------------
  void route_input_event(PlatformEvent event);
  void on_hotkey(std::uint8_t kind, std::uint8_t number);
  void on_local_edge(std::uint8_t edge, std::int32_t x, std::int32_t y);
  bool switch_delay_passed(std::uint8_t edge);
  void update_edge_mask();
  // The edges and own-arrangement flag of the edge options, from the desk and the links.
  EdgeOptions edge_mask() const;
  std::optional<CrossResult> find_target_screen(NodeId from, std::uint8_t edge, std::int32_t x, std::int32_t y);
  // The screen of another PC that a push against this PC's edge at (x, y) goes on to; a push
  // onto another screen of this PC moves the cursor there and answers none, as does a push
  // while this PC does not hand the cursor over.
  std::optional<CrossResult> edge_target_elsewhere(std::uint8_t edge, std::int32_t x, std::int32_t y);
  // A relative move of the cursor on another PC that stays on the screen it is on: handled
  // (true) with nothing but this engine's state and a MouseMove; false, nothing done, at an
  // edge or without the PC's screens.
  bool move_inside(std::int32_t dx, std::int32_t dy);
  // Where a relative move takes the cursor on the screen of the PC that has it; none without
  // that PC's screens.
  std::optional<EdgeStep> step_on_owner_screen(std::int32_t dx, std::int32_t dy);
  // A step that stays on that screen: the cursor moves there.
  void step_inside(const EdgeStep& step);
  // Moves the cursor on the PC that has it, telling that PC when the point changes.
  void move_on_owner(Point p);
  void on_mouse_delta(std::int32_t dx, std::int32_t dy);
  void switch_cursor_to(NodeId node, std::int32_t x, std::int32_t y);
  void cursor_back_home();
  void cursor_to_pc(NodeId node);
  void cursor_to_screen(NodeId node, std::uint8_t screen);
  void end_capture_at_home();  // end_capture at the centre of this PC's first screen
  std::optional<std::pair<std::vector<Rect>, Rect>> peer_screens(NodeId node) const;

  // ---- Office key, main PC, phones, power ------------------------------------------------
  void set_office_key(const std::string& text);
  void another_pc_is_main();
  void become_main(std::optional<Layout> proposed);
  void power_command(NodeId node, std::uint8_t action);
  void join_with_code(const std::string& typed, NodeId main);
  // False when nothing changed (the PC is unknown or cannot be reached with this key).
  bool make_main(NodeId node);
  void set_options(Options options);
  void quit();
  void seal_phone_keys(std::vector<PhoneEntry> phones);
  void on_remote_input(RemoteInput input);
  // Lets go of every key and button a phone holds down, where the cursor is now: injected here,
  // or sent to the PC that has it. Called whenever the cursor leaves the PC they were pressed
  // on, and when this PC stops being the main PC or quits.
  void release_phone_input();
  void on_join_result(engine_event::JoinResult ev);
  void on_phone_paired(engine_event::PhonePaired ev);
  void on_become_main_asked(engine_event::BecomeMainAsked ev);
  void on_office_command(engine_event::OfficeCommand ev);

  // ---- Display modes --------------------------------------------------------------------
  std::optional<DisplayTarget> resolve_target(NodeId node);
  // Starts the job that changes the mode; the error when none could start (the PC cannot be
  // reached, or the thread cannot start), and then no event follows.
  Status open_display_thread(NodeId node, std::uint8_t screen, DisplayMode mode, std::uint8_t keep_secs);
  // The waiting change ends with this error (a later change may start).
  void mode_change_failed(const std::string& error);
  void start_display_modes_query(NodeId node, std::uint8_t screen);
  void start_keep_mode_thread(NodeId node, std::uint8_t screen);
  void on_display_modes(engine_event::DisplayModes ev);
  void on_display_mode_set(engine_event::DisplayModeSet ev);

  // ---- Status -----------------------------------------------------------------------------
  void refresh_shared_state();
  // Writes the links' delays into the published status; for when nothing else changed.
  void publish_delays();

  // ---- Clipboard offers (clipboard.cpp) ---------------------------------------------------
  // A change of this PC's clipboard becomes an offer of the office.
  void on_clipboard_changed(ClipboardData data);
  // The main PC's entry for every new offer, this PC's own and those of its clients.
  void on_peer_clipboard(NodeId source, std::optional<std::string> address, std::uint16_t port, ClipContent content);
  // The current clipboard offer follows the cursor to `node`.
  void hand_clipboard_to(NodeId node);
  // Puts an offer on this PC's clipboard: a text at once, files once they are fetched.
  void announce_copied_files(NodeId source, const std::optional<std::string>& address, std::uint16_t port,
                             const ClipContent& content, std::optional<IpAddr> link_ip);
  void on_clipboard_message(NodeId from, const ClipOffer& offer, const IpAddr& link_ip);
  // The PC will be given the current clipboard offer again.
  void forget_offer_given(NodeId node);
  void on_copied_files_ready(std::vector<std::filesystem::path> paths, std::uint64_t offer);

  // ---- The clipboard shelf (shelf.cpp) -----------------------------------------------------
  // Ctrl+Alt+V: the clipboard shelf.
  void shelf_summary();
  // One card per shelf entry, newest first.
  std::vector<ShelfItem> collect_shelf_items(Instant now) const;
  // True when the card's content is on this PC's clipboard or on its way.
  bool shelf_item_to_clipboard(std::uint64_t offer);
  void on_controller_shelf(const std::vector<ShelfItem>& items, const IpAddr& link_ip);
  // Shows the shelf with these cards on this PC, or closes the one shown: the hotkey toggles it.
  void toggle_shelf_here(std::vector<ShelfItem> cards);
  void clear_shelf_history();
  void paste_from_shelf(std::uint64_t item);
  void drag_from_shelf(const std::vector<std::uint64_t>& items);
  void clear_shelf();

  // ---- Files dragged over an edge (drags.cpp) ----------------------------------------------
  // The file catcher's answer (empty when it caught nothing, or when it timed out).
  void drag_timers(std::vector<std::filesystem::path> files);
  void on_drag_edge_hit(std::uint8_t edge, std::int32_t x, std::int32_t y);
  void on_file_drag_ended(bool dropped, bool moved);
  void on_drag_query(NodeId from);
  void on_drag_handoff(std::uint64_t drag, NodeId target);
  void on_receive_files(const Msg& msg, const IpAddr& link_ip);
  // Dragged files of another PC arrive here: they are fetched while their drag starts.
  void drag_files_arrive(NodeId source, const std::optional<std::string>& address, std::uint16_t port,
                         const FilesInfo& files, std::int32_t x, std::int32_t y, std::optional<IpAddr> fallback);
  // The drag goes on on `to`: the PC it leaves lets go, the cursor and the drag go there.
  void start_move_to_peer(NodeId from, NodeId to, std::int32_t x, std::int32_t y, const DragDetails& what);
  // This PC's side of a drag ends: files dragged in here (and the window's move, when given).
  void end_span(std::optional<std::uint64_t> window = std::nullopt);

  // ---- Sending files and transfers (transfers.cpp) -----------------------------------------
  void send_files(NodeId node, std::vector<std::filesystem::path> paths);
  void on_files_moved(std::string to, std::vector<std::filesystem::path> paths);
  void on_transfer_progress(TransferStatus status);

  // ---- Windows between PCs (windows.cpp) --------------------------------------------------
  // Where another PC takes data links when it is linked or its beacons carry this office's
  // key; none otherwise.
  std::optional<SocketAddr> reachable_address(NodeId node) const;
  void list_windows_of(NodeId node);
  // Shows a screen of another PC full screen, in a viewer process of its own.
  void show_screen(NodeId node, std::uint8_t screen);
  void ask_peer_to_show_window(NodeId source, std::uint64_t window, std::string title, NodeId target, bool move);
  // The drag description of a window in its move loop on this PC.
  std::optional<DragDetails> window_drag_info(const MovingWindow& window);
  // The window part of a drag over an edge: the window goes on on `to`.
  void move_window_to_peer(NodeId from, NodeId to, std::int32_t x, std::int32_t y, const DragDetails& what);
  // The part of a window of this PC on `node` goes on there as the window.
  void window_span_goes_on(std::uint64_t window, NodeId node);
  // This PC's side of a window's drag ends: its move loop, and the stream of a viewer window
  // that was dragged away.
  void end_window_span(std::uint64_t window);
  void on_window_moving(std::string title, std::uint64_t window, Rect rect);
  void on_window_move_ended(Rect rect, std::uint64_t window);
  void on_receive_window(const Msg& msg, const IpAddr& link_ip);
  // A window handed over here during a drag; `link_ip` is where the message came from.
  void window_part_arrives(const Msg::ReceiveWindow& arrival, std::optional<IpAddr> link_ip);
  void on_window_list(WindowListResult result, NodeId node);
  void on_streams_changed(StreamStatus status);
  // The live-preview fetches of the tick (previews.cpp).
  void tick_previews(Instant now);
  // At the engine's end: every preview fetch is told to stop, and this PC's own, which takes
  // pictures of the screen, is waited for a moment, so that none is under way when the program
  // ends.
  void end_previews();

  // ---- Remote access through the relay (remote_access.cpp) --------------------------------
  // Stores the hash of a new unattended-access password, or none.
  void set_remote_password(std::optional<std::string> password);
  // Starts a viewer process for the PC far away with this ID.
  void connect_to_remote_pc(std::uint32_t id, std::optional<std::string> password);

  // ---- Update pushes (updates.cpp) ---------------------------------------------------------
  // Sends this program to every PC of the office that runs an older version.
  void push_update_to_older_pcs();
  void on_update_progress(std::string pc, std::string outcome);
  // Tells the update receiver which PC is the office's main PC now, and what the settings allow.
  void publish_update_policy();

  // ---- Features that come with later parts of the program (later.cpp) ---------------------
  // Commands of those features.
  void on_later_command(Command& command);
  // Events and commands of features this PC does not have yet: a DEBUG line, no change.
  void not_on_this_pc(std::string_view what) const;

  // ---- State ----------------------------------------------------------------------------
  EngineStart start;
  Config config;
  EventReceiver events;
  std::unique_ptr<Platform> platform;
  SharedPtr shared;
  StatusHandle status;
  std::optional<std::array<std::uint8_t, 64>> remote_keypair;
  // Starts the far-away viewer, with the signed-in user's normal rights: it reads video and
  // messages from a PC on the internet. Tests see what would be started instead.
  std::function<Status(const SpawnCommand&)> start_program = spawn_with_user_rights;
  EngineClock clock;
  // The settings file was damaged and kept where it is: nothing may be written over it.
  bool settings_damaged_kept = false;
  // The listener and discovery run for this engine; they end with it.
  bool network_started = false;

  // Office model.
  bool client = true;
  std::vector<Rect> screens;
  Layout layout;
  std::vector<PhoneEntry> phones;
  std::optional<std::string> office_key;
  std::map<NodeId, Peer> peers;
  std::optional<NodeId> controller;
  std::vector<DialTarget> dial_list;
  // The burst of strangers found lately: when the last came and how many it holds.
  std::optional<Instant> stranger_burst_last;
  std::size_t stranger_burst = 0;
  std::unordered_set<std::uint64_t> closing_links;
  std::uint8_t phones_published = 0;

  // Cursor and input.
  bool away = false;
  NodeId cursor_owner;
  Point cursor_pos;
  bool cursor_locked = false;
  std::optional<std::uint64_t> cursor_screen;
  std::uint8_t held_buttons = 0;
  std::optional<SwitchPush> switch_push;
  std::optional<LastSwitch> last_switch;
  std::optional<EdgeOptions> last_edge_options;
  // What the edge mask was last worked out from, and the links of now (kept to be reused).
  struct EdgeGeometry {
    Layout layout;
    std::vector<NodeId> linked;
    NodeId node;
    bool client = false;
    EdgeOptions edges;
  };
  std::optional<EdgeGeometry> edge_geometry;
  std::vector<NodeId> edge_linked_scratch;
  std::set<HeldKey> pressed_keys;
  std::set<std::uint8_t> pressed_buttons;
  // Keys and buttons a phone holds down on the main PC.
  std::set<HeldKey> remote_keys;
  std::set<std::uint8_t> remote_buttons;

  // Drags and window moves.
  Instant drag_not_before;
  Instant catch_not_before;
  std::optional<PendingCatch> pending_catch;
  std::optional<PendingDragQuery> pending_drag_query;
  std::optional<DraggedIn> drag;
  std::unordered_map<std::uint64_t, std::set<NodeId>> spans;
  std::unordered_set<std::uint64_t> moved_windows;
  std::map<NodeId, PreviewFetch> preview_fetches;

  // Clipboard offers: the office's current offer (main PC), the offer each PC was last given,
  // the counter that numbers offers, and the copied files now fetched for this PC's clipboard.
  std::optional<ClipOffer> clip_offer;
  std::map<NodeId, std::uint64_t> clip_given;
  std::uint64_t offer_counter = 0;
  std::optional<std::uint64_t> awaited_copy;

  // Clipboard shelf: the main PC's last offers (oldest first), the cards shown on this PC
  // (none while closed), on a client the keys (item id, content hash) of cleared cards, and a
  // paste waiting to be typed.
  std::deque<ShelfEntry> shelf_history;
  std::optional<std::vector<ShelfItem>> client_shelf;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> cleared_shelf_keys;
  std::optional<ShelfPaste> shelf_paste;

  // Display modes.
  std::optional<ModeChange> keep_mode;

  // What the window shows of the event and command handling.
  JoinState join_outcome;
  std::optional<std::string> joined_pc;
  std::optional<std::string> paired_phone;
  std::optional<std::pair<std::string, std::string>> phone_key_shown;  // name, key
  std::map<NodeId, std::string> make_main_refusals;
  std::vector<TransferStatus> transfers;
  std::vector<StreamStatus> streams;
  std::vector<std::pair<std::string, std::optional<std::string>>> update_pushes;
  std::map<NodeId, WindowListResult> window_lists;
  std::map<std::pair<NodeId, std::uint8_t>, DisplayModesResult> display_modes;

  // Flags and timers. `changed`: the status must be rebuilt; `delays_changed`: only the links'
  // delays differ from what was published.
  bool changed = true;
  bool delays_changed = false;
  bool stop = false;
  Instant last_publish;
  // When the first PC that the published status shows as heard stops being heard: its status
  // changes then although no event came.
  std::optional<Instant> next_fresh_change;
  Instant next_ping;
  Instant next_screen_check;
  Instant next_target_refresh;
  Instant next_cache_sweep;

  // Room kept between beacons for the cleaned name of the PC that sent one, and between
  // screen checks for the list the platform gives.
  std::string beacon_name;
  std::vector<Rect> fresh_screens;

  NodeId node_id() const { return config.node_id; }

 private:
  Engine() = default;
  void handle_platform_event(PlatformEvent event);
};

// The engine thread's body: runs the engine until it stops; the engine goes with the thread.
void engine_thread(std::unique_ptr<Engine> engine);

// The hex text of a node id: 16 lower-case digits with leading zeros.
std::string node_hex(NodeId node);

// A peer's screens are used only when they keep the limits (at most 16; width and height
// 1..99,999; x and y within ±1,000,000); otherwise the peer has none.
std::vector<Rect> checked_peer_screens(const std::vector<Rect>& screens);
// Whether checked_peer_screens keeps the list as it is (else it gives an empty one).
bool peer_screens_plausible(const std::vector<Rect>& screens);

// Main-PC precedence: true when (epoch a, node a) wins over (epoch b, node b).
bool main_wins(std::uint64_t epoch_a, NodeId node_a, std::uint64_t epoch_b, NodeId node_b);

// Whether a PC last heard at `last` still counts as heard (within kBeaconFresh).
bool beacon_fresh(const std::optional<Instant>& last, Instant now);

// The links of peers silent for more than 5 s, in ascending node order.
std::vector<PeerLink> stale_peers(const std::map<NodeId, Peer>& peers, Instant now);

// The 102-byte Wake-on-LAN magic packet of a MAC address.
std::array<std::uint8_t, 102> magic_packet(const MacAddress& mac);

// Sends the magic packet of every MAC to every broadcast address and 255.255.255.255, on UDP
// ports 9 and 7; the number of datagrams sent, or the last error when none went out.
Result<std::size_t> send_wake_on_lan(const std::vector<MacAddress>& macs, const std::vector<std::uint32_t>& broadcast);
// Where those packets go: the broadcast addresses and 255.255.255.255, sorted, each once.
std::vector<IpAddr> wake_destinations(const std::vector<std::uint32_t>& broadcast);
// For each MAC in order, its packet to every destination, on the first port and then the
// second, from one socket that may broadcast.
Result<std::size_t> send_wake_on_lan_to(const std::vector<MacAddress>& macs, const std::vector<IpAddr>& destinations,
                                        std::uint16_t first_port, std::uint16_t second_port);

// The clipboard files limit in bytes of a limit in MiB; the largest u64 when it does not fit.
std::uint64_t clipboard_limit_bytes(std::uint64_t mb);

// "lock", "sleep", "restart" or "shut down".
const char* power_verb(std::uint8_t action);

// Whether two clipboard contents are the same: equal texts, or files with the same id, total
// size, names and picture.
bool same_clip_content(const ClipContent& a, const ClipContent& b);

// The content part of a cleared shelf card's key: SipHash-1-3 with both keys zero over the
// text's bytes and one byte 0xFF, or over the files' id as 8 little-endian bytes.
std::uint64_t shelf_content_hash(const ClipContent& content);
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data);

// Waits for every fetch of a shelf drag in turn, then settles the drag: ready when every fetch
// was, failed otherwise (ready at once without fetches). The body of "tndl-shelf-wait".
void shelf_wait(const std::vector<DragReadyPtr>& fetches, const DragReadyPtr& drag);

// A file name of a drag or shelf card from another PC as one plain path component; none when
// `safe_relative_path` refuses it or it names a folder below.
std::optional<std::filesystem::path> single_safe_name(std::string_view name);
// The names of dragged files made unique among themselves as their fetch names them (without
// letter case on Windows), each one plain component; none, after a WARN "unsafe path refused:
// {}", when a name is refused.
std::optional<std::vector<std::filesystem::path>> drop_names(const std::vector<std::string>& names);

// The sum of the sizes of the paths that are plain files; folders, links and paths that cannot
// be read count 0, and folders are not walked.
std::uint64_t plain_files_size(const FileHooks& hooks, const std::vector<std::filesystem::path>& paths);

}  // namespace tndl
