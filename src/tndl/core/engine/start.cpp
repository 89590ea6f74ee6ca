// Building the engine's record from the settings file, and starting its thread.

#include <chrono>
#include <limits>
#include <utility>

#include "tndl/core/engine/state.hpp"
#include "tndl/core/net/listener.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/layout.hpp"
#include "tndl/core/transfer/fetch.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/thread.hpp"

namespace tndl {
namespace {

// The engine runs deep call chains (crossing, layout edits, status building) on one thread.
constexpr std::size_t kEngineStackBytes = 2 * 1024 * 1024;

bool has_non_blank(std::string_view text) { return !trim_unicode_white_space(text).empty(); }

// The office key from its sealed form in the settings; none when any step fails.
std::optional<std::pair<std::string, KeySet>> unseal_office_key(const std::string& sealed_hex,
                                                               const Platform& platform) {
  auto sealed = hex_decode(sealed_hex);
  if (!sealed) return std::nullopt;
  auto plain = platform.unseal_key(*sealed);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  auto normal = parse_office_key(text);
  if (!normal) return std::nullopt;
  auto keys = keyset_from_key_text(*normal);
  if (!keys) return std::nullopt;
  return std::pair{std::move(*normal), std::move(*keys)};
}

}  // namespace

std::uint64_t clipboard_limit_bytes(std::uint64_t mb) {
  constexpr std::uint64_t kMiB = 1'048'576;
  if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
  return mb * kMiB;
}

std::optional<std::uint64_t> EngineClock::system_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

EngineStart engine_start_for_instance(unsigned instance, std::filesystem::path settings_path, std::string default_name,
                                      std::filesystem::path default_receive_dir,
                                      std::filesystem::path clipboard_dir) {
  const NetStart net = net_start_for_instance(instance);
  EngineStart s;
  s.settings_path = std::move(settings_path);
  s.default_name = std::move(default_name);
  s.default_receive_dir = std::move(default_receive_dir);
  s.clipboard_dir = std::move(clipboard_dir);
  s.discovery_ports = net.beacon_ports;
  s.bind_address = net.bind_address;
  s.discovery_port = net.discovery_port;
  s.link_port = net.link_port;
  s.local_test = instance != 0;
  return s;
}

Result<std::unique_ptr<Engine>> Engine::create(EngineStart start, std::unique_ptr<Platform> platform,
                                               EventSender sender, EventReceiver receiver, EngineClock clock) {
  std::unique_ptr<Engine> e(new Engine());
  e->clock = std::move(clock);

  // 1. The settings; a missing file is made by the loader.
  bool damaged_kept = false;
  auto loaded = Config::try_load(start.settings_path, &damaged_kept);
  if (!loaded) {
    return fail(Error(loaded.error().kind(), fmt::format("cannot read the settings in {}: {}",
                                                         path_display(start.settings_path), loaded.error().text())));
  }
  e->config = std::move(*loaded);
  e->settings_damaged_kept = damaged_kept;

  // 2. The role.
  if (e->config.role == Role::Client) {
    e->client = true;
  } else if (platform->can_be_main()) {
    e->client = false;
  } else {
    kEngineLog.warn("this PC was the main PC, but {}: it is a PC of the office now", kOnlyWindowsMain);
    e->config.role = Role::Client;
    e->config.main_epoch = 0;
    e->client = true;
  }

  // 3 to 5. Name, screens, receive folder.
  const std::string name = has_non_blank(e->config.name) ? e->config.name : start.default_name;
  e->screens = platform->screens();
  const std::filesystem::path receive =
      e->config.options.receive_dir ? *e->config.options.receive_dir : start.default_receive_dir;

  // 6 and 7. The state shared with the network and worker threads.
  NetStart net;
  net.beacon_ports = start.discovery_ports;
  net.bind_address = start.bind_address;
  net.discovery_port = start.discovery_port;
  net.link_port = start.link_port;
  net.loopback_beacons = start.local_test;
  net.local_test = start.local_test || start.local_links;
  Identity identity{name, e->screens, e->config.main_epoch, e->client ? Role::Client : Role::Main};
  e->shared = Shared::create(e->config.node_id, std::move(net), std::move(identity), receive, start.clipboard_dir,
                             std::move(sender));
  e->shared->clipboard_files_limit.store(clipboard_limit_bytes(e->config.options.clipboard_files_max_mb));
  e->shared->share_screen_preview.store(e->config.options.share_screen_preview);
  e->shared->may_be_main.store(platform->can_be_main());
  e->shared->agent_process.store(start.agent_process);
  e->shared->macs.set(platform->mac_addresses());
  // Before the network threads start: a beacon or link from this PC itself is told apart by
  // them from the first one on.
  e->shared->own_addresses.set(platform->own_addresses());

  // 8. The office key.
  if (e->config.key_sealed) {
    if (auto key = unseal_office_key(*e->config.key_sealed, *platform)) {
      e->shared->office_keys.set(std::move(key->second));
      e->office_key = std::move(key->first);
    } else {
      kEngineLog.error("the saved office key cannot be read on this PC/user account: enter the office key again");
    }
  }

  // 9. The phones whose keys can be read here; their key sets reach Shared at the first tick.
  e->phones = normalize_phone_list(phone_entries(e->config.phones, *platform));

  // 10 and 11. The desk.
  if (e->config.layout && validate_layout(*e->config.layout)) {
    e->layout = *e->config.layout;
  } else {
    e->layout = single_cell_layout(e->config.node_id, name, e->config.main_epoch, e->screens);
  }
  if (!e->client) {
    add_cell(e->layout, e->config.node_id, name, e->screens);
    update_cell_screens(e->layout, e->config.node_id, e->screens);
  }

  // 12. The listener and discovery.
  if (start.network) {
    if (auto st = start_listener_and_discovery(e->shared); !st) {
      return fail(Error(st.error().kind(), fmt::format("cannot open TCP port {} ({}). Is Tandrel already running?",
                                                       start.link_port, st.error().text())));
    }
  }
  e->network_started = start.network;

  // 13. Copied and dragged files of other PCs older than a day go.
  (void)remove_stale_entries(*e->shared->file_hooks, e->shared->clipboard_folder);

  // 14. The first status, before the first publish.
  e->status = std::make_shared<StatusCell>();
  {
    EngineStatus& st = e->status->value;
    st.name = name;
    st.node = e->config.node_id;
    st.cursor_node = e->config.node_id;
    st.tcp_port = start.link_port;
    st.client = e->client;
    st.dry_run = start.dry_run;
    st.receive_dir = receive;
    st.options = e->config.options;
    st.layout = e->layout;
    st.office_key = e->office_key;
  }

  // 15 and 16. The timers and the banner.
  const Instant now = e->clock.now();
  e->drag_not_before = now;
  e->catch_not_before = now;
  e->last_publish = now;
  e->next_ping = now;
  e->next_screen_check = now + std::chrono::seconds(2);
  e->next_target_refresh = now;
  e->next_cache_sweep = now + kCacheSweepEvery;
  kEngineLog.info("Tandrel {} started: {} ({}), {} on TCP {}{}", program_version(), name, node_hex(e->config.node_id),
                  e->client ? "client" : "main PC", start.link_port,
                  start.dry_run ? ", DRY RUN (no input is injected)" : "");

  e->platform = std::move(platform);
  e->events = std::move(receiver);
  e->start = std::move(start);
  return e;
}

void engine_thread(std::unique_ptr<Engine> engine) { engine->run(); }

Result<EngineHandle> start_engine(EngineStart start, std::unique_ptr<Platform> platform,
                                  std::pair<EventSender, EventReceiver> events,
                                  std::shared_ptr<StreamPlatform> stream_platform) {
  EventSender sender = events.first;
  auto engine = Engine::create(std::move(start), std::move(platform), std::move(events.first),
                               std::move(events.second));
  if (!engine) return fail(std::move(engine).error());
  if (stream_platform) (*engine)->shared->streams.set_platform(std::move(stream_platform));

  EngineHandle handle;
  handle.events = std::move(sender);
  handle.status = (*engine)->status;
  handle.shared = (*engine)->shared;
  // The thread's body owns the engine; std::function needs a copyable callable, so the engine
  // travels in a shared holder that only the thread ever empties.
  auto holder = std::make_shared<std::unique_ptr<Engine>>(std::move(*engine));
  auto thread = NativeThread::spawn("tndl-engine", kEngineStackBytes,
                                    [holder] { engine_thread(std::move(*holder)); });
  if (!thread) return fail(std::move(thread).error());
  handle.thread = std::move(*thread);
  return handle;
}

}  // namespace tndl
