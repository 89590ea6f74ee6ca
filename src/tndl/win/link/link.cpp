#include "tndl/win/link/link.hpp"

#include <windows.h>

#include <atomic>
#include <algorithm>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/link/portable/link_logic.hpp"
#include "tndl/win/link/portable/pipe_trust.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kLinkLog{"tndl_win::agent"};

std::atomic<bool> g_agent_process{false};

// The connection of this process, its reconnect rule, and the hooks it uses.
struct AgentLinkState {
  std::mutex mu;
  std::optional<UniqueHandle> pipe;
  ConnectGate gate;
  std::shared_ptr<const agent_link_detail::LinkHooks> hooks;
};

// The one pace of this process's picture requests to the agent.
struct PictureTurns {
  std::mutex mu;
  AgentPicturePacer pacer;
};

PictureTurns& picture_turns() {
  static PictureTurns turns;
  return turns;
}

// Waits for this request's turn, on the clock and with the sleep of `hooks`: false when it is
// not due within `wait` (waited out too).
bool wait_for_picture_turn(std::chrono::nanoseconds wait, const agent_link_detail::LinkHooks& hooks) {
  using Clock = AgentPicturePacer::Clock;
  AgentPicturePacer::Step step;
  {
    auto& turns = picture_turns();
    std::lock_guard lock(turns.mu);
    const auto now = hooks.picture_now();
    step = turns.pacer.plan(now, std::chrono::duration_cast<Clock::duration>(wait));
    // The turn is taken now, so that a request of another capturer meanwhile waits for the next.
    if (step.ask) turns.pacer.asked(now + step.sleep);
  }
  if (step.sleep > Clock::duration::zero()) hooks.picture_sleep(step.sleep);
  return step.ask;
}

struct DesktopAnswer {
  std::mutex mu;
  SecureDesktopCache cache;
};

AgentLinkState& link_state() {
  static AgentLinkState state;
  return state;
}

DesktopAnswer& desktop_answer() {
  static DesktopAnswer answer;
  return answer;
}

std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const agent_link_detail::LinkHooks> current_hooks() {
  std::lock_guard lock(hooks_mu());
  auto& hooks = link_state().hooks;
  if (!hooks) hooks = std::make_shared<const agent_link_detail::LinkHooks>(agent_link_detail::system_link_hooks());
  return hooks;
}

void close_desktop_handle(HDESK d) { CloseDesktop(d); }

std::optional<std::string> read_input_desktop_name() {
  Unique<HDESK, close_desktop_handle> desk(OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  if (!desk) return std::nullopt;
  wchar_t buffer[128] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(desk.get(), UOI_NAME, buffer, sizeof buffer, &needed)) return std::string();
  return from_wide_lossy(std::wstring_view(buffer, wcsnlen(buffer, std::size(buffer))));
}

// The elevation of a process does not change while it runs.
bool process_is_elevated() {
  static const bool elevated = is_elevated();
  return elevated;
}

std::uint64_t process_clock_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The open connection, made when none is; null when there is none to be had now. Called with
// the link's lock held.
HANDLE link_connection(AgentLinkState& link, const agent_link_detail::LinkHooks& hooks) {
  if (link.pipe) return link.pipe->get();
  const std::uint64_t now = hooks.now_ms();
  if (!link.gate.may_try(now)) return nullptr;
  const auto name = hooks.pipe_name();
  auto opened = name ? connect_agent_pipe(*name, hooks.server_check)
                     : Result<UniqueHandle>(fail("the agent has published no pipe name"));
  if (!opened) {
    kLinkLog.debug("agent: not reachable ({})", opened.error());
    link.gate.failed(now);
    return nullptr;
  }
  kLinkLog.info("agent: linked (lock screen, sign-in and UAC go through it)");
  link.pipe = std::move(*opened);
  return link.pipe->get();
}

void lose(AgentLinkState& link, const Error& error) {
  kLinkLog.debug("agent: link lost ({})", error);
  link.pipe.reset();
}

}  // namespace

void set_agent_process() { g_agent_process.store(true); }
bool is_agent_process() { return g_agent_process.load(); }

bool secure_desktop_active() {
  const auto hooks = current_hooks();
  auto& answer = desktop_answer();
  const std::uint64_t now = hooks->now_ms();
  {
    std::lock_guard lock(answer.mu);
    if (auto reused = answer.cache.reuse(now)) return *reused;
  }
  const auto name = hooks->input_desktop_name();
  const bool secure = is_secure_desktop(name ? std::optional<std::string_view>(*name) : std::nullopt);
  std::lock_guard lock(answer.mu);
  answer.cache.store(secure, now);
  return secure;
}

bool send_input_via_agent(std::span<const InputRecord> records) {
  if (records.empty()) return false;
  const auto hooks = current_hooks();
  if (!agent_route_open(is_agent_process(), hooks->elevated())) return false;
  if (!secure_desktop_active()) return false;
  auto& link = link_state();
  std::lock_guard lock(link.mu);
  HANDLE pipe = link_connection(link, *hooks);
  if (pipe == nullptr) return false;
  HandleStream stream(pipe, hooks->io_deadline);
  // The agent takes at most 4096 records in one frame: a longer text goes as several.
  for (std::size_t at = 0; at < records.size(); at += kAgentMaxRecords) {
    const auto part = records.subspan(at, std::min(kAgentMaxRecords, records.size() - at));
    if (auto st = stream.write_all(agent_input_frame(part)); !st) {
      lose(link, st.error());
      return false;
    }
  }
  return true;
}

std::optional<Bytes> capture_via_agent(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                       std::chrono::nanoseconds wait) {
  if (!AgentPictureRequest{x, y, w, h}.size_in_range()) return std::nullopt;
  // Paced also where the route is closed: a capturer that finds no picture asks again only
  // at the pace, not at once.
  const auto hooks = current_hooks();
  if (!wait_for_picture_turn(wait, *hooks)) return std::nullopt;
  if (!agent_route_open(is_agent_process(), hooks->elevated())) return std::nullopt;
  auto& link = link_state();
  std::lock_guard lock(link.mu);
  HANDLE pipe = link_connection(link, *hooks);
  if (pipe == nullptr) return std::nullopt;
  HandleStream stream(pipe, hooks->io_deadline);
  if (auto st = stream.write_all(agent_picture_frame(x, y, w, h)); !st) {
    lose(link, st.error());
    return std::nullopt;
  }
  auto reply = read_agent_picture_reply(stream, w, h);
  if (!reply) {
    lose(link, reply.error());
    return std::nullopt;
  }
  return std::move(*reply);
}

void wait_for_agent_handback(std::uint16_t tcp_port, std::uint16_t udp_port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool logged = false;
  for (;;) {
    bool free = false;
    if (auto tcp = Socket::tcp_listen(SocketAddr(IpAddr::any_v4(), tcp_port))) {
      tcp->close();
      if (auto udp = Socket::udp_bind(SocketAddr(IpAddr::any_v4(), udp_port))) {
        udp->close();
        free = true;
      }
    }
    if (free || std::chrono::steady_clock::now() >= deadline) return;
    if (!logged) {
      kLinkLog.info("waiting for the agent to hand this PC back to the app");
      logged = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

namespace agent_link_detail {

LinkHooks system_link_hooks() {
  const auto published = []() -> std::optional<std::wstring> {
    const std::uint32_t session = current_session_id();
    return read_agent_pipe_name(agent_pipe_name_file(session), session);
  };
  return LinkHooks{read_input_desktop_name,
                   published,
                   check_pipe_peer,
                   process_clock_ms,
                   process_is_elevated,
                   agent_io_deadline,
                   [] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

void set_link_hooks(LinkHooks hooks) {
  const LinkHooks system = system_link_hooks();
  if (!hooks.picture_now) hooks.picture_now = system.picture_now;
  if (!hooks.picture_sleep) hooks.picture_sleep = system.picture_sleep;
  auto next = std::make_shared<const LinkHooks>(std::move(hooks));
  {
    std::lock_guard lock(link_state().mu);
    link_state().pipe.reset();
    link_state().gate = ConnectGate{};
  }
  {
    std::lock_guard lock(desktop_answer().mu);
    desktop_answer().cache.clear();
  }
  {
    std::lock_guard lock(picture_turns().mu);
    picture_turns().pacer = AgentPicturePacer{};
  }
  std::lock_guard lock(hooks_mu());
  link_state().hooks = std::move(next);
}

void set_agent_process_flag(bool on) { g_agent_process.store(on); }

}  // namespace agent_link_detail

}  // namespace tndl::win
